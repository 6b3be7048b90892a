/*
 * Runs two coroutines on one scope and turns their results into metrics. The poller fills the
 * keyword cache; the follower task waits for that cache, then steps the follower, which counts
 * matches in the shared alarm list. The collector reads those counts against the current keywords
 * and clears them. Both tasks leave their loops when a sleep returns false.
 */
#include "klog/watcher.h"

#include "log/log.h"

namespace agent::klog {

Task<void> UpdateKlogConf(Scope& scope, HbsApi& hbs, ConfigHolder& cfg, KlogConfCache& cache,
                          int64_t period_s) {
  int64_t count = 0;
  for (;;) {
    ++count;
    // A local copy stays valid while the coroutine is suspended in the request.
    std::string ip = cfg.Get()->Ip;
    Result<zantor3lite::KernelLogConfResponse> rsp = co_await hbs.MineKernelLogKeywords(ip);
    if (!rsp.ok()) {
      ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", count,
             rsp.error());
    } else {
      const int n = cache.UpdateKlogConfCache(*rsp);
      if (n > 0) {
        DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, count);
      } else {
        ERRORF("[cron][UpdataKlogConf] no klog config be found in count %d", count);
      }
    }
    // Failed and empty rounds wait the full period too; there is no quicker retry.
    const bool go_on = co_await scope.SleepSeconds(period_s);
    if (!go_on) co_return;
  }
}

Task<void> CollectKernelLog(Scope& scope, const KlogConfCache& cache, KernelLogFollower& follower) {
  // The cache never returns to uninitialised, so this wait happens only once.
  while (!cache.inited()) {
    const bool go_on = co_await scope.SleepSeconds(3);
    if (!go_on) co_return;
  }
  INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  for (;;) {
    const bool more = follower.Step();
    if (more) {
      // A catch-up goes on at the next pass of the loop, after whatever else is ready.
      const bool go_on = co_await scope.Sleep(std::chrono::nanoseconds(0));
      if (!go_on) co_return;
    } else {
      const bool go_on = co_await scope.SleepSeconds(1);
      if (!go_on) co_return;
    }
  }
}

MetricValues KernelLog(const KlogConfCache& cache, KernelLogAlarm& alarms) {
  MetricValues out;
  // Holding the snapshot keeps the items alive for the loop.
  std::shared_ptr<const KeywordSet> set = cache.GetItems();
  for (const KlogConf& k : set->items()) {
    std::string tags = "type=" + k.ShortName;
    const int64_t n = alarms.Count(k.Name);
    if (n == 0) {
      out.push_back(NewTaggedValue("sys.host.kernel.log", std::string(kGauge), tags, 0));
      continue;
    }
    for (int64_t i = 0; i < n; ++i)
      out.push_back(NewTaggedValue("sys.host.kernel.log", std::string(kGauge), tags, 1));
  }
  // Cleared only after the loop, since entries with the same Name read the same count.
  alarms.Clear();
  return out;
}

// The scope is the last member declared, so it is destroyed before the cache, alarms and follower
// its tasks refer to.
KernelLogWatcher::KernelLogWatcher(EventLoop& loop, HbsApi& hbs, ConfigHolder& cfg,
                                   WatcherOptions opts)
    : loop_(loop), hbs_(hbs), cfg_(cfg), opts_(std::move(opts)), scope_(loop) {}

void KernelLogWatcher::StartPoller() {
  scope_.Spawn(UpdateKlogConf(scope_, hbs_, cfg_, cache_, opts_.poll_period_s));
}

void KernelLogWatcher::StartFollower(const std::string& logdir) {
  // A second call does nothing, even with another directory.
  if (follower_) return;
  FollowerOptions fo;
  fo.path = opts_.kernel_log;
  fo.record_path = RecordPath(logdir);
  // Must exist before the spawn below, as the task keeps a reference to it.
  follower_ = std::make_unique<KernelLogFollower>(std::move(fo), cache_, alarms_, loop_.env());
  scope_.Spawn(CollectKernelLog(scope_, cache_, *follower_));
}

}  // namespace agent::klog
