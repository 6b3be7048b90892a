// The gateway's configuration file (JSON, read once at start):
//
//   {"listen": "0.0.0.0:8433", "advertise": "10.0.0.5:8433", "zk": "10.0.0.1:2181,10.0.0.2:2181",
//    "transfer_ns": "/zantor3/transfer", "hbs_ns": "/zantor3/hbs",
//    "remote_write": {"url": "http://127.0.0.1:9090/api/v1/write", "timeout_s": 2,
//                     "max_batch_samples": 2000, "max_inflight": 4,
//                     "max_pending_samples": 100000, "headers": {"X-Scope-OrgID": "fleet"}},
//    "assignments": "/opt/agent/etc/assignments.json", "http_listen": "0.0.0.0:8434",
//    "scripts_dir": "/opt/agent/scripts", "log": {"dir": "/opt/agent/log", "level": "INFO"}}
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"

namespace gateway {

struct RemoteWriteConfig {
  std::string url;
  double timeout_s = 2;
  int64_t max_batch_samples = 2000;
  int64_t max_inflight = 4;
  int64_t max_pending_samples = 100000;
  std::map<std::string, std::string> headers;
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("timeout_s", timeout_s);
    v("max_batch_samples", max_batch_samples);
    v("max_inflight", max_inflight);
    v("max_pending_samples", max_pending_samples);
    v("headers", headers);
  }
};

struct LogConfig {
  std::string dir = "log";
  std::string level = "INFO";
  template <class V>
  void Fields(V& v) {
    v("dir", dir);
    v("level", level);
  }
};

struct GatewayConfig {
  std::string listen;
  std::string advertise;  // empty: "listen"
  std::string zk;         // empty: no registration
  std::string transfer_ns = "/zantor3/transfer";
  std::string hbs_ns = "/zantor3/hbs";
  RemoteWriteConfig remote_write;
  std::string assignments;  // empty: nothing assigned
  std::string http_listen;  // empty: no HTTP interface
  std::string scripts_dir;
  int64_t grpc_memory_mb = 256;  // what gRPC may hold for calls being received and answered
  LogConfig log;
  template <class V>
  void Fields(V& v) {
    v("listen", listen);
    v("advertise", advertise);
    v("zk", zk);
    v("transfer_ns", transfer_ns);
    v("hbs_ns", hbs_ns);
    v("remote_write", remote_write);
    v("assignments", assignments);
    v("http_listen", http_listen);
    v("scripts_dir", scripts_dir);
    v("grpc_memory_mb", grpc_memory_mb);
    v("log", log);
  }
};

// A "HOST:PORT" text split; IPv6 hosts in brackets ("[::]:8433").
struct HostPort {
  std::string host;
  int port = 0;
};
agent::Result<HostPort> ParseHostPort(const std::string& text);
// 0.0.0.0, ::, [::] or an empty host: every address of the machine.
bool IsWildcardHost(const std::string& host);
// "HOST:PORT", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

// Decodes and checks the configuration: "listen" and "remote_write.url" (http:// or https://)
// are required, "advertise" is required when "listen" is a wildcard address and must name a
// host, the limits must be positive and the timeout between 0 and 60 s.
agent::Result<GatewayConfig> ParseConfig(const std::string& text);
agent::Result<GatewayConfig> LoadConfig(const std::string& path);

}  // namespace gateway
