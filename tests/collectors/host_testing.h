// Test helpers for the host collectors and the scheduler: a captured agent log, a temporary
// host tree filled from fixtures, and manual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/task.h"
#include "log/log.h"
#include "support/loop_testing.h"
#include "support/process.h"
#include "sys/host_paths.h"

namespace agent::testing {

// Sends the agent log to a fresh directory for the life of the object.
class LogCapture {
 public:
  LogCapture() : dir_(MakeTempDir("log")) {
    (void)log::InitLogger(dir_, "t_", ".log", 50, "DEBUG");
  }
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

// Manual time for the collectors: both clocks stand still until advanced.
using StepClock = SimEnv;

}  // namespace agent::testing
