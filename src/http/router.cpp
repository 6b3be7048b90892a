/*
 * Looks up a request's handler by exact path and method, runs it and turns failures into answers.
 * Serve goes from the lookup to a redirect or 404, then to the access check, then to the handler,
 * whose exceptions become a 500. AddRoute fills the two-level map, path first and method second,
 * that Find reads. The free functions read query values and build simple answers.
 */
#include "http/router.h"

#include <cstdio>
#include <exception>

namespace agent::http {

namespace {

HttpResponse NotFound() { return TextResponse(404, "404 page not found"); }

}  // namespace

// The query is split before decoding, so an encoded %26 stays inside its value. The first match
// wins: "a=1&a=2" gives "1" for a. A missing name and one without a value both give an empty
// string.
std::string QueryValue(const HttpRequest& req, std::string_view name) {
  std::string_view q = req.query;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t end = q.find('&', pos);
    if (end == std::string_view::npos) end = q.size();
    std::string_view kv = q.substr(pos, end - pos);
    size_t eq = kv.find('=');
    std::string key = PercentDecode(kv.substr(0, eq), true);
    if (!kv.empty() && key == name)
      return eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
    pos = end + 1;
  }
  return {};
}

HttpResponse TextResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse JsonResponse(int status, std::string json_body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = std::move(json_body);
  return r;
}

void Router::AddRoute(std::string method, std::string path, Handler handler, Access access) {
  // A second registration of the same path and method replaces the first.
  routes_[std::move(path)][std::move(method)] = Route{std::move(handler), access};
}

bool Router::HasRoute(std::string_view method, std::string_view path) const {
  return Find(method, path) != nullptr;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path) const {
  auto p = routes_.find(path);
  if (p == routes_.end()) return nullptr;
  auto m = p->second.find(std::string(method));
  return m == p->second.end() ? nullptr : &m->second;
}

Task<HttpResponse> Router::Serve(const HttpRequest& req) const {
  const Route* route = Find(req.method, req.path);
  if (!route) {
    // One trailing slash too many or too few: send the caller to the routed form.
    std::string other;
    if (req.path.size() > 1 && req.path.back() == '/')
      other = req.path.substr(0, req.path.size() - 1);
    else
      other = req.path + "/";
    if (Find(req.method, other)) {
      // 307 makes the client repeat the method and body, which 301 does not guarantee for a POST.
      HttpResponse r = TextResponse(req.method == "GET" ? 301 : 307, "");
      r.headers.emplace_back("Location", req.query.empty() ? other : other + "?" + req.query);
      co_return r;
    }
    co_return NotFound();
  }
  if (route->access == Access::kLoopbackOnly && !req.from_loopback_listener) {
    co_return TextResponse(403, "403 forbidden: this route answers on 127.0.0.1 only\n");
  }
  // Recovery: whatever a handler throws, the caller gets a 500 and the interface goes on.
  std::string failure;
  try {
    // Called inside the try because a handler can throw before it returns a task as well as while
    // it runs.
    Task<HttpResponse> task = route->handler(req);
    HttpResponse resp = co_await task;
    co_return resp;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n", req.method.c_str(),
               req.path.c_str(), failure.c_str());
  std::fflush(stderr);
  co_return TextResponse(500, "");
}

}  // namespace agent::http
