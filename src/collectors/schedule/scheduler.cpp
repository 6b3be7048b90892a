/*
 * Runs one collector group on a timer and sends its values to the receive queue. Start arms the
 * timer, Tick spawns RunPasses unless one is running, and RunPass calls the collectors in order,
 * stamps the values and pushes them. running_ and pending_ keep the passes of a group from
 * overlapping and fold ticks that come meanwhile into one more pass.
 */
#include "collectors/schedule/scheduler.h"

#include <exception>

#include "log/log.h"

namespace agent::collect {

// group and deps are held by reference across the waits, so they must outlive the task.
Task<size_t> RunPass(const FuncsAndInterval& group, WallTime T, SchedulerDeps& deps) {
  MetricValues items;
  for (const CollectorFunc& f : group.Fs) {
    CollectorResult r;
    try {
      if (f.async) {
        r = co_await f.async();
      } else {
        r = f.fn();
      }
    } catch (const std::exception& e) {
      ERROR("[cron][collect] collector failed, func name:", GetFunctionName(f), "error:", e.what());
      // The failure then takes the same path as a collector that returned no list, and the
      // remaining collectors still run.
      r.reset();
    }
    if (!r) {
      ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(f));
      continue;
    }
    if (r->empty()) {
      INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(f));
      continue;
    }
    if (items.empty()) {
      items = std::move(*r);
    } else {
      items.reserve(items.size() + r->size());
      for (auto& v : *r) items.push_back(std::move(v));
    }
  }
  deps.counters.BuiltInProcessNum += static_cast<int64_t>(items.size());
  // Measured before the push, so time spent waiting in PushAll is not included.
  deps.counters.StoreLatency(
      std::chrono::duration_cast<std::chrono::milliseconds>(deps.env.Now() - T).count());

  const std::string ip = deps.config.Get()->Ip;
  // Rounded down: a pass begun at 12.9 s stamps all its values 12.
  const int64_t ts = std::chrono::floor<std::chrono::seconds>(T.time_since_epoch()).count();
  const size_t n = items.size();
  for (auto& v : items) {
    v->Endpoint = ip;
    v->Timestamp = ts;
    v->Frequency = group.Interval;
  }
  if (n == 0) co_return 0;
  bool in = co_await deps.queue.PushAll(std::move(items));
  if (!in) co_return 0;  // closed by a stop, which took the values still waiting
  deps.counters.LastUploadTime = deps.env.NowUnix();
  co_return n;
}

GroupLoop::GroupLoop(EventLoop& loop, Scope& scope, const FuncsAndInterval& group,
                     SchedulerDeps& deps)
    : loop_(loop), scope_(scope), group_(group), deps_(deps) {}

GroupLoop::~GroupLoop() { Stop(); }

void GroupLoop::Start() {
  const int64_t interval = group_.Interval > 0 ? group_.Interval : 60;
  // Spread the groups over their interval.
  const int64_t offset = loop_.env().RandInt(interval);
  timer_ = loop_.Every(interval, offset + interval, [this] { Tick(); });
}

void GroupLoop::Stop() {
  // 0 stands for no timer, so a repeated Stop cancels nothing.
  if (timer_) loop_.Cancel(timer_);
  timer_ = 0;
}

void GroupLoop::Tick() {
  if (scope_.stopping()) return;
  if (running_) {
    pending_ = true;
    return;
  }
  running_ = true;
  scope_.Spawn(RunPasses());
}

Task<void> GroupLoop::RunPasses() {
  do {
    // Cleared before the pass, so ticks during it count: three of them cause one further pass, not
    // three.
    pending_ = false;
    ++passes_;
    co_await RunPass(group_, loop_.env().Now(), deps_);
  } while (pending_ && !scope_.stopping());
  running_ = false;
}

}  // namespace agent::collect
