#include "base/ticker.h"

namespace agent {

namespace {

// Wall-clock time of the steady-clock instant `t` (in the past or now).
std::chrono::system_clock::time_point WallTimeOf(std::chrono::steady_clock::time_point t) {
  auto steady_now = std::chrono::steady_clock::now();
  auto wall_now = std::chrono::system_clock::now();
  return wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_now - t);
}

}  // namespace

Ticker::Ticker(std::chrono::milliseconds period)
    : period_(period < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : period),
      next_(std::chrono::steady_clock::now() + period_),
      tick_time_(std::chrono::system_clock::now()) {}

bool Ticker::Wait(std::stop_token st) {
  if (st.stop_requested()) return false;
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    std::unique_lock lk(mu_);
    // Nobody notifies cv_: this only waits for the deadline or the stop request.
    cv_.wait_until(lk, st, next_, [] { return false; });
    if (st.stop_requested()) return false;
    now = std::chrono::steady_clock::now();
  }
  auto due = next_;
  tick_time_ = WallTimeOf(due);
  // Next grid point strictly after now: the ticks missed while the owner was busy are dropped.
  auto missed = (now - due) / period_;
  next_ = due + period_ * (missed + 1);
  return true;
}

std::chrono::system_clock::time_point Ticker::TickTime() const { return tick_time_; }

bool SleepFor(std::chrono::milliseconds d, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (d.count() <= 0) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto deadline = std::chrono::steady_clock::now() + d;
  cv.wait_until(lk, st, deadline, [] { return false; });
  return !st.stop_requested();
}

}  // namespace agent
