// The pass a collector group runs on every tick, and the group's timer entry.
#pragma once

#include <cstddef>
#include <memory>

#include "base/event_loop.h"
#include "base/task.h"
#include "collectors/schedule/groups.h"
#include "config/config.h"
#include "metrics/builtin_counters.h"
#include "pipeline/receive_queue.h"

namespace agent::collect {

// What a group works with.
struct SchedulerDeps {
  ConfigHolder& config;  // "ip" is read on every pass
  ReceiveQueue& queue;   // every stamped value is put here (waiting while it is full)
  BuiltInCounters& counters;
  Env& env;  // tick times, latencies
};

// One pass at tick time `T`: calls the group's collectors in order (a missing list is logged at
// error level, an empty one at info level), adds the number of values to BuiltInProcessNum,
// stores the latency, stamps every value with the current "ip", T (Unix seconds) and the group
// interval, and puts the values into the queue in order, waiting while it is full; then sets
// LastUploadTime when there were values. Returns the number of values queued (0 when the queue
// closed meanwhile: the values still waiting then went to the one who closed it).
Task<size_t> RunPass(const FuncsAndInterval& group, WallTime T, SchedulerDeps& deps);

// One group on the loop: its first tick comes a random 0..interval-1 seconds plus one interval
// after Start, then one every interval on the whole-second grid. A tick that comes while the last
// pass still runs waits for it (at most one); further ones are dropped.
class GroupLoop {
 public:
  GroupLoop(EventLoop& loop, Scope& scope, const FuncsAndInterval& group, SchedulerDeps& deps);
  ~GroupLoop();
  GroupLoop(const GroupLoop&) = delete;
  GroupLoop& operator=(const GroupLoop&) = delete;

  void Start();
  void Stop();
  // Passes run so far (started).
  size_t Passes() const { return passes_; }

 private:
  void Tick();
  Task<void> RunPasses();

  EventLoop& loop_;
  Scope& scope_;
  const FuncsAndInterval& group_;
  SchedulerDeps& deps_;
  EventLoop::TimerId timer_ = 0;
  bool running_ = false;
  bool pending_ = false;
  size_t passes_ = 0;
};

}  // namespace agent::collect
