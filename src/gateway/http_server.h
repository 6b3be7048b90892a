// The gateway's own HTTP interface (libmicrohttpd on a thread of its own):
//
//   GET /scripts/NAME   the plugin script NAME of the scripts directory (plain names only)
//   GET /metrics        the gateway's figures in the Prometheus text format
//   GET /agents         the agents heard from, as JSON
//   GET /healthz        "ok" while serving, 503 "stopping" once the stop began
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/result.h"
#include "gateway/agents.h"
#include "gateway/counters.h"

struct MHD_Daemon;

namespace gateway {

class RemoteWriteClient;

// The /metrics page.
std::string MetricsText(const Counters& counters, AgentTable& agents,
                        const RemoteWriteClient* client, int64_t now);

// Whether NAME may be served from the scripts directory: a plain file name, nothing that could
// leave the directory or reach a hidden file.
bool ServableScriptName(const std::string& name);

class HttpServer {
 public:
  HttpServer(std::string scripts_dir, Counters& counters, AgentTable& agents,
             const RemoteWriteClient* client);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on host:port (port 0: chosen by the system; a wildcard host: every address).
  agent::Status Start(const std::string& host, int port);
  int port() const { return port_; }
  // /healthz answers 503 from now on.
  void SetStopping() { stopping_ = true; }
  void Stop();

 private:
  friend struct HttpServerAccess;
  std::string scripts_dir_;
  Counters& counters_;
  AgentTable& agents_;
  const RemoteWriteClient* client_;
  std::atomic<bool> stopping_{false};
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace gateway
