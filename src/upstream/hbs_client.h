// The heartbeat-server client: the four HeartBeater calls, each to the one heartbeat server the
// hash ring of the heartbeat GrpcCache assigns to the agent's address, and the two periodic tasks
// (liveness signal, version report).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "upstream/grpc_cache.h"
#include "upstream/stats.h"
#include "zantor3.pb.h"

namespace agent {

// The calls as their consumers (plugin synchronisation, kernel-log keywords, bare-metal
// endpoints, the tasks below) see them. On success the reply is returned exactly as received.
class HbsApi {
 public:
  virtual ~HbsApi() = default;
  virtual Result<zantor3::MonitorItemsResponse> MinePlugins(const std::string& ip) = 0;
  virtual Result<zantor3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                     const std::string& ip) = 0;
  virtual Result<zantor3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) = 0;
  virtual Status ReportVersion(const std::string& ip, const std::string& version) = 0;
};

// Thread-safe; no call retries. heartbeat.timeout is read at every call.
class HbsClient : public HbsApi {
 public:
  // `cache` is the heartbeat connection cache; `gauge` sets heartbeat_connections_create (may be
  // empty); `clock` stamps the requests' TimeStamp.
  HbsClient(ConfigHolder& cfg, GrpcCache& cache, UpstreamStats& stats, GaugeSetFn gauge = nullptr,
            Clock& clock = RealClock());

  Result<zantor3::MonitorItemsResponse> MinePlugins(const std::string& ip) override;
  Result<zantor3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                             const std::string& ip) override;
  Result<zantor3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) override;
  Status ReportVersion(const std::string& ip, const std::string& version) override;

 private:
  // Steps 1 to 4 of every call: a connection (given back on every way out) and the deadline.
  Result<TakenConn> Connect(const char* call);

  ConfigHolder& cfg_;
  GrpcCache& cache_;
  UpstreamStats& stats_;
  GaugeSetFn gauge_;
  Clock& clock_;
};

// Pause source of the tasks: waits `d`, false when stopped. SleepFor by default.
using PauseFn = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

struct HeartbeatTaskOptions {
  PauseFn pause;  // empty: SleepFor
  // Version task: the ticker period and the pause after each successful report.
  std::chrono::milliseconds version_tick{std::chrono::seconds(1)};
  std::chrono::milliseconds version_pause{std::chrono::seconds(600)};
  // Liveness task: the count the first signal follows (a fresh process starts at 0).
  int64_t initial_alive_count = 0;
};

// The liveness loop: every heartbeat.alive_interval seconds (60 when 0 or less; read once at
// start) one signal numbered 1, 2, ... 518400, then again from 1. Returns only when stopped.
void UpdateHeartbeatAlive(HbsApi& hbs, ConfigHolder& cfg, std::stop_token st,
                          const HeartbeatTaskOptions& opts = {});

// The version loop: reports `version` once a second until a report succeeds, then pauses
// version_pause; returns after the third success (or when stopped).
void ReportVersion(HbsApi& hbs, ConfigHolder& cfg, const std::string& version, std::stop_token st,
                   const HeartbeatTaskOptions& opts = {});

// The two tasks as threads of their own (for start-up).
std::jthread StartUpdateHeartbeatAlive(HbsApi& hbs, ConfigHolder& cfg);
std::jthread StartReportVersion(HbsApi& hbs, ConfigHolder& cfg, std::string version);

}  // namespace agent
