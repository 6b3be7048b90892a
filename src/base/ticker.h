// Periodic ticks and interruptible pauses for long-running loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace agent {

// Ticks every `period` on a fixed grid starting at construction; the first tick comes one period
// after construction. A tick that falls due while the owner is busy stays pending (at most one):
// the next Wait returns it at once, and the further ticks that fell due in the meantime are
// dropped, so a slow pass never causes a burst of catch-up passes. For one owner thread: Wait is
// not meant to be called concurrently.
class Ticker {
 public:
  // A period below 1 ms is taken as 1 ms.
  explicit Ticker(std::chrono::milliseconds period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; false when `st` is or becomes stopped first.
  bool Wait(std::stop_token st);
  // Wall-clock time at which the tick last returned by Wait fell due (construction time before
  // the first tick).
  std::chrono::system_clock::time_point TickTime() const;
  std::chrono::milliseconds Period() const { return period_; }

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::chrono::system_clock::time_point tick_time_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// Pauses for `d`; returns false as soon as `st` is stopped (at once when it already is), true when
// the full pause has elapsed.
bool SleepFor(std::chrono::milliseconds d, std::stop_token st);

}  // namespace agent
