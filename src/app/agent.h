// Agent: the process-wide objects and the start-up steps that create and start them, in their
// fixed order. main() calls the steps one after another; each Start* step either runs inline or
// starts a task that this object owns. Members are declared in dependency order, so nothing is
// used before it exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collect/collection.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "metrics/agent_gauges.h"
#include "metrics/builtin_counters.h"
#include "metrics/registry.h"
#include "pipeline/counters.h"
#include "pipeline/fill_point.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "upstream/grpc_cache.h"
#include "upstream/hbs_client.h"
#include "upstream/stats.h"
#include "upstream/transfer_client.h"

namespace agent {

class Agent {
 public:
  explicit Agent(ConfigHolder& config);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Name service: fetches the server lists before it returns and starts its refresh task.
  void InitNameService();
  // The two connection caches and their sweepers ("transferns", "heartbeatns").
  void StartConnectionCaches();
  // Receive queue, its consumer and the batch timer.
  void StartSendPipeline();
  // Collector groups, history samplers.
  void BuildCollection();
  // Spool replayers: "datadir", and "datadirgray" when a gray cluster is configured.
  void StartReplayers();
  // Version reporter and liveness signal.
  void StartHeartbeat();
  // Log cleaner.
  void StartLogCleaner();
  // The collection loops (after a one-second wait); none when transfer is disabled.
  void Collect();
  // Total memory in kB, 0 when it cannot be read (logged).
  int64_t TotalMemoryKb();

  metrics::Registry& registry() { return registry_; }

 private:
  ConfigHolder& config_;
  metrics::Registry registry_;
  metrics::AgentGauges gauges_{registry_};
  BuiltInCounters builtin_counters_;
  UpstreamStats upstream_stats_;
  PipelineCounters pipeline_counters_;

  NameContainer names_;
  zk::ZkConnPool zk_pool_;
  std::unique_ptr<NameService> name_service_;

  std::unique_ptr<GrpcCache> transfer_cache_;  // GGrpcCache
  std::unique_ptr<GrpcCache> hbs_cache_;       // HbsGrpcCache
  std::unique_ptr<TransferClient> transfer_;
  std::unique_ptr<HbsClient> hbs_;

  std::unique_ptr<Spool> spool_;
  std::unique_ptr<ReceiveData> receive_data_;  // ReceiveDataCache
  std::unique_ptr<collect::Collection> collection_;
  std::unique_ptr<SpoolReplayer> replayer_;
  std::unique_ptr<SpoolReplayer> gray_replayer_;

  std::vector<std::jthread> tasks_;
};

}  // namespace agent
