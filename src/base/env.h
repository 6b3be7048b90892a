// Env: the process's view of time, randomness and files, behind one seam. Components take an
// Env& instead of reading the clocks or the random source themselves, so tests run them on
// simulated time (SimEnv) without sleeping.
//
// Two clocks: wall-clock time (Now, for time stamps and file ages) and a monotonic clock (Mono,
// for timers and deadlines). A real Env reads the system's clocks; a SimEnv moves both only when
// told to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Env {
 public:
  virtual ~Env() = default;

  // Wall-clock time.
  virtual WallTime Now() = 0;
  // Monotonic time: only differences mean something.
  virtual MonoTime Mono() = 0;
  // A uniformly drawn whole number from 0 to n-1; 0 when n <= 0.
  virtual int64_t RandInt(int64_t n) = 0;
  // True for simulated time (the event loop then never waits for timers in real time).
  virtual bool Simulated() const { return false; }

  // Whole Unix seconds of Now().
  int64_t NowUnix();

  // Files. The real implementations are those of base/file.h; errors read
  // "<op> <path>: <reason>".
  virtual Result<std::string> ReadFile(const std::string& path);
  virtual Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0666);
  virtual Result<std::vector<std::string>> ListDir(const std::string& path);
  virtual Status MkdirAll(const std::string& path, mode_t mode = 0777);
  virtual Status Remove(const std::string& path);
  virtual bool IsDir(const std::string& path);
};

// The process-wide real environment. Thread-safe.
Env& RealEnv();

// Simulated time for tests: both clocks stand still until Advance or SetNow moves them. Random
// draws come from the system's source unless a draw function is set. Files are the real ones.
// Thread-safe.
class SimEnv : public Env {
 public:
  // Starts at `start` wall-clock time; the default is 2021-01-01 00:00:00 UTC.
  explicit SimEnv(WallTime start = WallTime(std::chrono::seconds(1609459200)));

  WallTime Now() override;
  MonoTime Mono() override;
  int64_t RandInt(int64_t n) override;
  bool Simulated() const override { return true; }

  // Moves both clocks forward.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock only (a clock jump); the monotonic clock stays.
  void SetNow(WallTime t);
  void SetNowUnix(int64_t seconds);
  // Replaces the random source (n -> a number in [0, n)); empty restores the system's.
  void SetRand(std::function<int64_t(int64_t)> draw);

 private:
  // Tests move the clocks from their thread while pool jobs read them.
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  std::function<int64_t(int64_t)> draw_;
};

}  // namespace agent
