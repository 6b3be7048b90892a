/*
 * Runs the background threads that gather host data: samplers that refresh statistics at
 * intervals, and one collecting loop per group of metric functions. The constructor, AddCollector
 * and the two setters fill in the functions without locking, so they belong before the threads
 * start. BuildMappers then forms the groups, InitDataHistory starts the samplers and Collect
 * starts the loops. The threads share stop_, while threads_mu_ guards their list and the flags
 * that keep each start from happening twice.
 */
#include "collect/collection.h"

#include "log/log.h"

namespace agent::collect {

using std::chrono::seconds;

Collection::Collection(ConfigHolder& config, ReceiveQueue& queue, metrics::AgentGauges& gauges,
                       BuiltInCounters& counters, collectors::HostOptions opts)
    : config_(config),
      queue_(queue),
      counters_(counters),
      clock_(opts.clock ? *opts.clock : RealClock()),
      host_(config, gauges, opts),
      deps_{config, queue, counters, clock_} {
  // The entries capture this, so they are valid only while this object exists.
  catalog_["CpuMetrics"] = [this] { return host_.cpu.CpuMetrics(); };
  catalog_["MemMetrics"] = [this] { return host_.memload.MemMetrics(); };
  catalog_["LoadAvgMetrics"] = [this] { return host_.memload.LoadAvgMetrics(); };
  catalog_["DfMetrics"] = [this] { return host_.df.DfMetrics(); };
  catalog_["IOStatsMetrics"] = [this] { return host_.disk.IOStatsMetrics(); };
  catalog_["NetMetrics"] = [this] { return host_.net.NetMetrics(); };
}

// The threads use members through this, so they must be joined before any member is destroyed.
Collection::~Collection() { Stop(); }

void Collection::AddCollector(std::string_view name, CollectorFn fn) {
  // An existing entry of the same name is replaced, built-in ones included.
  catalog_[std::string(name)] = std::move(fn);
}

void Collection::SetSampler(Sampler which, std::function<void()> work) {
  if (which == Sampler::AgentProcess)
    update_process_stat_ = std::move(work);
  else
    update_common_process_stat_ = std::move(work);
}

void Collection::SetKernelLogFollower(
    std::function<void(const std::string& logdir, std::stop_token)> run) {
  kernel_log_ = std::move(run);
}

void Collection::BuildMappers() {
  std::lock_guard lk(threads_mu_);
  // Running loops hold references to elements of mappers_, which a rebuild would leave dangling.
  if (collecting_) {
    WARN("[cron][BuildMappers] collection already running, groups unchanged");
    return;
  }
  mappers_ = collect::BuildMappers(*config_.Get(), catalog_);
}

size_t Collection::RunningTasks() const {
  std::lock_guard lk(threads_mu_);
  return threads_.size();
}

void Collection::Stop() {
  // Requested before locking: the starting methods test the flag under threads_mu_, so no thread
  // can be added after the swap below.
  stop_.request_stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  // Joined without the lock, so RunningTasks is not blocked meanwhile. A repeated Stop finds an
  // empty list.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void Collection::InitDataHistory() {
  std::lock_guard lk(threads_mu_);
  if (stop_.stop_requested() || sampling_) return;
  sampling_ = true;
  // Every thread watches the collection's own stop source, which Stop() triggers.
  auto start = [&](void (Collection::*loop)(std::stop_token)) {
    // Captured by value, since the thread may begin after this helper has returned.
    threads_.emplace_back([this, loop, st = stop_.get_token()] { (this->*loop)(st); });
  };
  start(&Collection::NetSampler);
  start(&Collection::AgentProcessSampler);
  start(&Collection::CommonProcessSampler);
  if (kernel_log_) {
    // Read once, so a later change of the directory does not reach the follower.
    std::string logdir = config_.Get()->Log.Logdir;
    auto st = stop_.get_token();
    threads_.emplace_back([this, logdir, st] { kernel_log_(logdir, st); });
  }
  start(&Collection::CpuDiskSampler);
}

void Collection::CpuDiskSampler(std::stop_token st) {
  while (!st.stop_requested()) {
    (void)host_.cpu.UpdateCpuStat();  // failures are logged where they happen
    (void)host_.disk.UpdateDiskStats();
    if (!clock_.Sleep(seconds(1), st)) return;
  }
}

void Collection::NetSampler(std::stop_token st) {
  while (!st.stop_requested()) {
    (void)host_.net.UpdateIfStats();
    int64_t pause = config_.Get()->Interval.Net;
    // A zero or negative pause would make the loop spin, so the default is used at once and
    // stored.
    if (pause <= 0) {
      pause = 60;
      config_.Update([](GlobalConfig& c) {
        // Tested again inside the update, as the value may have changed since it was read.
        if (c.Interval.Net <= 0) c.Interval.Net = 60;
      });
    }
    if (!clock_.Sleep(seconds(pause), st)) return;
  }
}

void Collection::AgentProcessSampler(std::stop_token st) {
  while (!st.stop_requested()) {
    if (update_process_stat_) update_process_stat_();
    // Read again on each pass, so a changed interval applies after the current pause.
    int64_t pause = config_.Get()->Interval.Agent;
    if (pause <= 0) {
      pause = 10;
      config_.Update([](GlobalConfig& c) {
        if (c.Interval.Agent <= 0) c.Interval.Agent = 10;
      });
    }
    if (!clock_.Sleep(seconds(pause), st)) return;
  }
}

void Collection::CommonProcessSampler(std::stop_token st) {
  while (!st.stop_requested()) {
    if (update_common_process_stat_) update_common_process_stat_();
    int64_t interval = config_.Get()->Transfer.Interval;
    if (interval <= 0) {
      interval = 60;
      config_.Update([](GlobalConfig& c) {
        if (c.Transfer.Interval <= 0) c.Transfer.Interval = 60;
      });
    }
    // Half the transfer interval; a 1-second interval would give no pause at all.
    int64_t pause = interval / 2 > 0 ? interval / 2 : 1;
    // An interval of 60 pauses 30 seconds, 5 pauses 2, and 1 pauses 1.
    if (!clock_.Sleep(seconds(pause), st)) return;
  }
}

void Collection::Collect() {
  if (!clock_.Sleep(seconds(1), stop_.get_token())) return;
  // Returning here leaves collecting_ false, so a later call can still start the loops.
  if (!config_.Get()->Transfer.Enabled) {
    WARNF("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lk(threads_mu_);
  if (stop_.stop_requested() || collecting_) return;
  collecting_ = true;
  for (const FuncsAndInterval& g : mappers_) {
    // g refers to the element inside mappers_, not to a copy, so it outlives this iteration.
    threads_.emplace_back([this, &g, st = stop_.get_token()] { CollectLoop(g, deps_, st); });
  }
}

std::array<std::optional<sys::ProcStat>, 2> Collection::GetProcStats() const {
  return host_.cpu.GetProcStats();
}

collectors::DiskStatsMap Collection::GetDiskStats() const { return host_.disk.GetDiskStats(); }

}  // namespace agent::collect
