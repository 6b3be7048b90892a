/*
 * Supplies system time and a hand-driven substitute for it. The real clock keeps no state and
 * passes its pauses to SleepFor; the fake one guards its time, recorded pauses and hook with one
 * mutex.
 */
#include "base/clock.h"

#include "base/ticker.h"

namespace agent {

namespace {

class RealClockImpl final : public Clock {
 public:
  int64_t NowUnix() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(std::chrono::milliseconds d, std::stop_token st) override { return SleepFor(d, st); }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

int64_t FakeClock::NowUnix() {
  std::lock_guard lk(mu_);
  return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::Sleep(std::chrono::milliseconds d, std::stop_token st) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
    // The pause is already recorded, but a stopped token leaves the time unmoved and the hook
    // uncalled.
    if (st.stop_requested()) return false;
    // A zero or negative pause is recorded without turning the time back.
    if (d.count() > 0) now_ += d;
    // Copied so it can run after the lock is released; a hook calling Now or Advance would
    // otherwise deadlock on mu_.
    hook = hook_;
  }
  if (hook) hook(d);
  // Checked again because the hook may have requested the stop.
  return !st.stop_requested();
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

void FakeClock::SetUnix(int64_t seconds) {
  Set(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

std::vector<std::chrono::milliseconds> FakeClock::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

void FakeClock::OnSleep(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

}  // namespace agent
