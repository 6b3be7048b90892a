// The local HTTP interface: one router served on the host address and on 127.0.0.1 at
// http.listen_port, with the management routes, the statistics, the exposition and the
// profiling pages, and the bare-metal side interface with a router of its own.
//
//   http::HttpInterface api(loop, config, sources);
//   api.router().AddRoute("POST", "/api/update", update_handler);         // push handlers
//   api.baremetal_router().AddRoute("POST", "/upload", upload_handler);   // bare-metal handlers
//   Status st = api.StartHttp();   // error: a listener could not bind; the caller ends the process
//
// Routes may be added until StartHttp. Loop thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "base/result.h"
#include "collectors/disk_io.h"
#include "config/config.h"
#include "http/pprof.h"
#include "http/router.h"
#include "http/server.h"
#include "http/stats.h"
#include "metrics/registry.h"
#include "sys/proc_stat.h"

namespace agent::http {

inline constexpr const char* kDefaultBareMetalIp = "192.168.101.1";
inline constexpr const char* kBareMetalIpEnv = "AGENT_BAREMETAL_IP";

// What the routes read.
struct ApiSources {
  metrics::Registry* registry = nullptr;
  StatsSources stats;
  std::function<std::array<std::optional<sys::ProcStat>, 2>()> proc_cache;
  std::function<collectors::DiskStatsMap()> disk_cache;
  // Re-opens the log with a new "log" section (a reload); default: the process-wide logger.
  std::function<Status(const LogConfig&)> reopen_log;
};

struct HttpOptions {
  std::string version = "2.4.4";
  std::string commit;        // empty: the build's commit ("unknown" outside a checkout)
  std::string baremetal_ip;  // empty: $AGENT_BAREMETAL_IP, else 192.168.101.1
  int64_t baremetal_retry_s = 60;
  PprofOptions pprof;
  ServerLimits limits;
  ServerLimits baremetal_limits{.idle_timeout_s = 15};
};

// The build's commit identifier.
const char* BuildCommit();
// True when `ip` holds four dot-separated groups of one to three digits.
bool UsableIp(const std::string& ip);

class HttpInterface {
 public:
  HttpInterface(EventLoop& loop, ConfigHolder& config, ApiSources sources, HttpOptions opts = {});
  ~HttpInterface();
  HttpInterface(const HttpInterface&) = delete;
  HttpInterface& operator=(const HttpInterface&) = delete;

  // The router of the host and loopback listeners, and the bare-metal one.
  Router& router() { return *router_; }
  Router& baremetal_router() { return *baremetal_router_; }
  // Serves the interface when http.enabled: the host address (unless it is 127.0.0.1, which the
  // loopback listener serves) and 127.0.0.1, then the bare-metal listener (unless the host
  // address is the bare-metal one; retried every baremetal_retry_s while its address is
  // missing). Returns the error of a host or loopback listener that cannot bind.
  Status StartHttp();
  // Ends every listener and the bare-metal retries.
  void Stop();

  int port() const;
  bool baremetal_listening() const { return baremetal_ && baremetal_->Listeners() > 0; }
  const std::string& baremetal_address() const { return baremetal_ip_; }
  // Requests being handled now.
  size_t Active() const;

 private:
  void AddRoutes();
  void TryBareMetal(bool first);

  EventLoop& loop_;
  ConfigHolder& config_;
  ApiSources src_;
  HttpOptions opts_;
  std::string baremetal_ip_;
  int port_ = 0;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Router> baremetal_router_;
  std::unique_ptr<StatsDocument> stats_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpServer> baremetal_;
  EventLoop::TimerId retry_timer_ = 0;
};

}  // namespace agent::http
