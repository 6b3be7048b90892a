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
//
// Every caller gets an answer: there is no cap per caller address (every local program shares
// 127.0.0.1); a listener holds up to `connections` connections, and a request that arrives while
// more than `busy_connections` are open is answered 503 with Retry-After at once instead of being
// served. A caller must finish its request line and headers within `header_deadline` from the
// moment the connection is ready for them (accepted, or done with the previous request), or the
// connection is closed: a slow sender cannot keep a connection for itself.
//
// Request parsing on top of the library: a target in absolute form ("http://host/path") routes
// by its path, and a request with two different Content-Length values is refused with 400 and
// the connection closed (the end of its body is not known).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"
#include "http/router.h"

namespace agent::http {

// Descriptors kept back for the agent's own work (files, upstream sockets, children's pipes)
// when the listeners' connection limits are sized from the descriptor limit.
inline constexpr uint64_t kReservedDescriptors = 256;
// Listeners that share the descriptors (host, loopback, bare metal).
inline constexpr uint64_t kListenerShares = 3;
// Most connections one listener holds however many descriptors there are (memory).
inline constexpr unsigned kMaxConnections = 1024;
// The text of the 503 answer of a busy listener.
inline constexpr const char* kBusyText =
    "503 service unavailable: too many connections, retry later\n";
inline constexpr const char* kRetryAfterSeconds = "1";

struct ServerLimits {
  unsigned connections = 0;       // open connections per listener; 0: ConnectionsFor(limit)
  unsigned busy_connections = 0;  // open beyond this: 503; 0: connections less an eighth
  unsigned idle_timeout_s = 60;   // a connection without traffic is closed after this
  // Time for the request line and headers, from accept or the end of the previous request.
  std::chrono::milliseconds header_deadline{10000};
  size_t connection_memory = 32768;  // per connection buffer (request line and headers)
  size_t max_body = 32u << 20;       // bytes of request body kept
};

// Raises the soft descriptor limit of the process to its hard limit; returns the soft limit in
// force afterwards.
uint64_t RaiseDescriptorLimit();
// Connections one listener takes when the process may open `nofile` descriptors: its share
// (kListenerShares) of what kReservedDescriptors leave, at least 16 and at most kMaxConnections.
unsigned ConnectionsFor(uint64_t nofile);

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
  // Connections open now on all listeners. These three may be read from any thread.
  size_t OpenConnections() const;
  // Requests answered 503 because their listener was busy, and connections closed because their
  // headers missed the deadline, since the start.
  uint64_t Refused() const;
  uint64_t HeaderTimeouts() const;

  struct Daemon;
  struct Pending;
  struct Tally;

 private:
  EventLoop& loop_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  std::unique_ptr<Scope> scope_;
  std::vector<std::shared_ptr<Daemon>> daemons_;
  std::shared_ptr<Tally> tally_;
};

}  // namespace agent::http
