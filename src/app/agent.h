// Agent: the process-wide objects, built whole from the configuration, and the start-up steps that
// set them running on the event loop in their fixed order.
//
//   EventLoop loop;  WorkPool pool(loop);
//   Agent agent(loop, pool, config);      // builds everything; nothing runs yet
//   scope.Spawn(agent.Start());           // the start-up steps, on the loop
//   loop.Run();                           // ... until a stop signal
//   agent.Stop();                         // spools what is not delivered, ends every task
//
// Members are declared in dependency order, so nothing is used before it exists and everything
// is destroyed after its users. Loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/pool.h"
#include "base/task.h"
#include "cgroup/cgroup.h"
#include "collectors/assignments.h"
#include "collectors/commands.h"
#include "collectors/process.h"
#include "collectors/schedule/collection.h"
#include "collectors/self.h"
#include "collectors/sockets.h"
#include "config/config.h"
#include "discovery/local_ip.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "fetch/fetcher.h"
#include "http/bare_metal.h"
#include "http/counters.h"
#include "http/interface.h"
#include "http/push.h"
#include "http/push_gate.h"
#include "http/stats.h"
#include "klog/watcher.h"
#include "metrics/builtin_counters.h"
#include "metrics/registry.h"
#include "pipeline/batch_sender.h"
#include "pipeline/counters.h"
#include "pipeline/journal.h"
#include "pipeline/spool.h"
#include "pipeline/spool_replayer.h"
#include "plugins/plugin_run.h"
#include "plugins/plugin_stats.h"
#include "plugins/plugins.h"
#include "upstream/grpc_cache.h"
#include "upstream/hbs_client.h"
#include "upstream/outbound.h"
#include "upstream/stats.h"
#include "upstream/transfer_client.h"

namespace agent {

struct AgentOptions {
  collectors::HostOptions host;  // kernel paths of the collectors
  NameServiceOptions names;
  LocalIpOptions local_ip;     // address resolution (sshd_config path, attempts, pauses)
  cgroup::CgroupPaths cgroup;  // system paths of the self-limits
  bool self_limits = true;     // false: no priority change and no control groups at all
  ReplayOptions replay;        // pacing of the spool replayers
  std::string kernel_log = klog::DefaultKernelLogPath();  // the followed system log
};

class Agent {
 public:
  Agent(EventLoop& loop, WorkPool& pool, ConfigHolder& config, AgentOptions opts = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up steps: the name service's first fetch (awaited), the connection-cache sweepers,
  // the send pipeline, the collectors' groups and samplers, the spool replayers, the heartbeat
  // tasks, the log cleaner, the local HTTP interface, the collection, then the success lines and
  // "fatal.log". A Stop during the steps ends them early.
  Task<void> Start();
  bool started() const { return started_; }
  // Non-zero when start-up failed for good and the process must end with this status (no local
  // address could be learned, the HTTP port is taken).
  int exit_code() const { return exit_code_; }

  // Stops: every value not yet delivered goes to the spool, every task and call ends, every
  // connection closes. Runs the loop for up to `settle` while the tasks wind down. Returns the
  // number of values spooled.
  size_t Stop(std::chrono::milliseconds settle = std::chrono::seconds(2));

  // Timer entries of the loop and tasks in flight (the statistics' task count).
  size_t Tasks() const;
  // Non-zero when a start-up step failed fatally (a local HTTP listener could not bind): the
  // loop has been stopped and the process is to end with this status.

  // The local HTTP interface: push and bare-metal handlers register on its routers before
  // Start.
  http::HttpInterface& http() { return *http_; }
  http::PushCounters& push_counters() { return stats_.push; }

  metrics::Registry& registry() { return registry_; }
  BatchSender& receive_data() { return batch_sender_; }
  collect::Collection& collection() { return collection_; }
  // The processes and ports the heartbeat server assigns to this host.
  Assignments& assignments() { return assignments_; }
  collectors::ProcessCollectors& processes() { return processes_; }
  plugins::PluginStats& plugin_stats() { return stats_.plugins; }
  // The agent's figures, read by "/api/stats" and the exposition.
  http::StatsStore& stats() { return stats_; }

 private:
  // Total memory in kB, 0 when it cannot be read (logged).
  int64_t TotalMemoryKb();
  // What the local HTTP interface reads.
  http::ApiSources HttpSources();
  void StartLogCleaner();
  void CleanLogPass();
  // Adds the socket, port, open-file, top and self collectors to the collection.
  void AddSocketAndSelfCollectors();
  // The values an earlier run left unsettled in the journal go to the spool; then the journal
  // starts afresh (without one when it cannot be opened).
  void RecoverJournal();

  EventLoop& loop_;
  WorkPool& pool_;
  ConfigHolder& config_;
  AgentOptions opts_;

  metrics::Registry registry_;
  // Every figure of the agent, a scope per area; each component gets its scope.
  http::StatsStore stats_;

  NameContainer names_;
  zk::ZkConnPool zk_pool_;
  NameService name_service_;

  Outbound outbound_;
  GrpcCache transfer_cache_;  // GGrpcCache
  GrpcCache hbs_cache_;       // HbsGrpcCache
  TransferClient transfer_;
  HbsClient hbs_;

  Spool spool_;
  SpoolDir main_dir_;
  SpoolDir gray_dir_;
  // What the receive queue accepted and is not settled yet, beside the main spool directory.
  Journal journal_;
  BatchSender batch_sender_;  // ReceiveDataCache
  klog::KernelLogWatcher klog_;
  // The processes and ports the heartbeat server assigns to this host (set by the plugin
  // synchroniser), and the collectors that read them; their commands run on the loop.
  Assignments assignments_;
  collectors::LoopCommandRunner commands_;
  collectors::UpdaterLookup updater_;
  collectors::ProcessCollectors processes_;
  collectors::SocketPortTopCollector sockets_;
  collectors::SelfCollector self_;
  collect::Collection collection_;
  // The push routes ("/api/update", "/api/upload") and the bare-metal relay's routes.
  http::PushEndpoints push_;
  http::BareMetalEndpoints bare_metal_;
  // One bound for every route that forwards a pushed request upstream.
  http::PushGate push_gate_;
  std::unique_ptr<http::HttpInterface> http_;

  TcpAddrDialer dialer_{loop_, &pool_};
  cgroup::CgroupEnv cgroup_env_{opts_.cgroup};
  cgroup::SelfLimits limits_{cgroup_env_};
  // Plugins: the download helper (this binary in its fetch mode), and the synchroniser with its
  // schedulers (the figures of the runs are the store's "plugins" scope).
  fetch::ProcessFetcher fetcher_;
  plugins::QueuePluginSender plugin_sender_;
  plugins::PluginRunner plugin_runner_;
  plugins::Plugins plugins_;

  Scope scope_;
  std::vector<EventLoop::TimerId> timers_;
  int exit_code_ = 0;
  bool cleaning_ = false;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace agent
