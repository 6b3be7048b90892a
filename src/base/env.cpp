/*
 * Puts time, random numbers and file access behind one replaceable object. The base class forwards
 * file calls to free functions and derives Unix seconds from the virtual Now. SimEnv keeps wall
 * and monotonic time under one mutex: Advance moves both, SetNow the wall time alone.
 */
#include "base/env.h"

#include "base/file.h"
#include "base/rand.h"

namespace agent {

int64_t Env::NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

// The qualifier selects the free function; without it the method would call itself.
Result<std::string> Env::ReadFile(const std::string& path) { return agent::ReadFile(path); }
Status Env::AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  return agent::AppendFile(path, data, mode);
}
Result<std::vector<std::string>> Env::ListDir(const std::string& path) {
  return agent::ListDir(path);
}
Status Env::MkdirAll(const std::string& path, mode_t mode) { return agent::MkdirAll(path, mode); }
Status Env::Remove(const std::string& path) { return RemoveFile(path); }
bool Env::IsDir(const std::string& path) { return agent::IsDir(path); }

namespace {

class RealEnvImpl final : public Env {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  int64_t RandInt(int64_t n) override { return agent::RandInt(n); }
};

}  // namespace

Env& RealEnv() {
  static RealEnvImpl* env = new RealEnvImpl;  // never destroyed: used until the process ends
  return *env;
}

SimEnv::SimEnv(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

WallTime SimEnv::Now() {
  std::lock_guard lk(mu_);
  return wall_;
}

MonoTime SimEnv::Mono() {
  std::lock_guard lk(mu_);
  return mono_;
}

int64_t SimEnv::RandInt(int64_t n) {
  std::function<int64_t(int64_t)> draw;
  {
    std::lock_guard lk(mu_);
    // Copied so the draw runs unlocked and may itself call Now or SetRand.
    draw = draw_;
  }
  // A custom draw therefore sees only positive bounds.
  if (n <= 0) return 0;
  return draw ? draw(n) : agent::RandInt(n);
}

void SimEnv::Advance(std::chrono::nanoseconds d) {
  // Ignoring negative steps keeps the monotonic time from going back.
  if (d.count() <= 0) return;
  std::lock_guard lk(mu_);
  // The cast drops what the wall clock cannot hold: with microsecond ticks, 1500 ns adds 1 us here
  // but all 1500 ns to mono_.
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
}

void SimEnv::SetNow(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

void SimEnv::SetNowUnix(int64_t seconds) { SetNow(WallTime(std::chrono::seconds(seconds))); }

void SimEnv::SetRand(std::function<int64_t(int64_t)> draw) {
  std::lock_guard lk(mu_);
  draw_ = std::move(draw);
}

}  // namespace agent
