// The request and answer of the local HTTP interface, shared by the server, its routes and the
// push and bare-metal handlers. A handler is a coroutine on the event loop: it may await an
// upstream call while the server keeps the connection suspended.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"

namespace agent::http {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query, percent-decoded
  std::string query;   // raw text after '?', empty when none
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // True when the body went over the route's cap; `body` then holds what came before it.
  bool body_too_large = false;
  std::string peer;        // caller address, "a.b.c.d"
  std::string local_addr;  // the listener's address the request arrived on
  bool from_loopback_listener = false;

  // The first header of that (lower-case) name, or empty.
  std::string_view Header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return v;
    return {};
  }
  // A query parameter's first value (percent-decoding left to the caller), or empty.
  std::string QueryParam(std::string_view name) const {
    size_t pos = 0;
    while (pos <= query.size()) {
      size_t end = query.find('&', pos);
      if (end == std::string::npos) end = query.size();
      std::string_view kv(query.data() + pos, end - pos);
      size_t eq = kv.find('=');
      if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
      pos = end + 1;
    }
    return {};
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers ("Location", ...)
};

using Handler = std::function<Task<HttpResponse>(const HttpRequest&)>;

}  // namespace agent::http
