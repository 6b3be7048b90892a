/*
 * Paces one collector group on a fixed time grid and turns each tick into stamped values on the
 * shared queue. CollectLoop owns the timing and hands RunPass the tick time; RunPass gathers from
 * the collectors first and queues afterwards, so the values of one pass share one address, time
 * and interval. A stop request ends a sleep or a queue wait early.
 */
#include "collect/scheduler.h"

#include <exception>

#include "base/rand.h"
#include "log/log.h"

namespace agent::collect {

size_t RunPass(const FuncsAndInterval& group, std::chrono::system_clock::time_point T,
               SchedulerDeps& deps, std::stop_token st) {
  MetricValues items;
  for (const CollectorFunc& f : group.Fs) {
    CollectorResult r;
    try {
      r = f.fn();
    } catch (const std::exception& e) {
      ERROR("[cron][collect] collector failed, func name:", GetFunctionName(f), "error:", e.what());
      // A collector that throws thus takes the missing-list path below, and the remaining
      // collectors still run.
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
  deps.counters.BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  // Measured before queuing, so time spent waiting on a full queue is not counted.
  deps.counters.StoreLatency(
      std::chrono::duration_cast<std::chrono::milliseconds>(deps.clock.Now() - T).count());

  const std::string ip = deps.config.Get()->Ip;
  const int64_t ts = std::chrono::floor<std::chrono::seconds>(T.time_since_epoch()).count();
  size_t queued = 0;
  for (auto& v : items) {
    v->Endpoint = ip;
    v->Timestamp = ts;
    v->Frequency = group.Interval;
    if (!deps.queue.Push(std::move(v), st)) return queued;
    ++queued;
  }
  if (!items.empty()) deps.counters.LastUploadTime.store(deps.clock.NowUnix());
  return queued;
}

void CollectLoop(const FuncsAndInterval& group, SchedulerDeps& deps, std::stop_token st) {
  using std::chrono::milliseconds;
  const int64_t interval = group.Interval > 0 ? group.Interval : 60;
  // Spread the groups over their interval.
  if (!deps.clock.Sleep(std::chrono::seconds(RandInt(interval)), st)) return;
  const auto period = std::chrono::seconds(interval);
  auto next = deps.clock.Now() + period;  // the next tick of the grid
  while (!st.stop_requested()) {
    auto now = deps.clock.Now();
    if (now < next) {
      // Rounded up, because the pass follows the sleep without another look at the clock.
      if (!deps.clock.Sleep(std::chrono::ceil<milliseconds>(next - now), st)) return;
      next += period;
    } else {
      // One or more ticks fell due during the last pass: run once now, drop the others.
      auto behind = (now - next) / period + 1;
      // With a 10 s period, next at 100 and now at 125, behind is 2 + 1 = 3: one pass runs now and
      // next becomes 130, still on the grid.
      next += behind * period;
    }
    if (st.stop_requested()) return;
    RunPass(group, deps.clock.Now(), deps, st);
  }
}

}  // namespace agent::collect
