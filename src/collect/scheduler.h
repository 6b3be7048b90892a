// The loop of one collector group and the pass it runs on every tick.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/clock.h"
#include "collect/groups.h"
#include "config/config.h"
#include "metrics/builtin_counters.h"
#include "pipeline/receive_queue.h"

namespace agent::collect {

// What a group loop works with.
struct SchedulerDeps {
  ConfigHolder& config;  // "ip" is read on every pass
  ReceiveQueue& queue;   // every stamped value is put here (waiting while it is full)
  BuiltInCounters& counters;
  Clock& clock;  // tick times, latencies, pauses
};

// One pass at tick time `T`: calls the group's collectors in order (a missing list is logged at
// error level, an empty one at info level), adds the number of values to BuiltInProcesNum,
// stores the latency, stamps every value with the current "ip", T (Unix seconds) and the group
// interval, and puts the values into the queue in order; then sets LastUploadTime when there
// were values. Returns the number of values queued (fewer only when `st` stopped a wait).
size_t RunPass(const FuncsAndInterval& group, std::chrono::system_clock::time_point T,
               SchedulerDeps& deps, std::stop_token st);

// The group loop: waits a random 0..interval-1 seconds, then runs a pass on every tick of the
// group interval. A tick that falls due during a long pass is delivered at once after it; any
// further ones are dropped. Returns when `st` is stopped.
void CollectLoop(const FuncsAndInterval& group, SchedulerDeps& deps, std::stop_token st);

}  // namespace agent::collect
