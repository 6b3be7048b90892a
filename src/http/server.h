// HttpServer: HTTP/1.1 listeners served by libmicrohttpd on the agent's event loop.
//
//   auto router = std::make_shared<http::Router>();
//   router->AddRoute("GET", "/api", handler);
//   http::HttpServer server(loop, router);
//   Status st = server.Listen("127.0.0.1", 8080, /*loopback_listener=*/true);
//
// Each listener is one libmicrohttpd daemon in external-epoll mode: its epoll descriptor is
// watched by the loop and its timeouts are loop timers, so the library starts no thread of its
// own. A request runs as a task on the loop; while its handler awaits something (an upstream
// call) the connection is suspended and nothing else waits for it. Bodies are counted as they
// arrive and kept up to `max_body` bytes; beyond that the request is marked body_too_large and
// the rest is discarded, for the handler to answer. Loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"
#include "http/router.h"

namespace agent::http {

struct ServerLimits {
  unsigned connections = 128;        // open connections per listener
  unsigned per_address = 64;         // open connections per caller address
  unsigned idle_timeout_s = 60;      // a connection without traffic is closed after this
  size_t connection_memory = 32768;  // per connection buffer (request line and headers)
  size_t max_body = 32u << 20;       // bytes of request body kept
};

class HttpServer {
 public:
  HttpServer(EventLoop& loop, std::shared_ptr<const Router> router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds ip:port (SO_REUSEADDR only, never a shared port; port 0 picks one) and serves it.
  // Requests on a `loopback_listener` may use the loopback-only routes. The error reads like
  // "listen tcp 127.0.0.1:80: bind: address already in use".
  Status Listen(const std::string& ip, int port, bool loopback_listener);
  // The port of the n-th listener (useful after port 0).
  int Port(size_t n = 0) const;
  size_t Listeners() const;
  // Closes every listener and connection; requests still running finish without an answer.
  void Stop();
  // Requests being handled now.
  size_t Active() const;

  struct Daemon;
  struct Pending;

 private:
  EventLoop& loop_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  std::unique_ptr<Scope> scope_;
  std::vector<std::shared_ptr<Daemon>> daemons_;
};

}  // namespace agent::http
