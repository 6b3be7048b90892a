#include "discovery/zk_clock.h"

#include <sys/time.h>

#include <chrono>

extern "C" {
int __real_clock_gettime(clockid_t clock, struct timespec* ts);
int __wrap_clock_gettime(clockid_t clock, struct timespec* ts);
// The client's own clock read (exported by its static library only).
void get_system_time(struct timeval* tv) __attribute__((weak));
}

namespace agent::zk {
namespace {

// The instant the client is shown, while a ClientClockAt is alive on this thread.
thread_local bool shown_set = false;
thread_local timespec shown{};

timespec ToTimespec(MonoTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

}  // namespace

ClientClockAt::ClientClockAt(MonoTime at) : had_(shown_set), before_(shown) {
  shown = ToTimespec(at);
  shown_set = true;
}

ClientClockAt::~ClientClockAt() {
  shown = before_;
  shown_set = had_;
}

bool ClientClockWrapped() {
  // The client's own read, shown a point no real clock shows, reads it back through the wrap.
  if (get_system_time == nullptr) return false;
  timeval tv{};
  {
    ClientClockAt at(MonoTime{std::chrono::seconds(7)});
    get_system_time(&tv);
  }
  return tv.tv_sec == 7 && tv.tv_usec == 0;
}

}  // namespace agent::zk

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_MONOTONIC_RAW) return __real_clock_gettime(clock, ts);
  if (agent::zk::shown_set && ts != nullptr) {
    *ts = agent::zk::shown;
    return 0;
  }
  // The loop's clock: the one its timers, and so the instants shown above, are on.
  return __real_clock_gettime(CLOCK_MONOTONIC, ts);
}
