// For the benchmarks that drive the agent's tasks: running one task on a loop to its end, and a
// log that keeps quiet but for errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/event_loop.h"
#include "base/task.h"
#include "log/log.h"

namespace agent::bench {

template <class T>
Task<void> KeepResult(Task<T> task, std::optional<T>& out) {
  T v = co_await task;
  out.emplace(std::move(v));
}

// Runs `task` on `loop` to its end (30 s at the most) and returns its result.
template <class T>
T Await(EventLoop& loop, Task<T> task) {
  std::optional<T> out;
  Scope scope(loop);
  scope.Spawn(KeepResult(std::move(task), out));
  loop.RunUntil([&] { return out.has_value(); }, std::chrono::seconds(30));
  return std::move(*out);
}

// Logs errors only, into `dir`; the first call of the process sets the log up.
inline void QuietLog(const std::string& dir) {
  static bool done = [&] {
    (void)log::InitLogger(dir, "b_", ".log", 50, "ERROR");
    return true;
  }();
  (void)done;
}

}  // namespace agent::bench
