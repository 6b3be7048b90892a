// Test helpers for the host collectors and the scheduler: a captured agent log, a temporary
// host tree filled from fixtures, and a clock whose pauses tests can count and bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "log/log.h"
#include "support/process.h"
#include "sys/host_paths.h"

namespace agent::testing {

// Sends the agent log to a fresh directory for the life of the object.
class LogCapture {
 public:
  LogCapture() : dir_(MakeTempDir("log")) { log::InitLogger(dir_, "t_", ".log", 50, "DEBUG"); }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Text() const {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) all += ReadAll(e.path());
    return all;
  }
  int Count(std::string_view needle) const {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  // Lines at the level ("WARN", "ERROR", ...) that contain `needle`.
  int CountAt(std::string_view level, std::string_view needle) const {
    std::string tag(1, '[');
    tag.append(level);
    tag += ']';
    std::string t = Text();
    int n = 0;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string::npos) nl = t.size();
      std::string_view line(t.data() + pos, nl - pos);
      if (line.find(tag) != std::string_view::npos && line.find(needle) != std::string_view::npos)
        ++n;
      pos = nl + 1;
    }
    return n;
  }

 private:
  std::string dir_;
};

// A temporary host root with proc/ and sys/ below it.
class HostTree {
 public:
  HostTree() : root_(MakeTempDir("host")) {}
  ~HostTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Copies the fixture directory (relative to tests/fixtures) over the tree.
  void Load(const std::string& fixture) {
    std::filesystem::copy(std::string(FIXTURE_DIR) + "/" + fixture, root_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  // Writes one file, relative to the root ("proc/stat").
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    WriteAll(p.string(), text);
  }
  void Remove(const std::string& rel) {
    std::filesystem::remove(std::filesystem::path(root_) / rel);
  }
  sys::HostPaths Paths() const { return sys::HostPaths{root_ + "/proc", root_ + "/sys", ""}; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Manual time. Sleep advances the time by the pause and returns at once, except that every
// thread gets only `budget` pauses: its next one blocks until the stop token fires. So loops run
// a known number of passes and then wait to be stopped.
class StepClock : public Clock {
 public:
  explicit StepClock(int budget = 1 << 30,
                     std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1609459200)))
      : budget_(budget), now_(start) {}

  int64_t NowUnix() override {
    return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool Sleep(std::chrono::milliseconds d, std::stop_token st) override {
    std::unique_lock lk(mu_);
    if (st.stop_requested()) return false;
    int& used = used_[std::this_thread::get_id()];
    if (used >= budget_) {
      blocked_++;
      cv_.notify_all();
      cv_.wait(lk, st, [] { return false; });
      return false;
    }
    ++used;
    sleeps_.push_back(d);
    now_ += d;
    cv_.notify_all();
    return true;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Waits (real time, at most `limit`) until `n` threads have used up their budget.
  bool WaitBlocked(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return blocked_ >= n; });
  }

 private:
  const int budget_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::system_clock::time_point now_;
  std::map<std::thread::id, int> used_;
  std::vector<std::chrono::milliseconds> sleeps_;
  int blocked_ = 0;
};

}  // namespace agent::testing
