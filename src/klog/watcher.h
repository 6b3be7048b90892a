// The kernel-log watcher: the keyword poller, the log follower's task and the "KernelLog"
// collector, around one keyword cache and one alarm list.
//
//   klog::KernelLogWatcher klog(loop, hbs, config, {.kernel_log = klog::DefaultKernelLogPath()});
//   collection.AddCollector(CollectorId::KernelLog, {.fn = [&] { return klog.KernelLog(); }});
//   klog.StartPoller();                           // keywords at once, then every 300 s
//   klog.StartFollower(config.Get()->Log.Logdir);  // once keywords arrived, follows the file
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "base/task.h"
#include "config/config.h"
#include "klog/follower.h"
#include "klog/keywords.h"
#include "metrics/metric.h"
#include "upstream/hbs_client.h"

namespace agent::klog {

// The keyword poller: fetches the keywords for the configured "ip" (read afresh each time) at
// once and then every `period_s` seconds, storing every non-empty reply. Ends when `scope` stops.
Task<void> UpdateKlogConf(Scope& scope, HbsApi& hbs, ConfigHolder& cfg, KlogConfCache& cache,
                          int64_t period_s = 300);

// The follower's task: waits (3 s between looks) until keywords have arrived, then steps the
// follower, at once while it has more ready and every second otherwise. Ends when `scope` stops.
Task<void> CollectKernelLog(Scope& scope, const KlogConfCache& cache, KernelLogFollower& follower);

// The collector: per keyword, in order, one value "sys.host.kernel.log" 1 tagged
// "type=<ShortName>" for every match since the last call, or a single 0 when there was none;
// then the alarms are forgotten. Empty before the first keywords.
MetricValues KernelLog(const KlogConfCache& cache, KernelLogAlarm& alarms);

struct WatcherOptions {
  std::string kernel_log = DefaultKernelLogPath();
  int64_t poll_period_s = 300;
};

class KernelLogWatcher {
 public:
  KernelLogWatcher(EventLoop& loop, HbsApi& hbs, ConfigHolder& cfg, WatcherOptions opts = {});
  KernelLogWatcher(const KernelLogWatcher&) = delete;
  KernelLogWatcher& operator=(const KernelLogWatcher&) = delete;

  void StartPoller();
  // Follows the kernel log with the record file in `logdir`.
  void StartFollower(const std::string& logdir);
  CollectorResult KernelLog() { return klog::KernelLog(cache_, alarms_); }

  // Ends both tasks at their next pause.
  void Stop() { scope_.Stop(); }
  size_t ActiveTasks() const { return scope_.Active(); }
  const KlogConfCache& cache() const { return cache_; }

 private:
  EventLoop& loop_;
  HbsApi& hbs_;
  ConfigHolder& cfg_;
  WatcherOptions opts_;
  KlogConfCache cache_;
  KernelLogAlarm alarms_;
  std::unique_ptr<KernelLogFollower> follower_;
  Scope scope_;
};

}  // namespace agent::klog
