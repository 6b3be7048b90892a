// Built-in collection: the host collectors, their history samplers and the fifteen group loops.
//
// Start-up, in this order (after the receive queue exists):
//
//   metrics::Registry registry;
//   metrics::AgentGauges gauges(registry);       // the start-up gauges, in their order
//   BuiltInCounters counters;
//   ReceiveData receive_data(...);               // owns the receive queue ("queuelen")
//   collect::Collection collection(holder, receive_data.receiveQueue(), gauges, counters);
//   // (real /proc, /sys, /proc/mounts, uname and clock; collectors::HostOptions changes them)
//   // later parts add their collectors and samplers here, before BuildMappers:
//   //   collection.AddCollector("PortMetrics", [&] { return ports.PortMetrics(); });
//   //   collection.SetSampler(collect::Sampler::AgentProcess, [&] { procs.UpdateProcessStat(); });
//   collection.BuildMappers();                   // groups and intervals from the live record
//   collection.InitDataHistory();                // the samplers, each on its own thread
//   collection.Collect();                        // waits 1 s, starts the group threads, returns
//
// The object owns all its threads; Stop() or the destructor stops and joins them. GetProcStats
// and GetDiskStats serve "/api/cache".
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "collect/groups.h"
#include "collect/scheduler.h"
#include "collectors/host.h"
#include "config/config.h"
#include "metrics/agent_gauges.h"
#include "metrics/builtin_counters.h"
#include "pipeline/receive_queue.h"

namespace agent::collect {

// History samplers that later parts of the agent plug in.
enum class Sampler {
  AgentProcess,   // UpdateProcessStat, every interval.agent seconds (10 when 0 or less)
  CommonProcess,  // UpdateCommonProcessStat, every transfer.interval / 2 seconds
};

class Collection {
 public:
  Collection(ConfigHolder& config, ReceiveQueue& queue, metrics::AgentGauges& gauges,
             BuiltInCounters& counters, collectors::HostOptions opts = {});
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Adds a collector under its short name in the group table ("PortMetrics"); replaces the
  // function of a name already known. Call before BuildMappers.
  void AddCollector(std::string_view name, CollectorFn fn);
  // Plugs in the work of a process sampler. Call before InitDataHistory.
  void SetSampler(Sampler which, std::function<void()> work);
  // Plugs in the kernel-log follower, run on its own thread with the "logdir" of the "log"
  // section for as long as the collection runs. Call before InitDataHistory.
  void SetKernelLogFollower(std::function<void(const std::string& logdir, std::stop_token)> run);

  // Builds the groups from the live configuration record; they never change once Collect has
  // started them (a later call is ignored then).
  void BuildMappers();
  const std::vector<FuncsAndInterval>& Mappers() const { return mappers_; }

  // Starts the history samplers, each on a thread of its own: CPU and disk (every second),
  // network (interval.net, 60 written back when 0 or less), agent process (interval.agent, 10
  // written back), common processes (half of transfer.interval, 60 written back; at least one
  // second), and the kernel-log follower when one is set. Returns at once.
  void InitDataHistory();

  // Waits one second; then, unless transfer.enabled is false (logged), starts one thread per
  // group. Returns after that.
  void Collect();

  // Stops and joins every thread started here. Idempotent.
  void Stop();
  // Threads started here and not yet stopped (samplers and groups).
  size_t RunningTasks() const;

  collectors::HostCollectors& Host() { return host_; }
  std::array<std::optional<sys::ProcStat>, 2> GetProcStats() const;
  collectors::DiskStatsMap GetDiskStats() const;

 private:
  void CpuDiskSampler(std::stop_token st);
  void NetSampler(std::stop_token st);
  void AgentProcessSampler(std::stop_token st);
  void CommonProcessSampler(std::stop_token st);

  ConfigHolder& config_;
  ReceiveQueue& queue_;
  BuiltInCounters& counters_;
  Clock& clock_;
  collectors::HostCollectors host_;
  CollectorCatalog catalog_;
  std::function<void()> update_process_stat_;
  std::function<void()> update_common_process_stat_;
  std::function<void(const std::string&, std::stop_token)> kernel_log_;
  std::vector<FuncsAndInterval> mappers_;
  SchedulerDeps deps_;
  std::stop_source stop_;
  mutable std::mutex threads_mu_;
  bool collecting_ = false;  // group threads started: mappers_ is fixed
  bool sampling_ = false;    // sampler threads started
  std::vector<std::jthread> threads_;
};

}  // namespace agent::collect
