// Time source. Components that depend on time take a Clock& so tests can drive them with a
// FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace agent {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current time in whole Unix seconds.
  virtual int64_t NowUnix() = 0;
  // Current wall-clock time.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Pauses for `d`; returns false (possibly early) when `st` is or becomes stopped.
  virtual bool Sleep(std::chrono::milliseconds d, std::stop_token st) = 0;
};

// The process-wide real clock (system time, interruptible sleeps). Thread-safe.
Clock& RealClock();

// Manually driven time for tests. Sleep advances the fake time by the requested pause and
// returns at once (false when the token is stopped); every requested pause is recorded.
// Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at `start`; the default is 2021-01-01 00:00:00 UTC.
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1609459200)));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t NowUnix() override;
  std::chrono::system_clock::time_point Now() override;
  bool Sleep(std::chrono::milliseconds d, std::stop_token st) override;

  void Advance(std::chrono::milliseconds d);
  void Set(std::chrono::system_clock::time_point t);
  void SetUnix(int64_t seconds);
  // The pauses requested through Sleep so far, in order (also those refused by a stop).
  std::vector<std::chrono::milliseconds> Sleeps() const;
  // Called (outside the clock's lock) after every Sleep has advanced the time; lets a test stop
  // a loop after a number of pauses.
  void OnSleep(std::function<void(std::chrono::milliseconds)> hook);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> hook_;
};

}  // namespace agent
