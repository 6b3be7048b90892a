// The routing table of one HTTP interface: exact method and path, "404 page not found" for the
// rest, redirects for one trailing slash too many or too few, and the recovery wrapper that turns
// a failing handler into a 500 with an empty body.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/text.h"  // PercentDecode
#include "http/handler.h"

namespace agent::http {

// Who may call a route. Routes that change the running agent or reveal its inside are
// kLoopbackOnly: on any other listener they answer 403.
enum class Access { kAny, kLoopbackOnly };

// The first value of query parameter `name`, percent-decoded; empty when absent.
std::string QueryValue(const HttpRequest& req, std::string_view name);

// Text, JSON and empty answers with the interface's content types.
HttpResponse TextResponse(int status, std::string body);
HttpResponse JsonResponse(int status, std::string json_body);

class Router {
 public:
  // Adds (or replaces) the handler of `method` and `path` (exact match, e.g. "GET", "/api").
  void AddRoute(std::string method, std::string path, Handler handler,
                Access access = Access::kAny);
  bool HasRoute(std::string_view method, std::string_view path) const;

  // Answers one request: the route's handler under the recovery wrapper, or the 404, 403 or
  // redirect answer. Never throws.
  Task<HttpResponse> Serve(const HttpRequest& req) const;

 private:
  struct Route {
    Handler handler;
    Access access = Access::kAny;
  };
  const Route* Find(std::string_view method, std::string_view path) const;
  // path -> method -> route
  std::map<std::string, std::map<std::string, Route>, std::less<>> routes_;
};

}  // namespace agent::http
