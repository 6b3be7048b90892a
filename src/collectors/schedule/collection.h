// Built-in collection: the host collectors, their history samplers and the fifteen groups, all
// timer entries of one event loop.
//
// Start-up, in this order (after the receive queue exists):
//
//   collect::Collection collection(loop, holder, receive_data.receive_queue(), gauges, counters,
//                                  {.pool = &pool});
//   // later parts add their collectors and samplers here, before BuildMappers:
//   //   collection.AddCollector(collect::CollectorId::PortMetrics,
//                           {.fn = [&] { return ports.PortMetrics(); }});
//   //   collection.SetSampler(collect::Sampler::AgentProcess, [&] { return
//   procs.UpdateProcessStat(); }); collection.BuildMappers();     // groups and intervals from the
//   live record collection.InitDataHistory();  // the samplers: a first pass now, then on their
//   periods collection.Collect();          // after 1 s, the group timers (none when transfer is
//   off)
//
// Stop() cancels every entry. GetProcStats and GetDiskStats serve "/api/cache". Loop thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "collectors/host.h"
#include "collectors/schedule/groups.h"
#include "collectors/schedule/scheduler.h"
#include "config/config.h"
#include "metrics/builtin_counters.h"
#include "metrics/registry.h"
#include "pipeline/receive_queue.h"

namespace agent::collect {

// History samplers that later parts of the agent plug in.
enum class Sampler {
  AgentProcess,   // UpdateProcessStat, every interval.agent seconds (10 when 0 or less)
  CommonProcess,  // UpdateCommonProcessStat, every transfer.interval / 2 seconds
};

class Collection {
 public:
  Collection(EventLoop& loop, ConfigHolder& config, ReceiveQueue& queue,
             metrics::Registry& registry, BuiltInCounters& counters,
             collectors::HostOptions opts = {});
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Sets the function of a collector of the group table; replaces one set before. Call before
  // BuildMappers.
  void AddCollector(CollectorId id, CollectorEntry entry);
  // Plugs in the work of a process sampler: a task (its pause starts when the task has ended)
  // or a plain function. Call before InitDataHistory.
  void SetSampler(Sampler which, std::function<Task<void>()> work);
  template <class F>
  requires std::is_void_v<std::invoke_result_t<F&>>
  void SetSampler(Sampler which, F work) {
    SetSampler(which, std::function<Task<void>()>(
                          [w = std::function<void()>(std::move(work))] { return RunPlain(w); }));
  }

  // Builds the groups from the live configuration record; they never change once Collect has
  // started them (a later call is ignored then).
  void BuildMappers();
  const std::vector<FuncsAndInterval>& Mappers() const { return mappers_; }

  // Starts the history samplers: CPU and disk (every second), network (interval.net, 60 written
  // back when 0 or less), agent process (interval.agent, 10 written back), common processes
  // (half of transfer.interval, 60 written back; at least one second). Each runs a first pass
  // now and then after its pause; the pause is read again after every pass.
  void InitDataHistory();

  // After one second, unless transfer.enabled is false (logged), starts one timer entry per
  // group.
  void Collect();

  // Cancels every entry and stops the passes at their next wait.
  void Stop();
  // Timer entries of samplers and groups, and passes running.
  size_t RunningTasks() const;
  bool Collecting() const { return !groups_.empty(); }

  collectors::HostCollectors& Host() { return host_; }
  std::array<std::optional<sys::ProcStat>, 2> GetProcStats() const;
  collectors::DiskStatsMap GetDiskStats() const;

 private:
  // A sampler that pauses after each pass for the seconds `pause` returns.
  void StartPaused(std::function<void()> work, std::function<int64_t()> pause);
  // The same for a sampler task, run on the collection's scope.
  void StartPausedTask(std::function<Task<void>()> work, std::function<int64_t()> pause);
  static Task<void> RunPlain(std::function<void()> work);
  int64_t NetPause();
  int64_t AgentPause();
  int64_t CommonPause();

  EventLoop& loop_;
  ConfigHolder& config_;
  Env& env_;
  collectors::HostCollectors host_;
  CollectorCatalog catalog_;
  std::function<Task<void>()> update_process_stat_;
  std::function<Task<void>()> update_common_process_stat_;
  std::vector<FuncsAndInterval> mappers_;
  SchedulerDeps deps_;
  Scope scope_;
  bool collect_called_ = false;
  bool sampling_ = false;
  std::vector<EventLoop::TimerId> timers_;
  std::vector<std::unique_ptr<GroupLoop>> groups_;
  // Samplers that re-arm themselves: their current timer.
  std::vector<std::shared_ptr<EventLoop::TimerId>> chained_;
};

}  // namespace agent::collect
