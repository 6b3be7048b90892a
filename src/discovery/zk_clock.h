#pragma once

// The ZooKeeper client times its pings and its receive time-out with clock_gettime on
// CLOCK_MONOTONIC_RAW. Executables that link this module wrap clock_gettime
// (-Wl,--wrap=clock_gettime) so that the client reads the loop's clock (CLOCK_MONOTONIC) instead,
// and so that, while ZkConn drives it on the loop's whole-second grid, it reads the instant that
// drive stands for. Its idle deadlines then fall on the grid and ride the wake that the other
// once-a-second work makes, instead of waking the loop once more every second.
// Every other clock, and every other thread, reads the real clocks.

#include <time.h>

#include <optional>

#include "base/env.h"

namespace agent::zk {

// While alive on the calling thread, CLOCK_MONOTONIC_RAW reads as `at` (a point of the loop's
// monotonic clock); what was shown before comes back when it ends.
class ClientClockAt {
 public:
  explicit ClientClockAt(MonoTime at);
  ~ClientClockAt();
  ClientClockAt(const ClientClockAt&) = delete;
  ClientClockAt& operator=(const ClientClockAt&) = delete;

 private:
  bool had_ = false;
  timespec before_{};
};

// Whether the client's clock reads go through the wrap (they do not when the executable was linked
// without it, or with the client as a shared library: nothing here has any effect then).
bool ClientClockWrapped();

}  // namespace agent::zk
