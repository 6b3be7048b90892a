// The heartbeat-server client: the four HeartBeater calls, each to the one heartbeat server that a
// consistent-hash ring over the registered "heartbeatns" servers assigns to the agent's address,
// over a cached connection; and the two periodic tasks (liveness signal, version report).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/env.h"
#include "base/result.h"
#include "base/task.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "upstream/grpc_cache.h"
#include "upstream/outbound.h"
#include "upstream/stats.h"
#include "zantor3_lite.pb.h"

namespace agent {

// The calls as their consumers (plugin synchronisation, kernel-log keywords, bare-metal
// endpoints, the tasks below) see them. On success the reply is returned exactly as received.
class HbsApi {
 public:
  virtual ~HbsApi() = default;
  virtual Task<Result<zantor3lite::MonitorItemsResponse>> MinePlugins(std::string ip) = 0;
  virtual Task<Result<zantor3lite::HeartbeatAliveResponse>> MineHeartbeatAlive(int64_t count,
                                                                               std::string ip) = 0;
  virtual Task<Result<zantor3lite::KernelLogConfResponse>> MineKernelLogKeywords(
      std::string ip) = 0;
  virtual Task<Status> ReportVersion(std::string ip, std::string version) = 0;
};

// No call retries. heartbeat.timeout is read at every call. Loop thread only.
class HbsClient : public HbsApi {
 public:
  // `cache` is the heartbeat connection cache; `env` stamps the requests' TimeStamp.
  HbsClient(Outbound& out, ConfigHolder& cfg, NameContainer& names, GrpcCache& cache,
            UpstreamStats& stats, Env& env);

  Task<Result<zantor3lite::MonitorItemsResponse>> MinePlugins(std::string ip) override;
  Task<Result<zantor3lite::HeartbeatAliveResponse>> MineHeartbeatAlive(int64_t count,
                                                                       std::string ip) override;
  Task<Result<zantor3lite::KernelLogConfResponse>> MineKernelLogKeywords(std::string ip) override;
  Task<Status> ReportVersion(std::string ip, std::string version) override;

  // The heartbeat server the ring assigns to `ip` among the registered ones.
  Result<std::string> ChooseServer(const std::string& ip);

 private:
  // One call: the server by the ring, a cached connection, the deadline. On success the reply's
  // bytes. Failures before the call are logged here (`fn` names the call) and come back without
  // an address; a failed call comes back with the server's address for the caller's own line.
  struct Reply {
    Status status;
    std::string addr;
    std::string bytes;
  };
  Task<Reply> Invoke(const char* fn, const char* method, Outbound::Prepare prepare);

  Outbound& out_;
  ConfigHolder& cfg_;
  NameContainer& names_;
  GrpcCache& cache_;
  UpstreamStats& stats_;
  Env& env_;
};

// The liveness loop: every heartbeat.alive_interval seconds (60 when 0 or less; read once at
// start) one signal numbered 1, 2, ... 518400, then again from 1. Ends when `scope` stops.
// `first_count` is the count the first signal follows (0 in a fresh process).
Task<void> UpdateHeartbeatAlive(Scope& scope, HbsApi& hbs, ConfigHolder& cfg,
                                int64_t first_count = 0);

// The version loop: reports `version` once a second until a report succeeds, then pauses
// `pause_s` seconds (600); ends after the third success (or when `scope` stops).
Task<void> ReportVersion(Scope& scope, HbsApi& hbs, ConfigHolder& cfg, std::string version,
                         int64_t pause_s = 600);

}  // namespace agent
