// Running tasks to their end on an event loop, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/event_loop.h"
#include "base/task.h"

namespace agent::testing {

// A task started on `loop` whose result can be looked at once it is in. Should the task not end
// before the handle goes, its scope is left alive, so that nothing it touches disappears under it.
template <class T>
class Started {
 public:
  Started(EventLoop& loop, Task<T> task)
      : scope_(std::make_unique<Scope>(loop)), out_(std::make_shared<std::optional<T>>()) {
    scope_->Spawn(Keep(std::move(task), out_));
  }
  ~Started() {
    if (scope_->Active() > 0) (void)scope_.release();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool done() const { return out_->has_value(); }
  T& value() { return **out_; }

 private:
  static Task<void> Keep(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    T v = co_await task;
    out->emplace(std::move(v));
  }
  std::unique_ptr<Scope> scope_;
  std::shared_ptr<std::optional<T>> out_;
};

// Same for Task<void>: done() once it has ended.
class StartedVoid {
 public:
  StartedVoid(EventLoop& loop, Task<void> task)
      : scope_(std::make_unique<Scope>(loop)), done_(std::make_shared<bool>(false)) {
    scope_->Spawn(Keep(std::move(task), done_));
  }
  ~StartedVoid() {
    if (scope_->Active() > 0) (void)scope_.release();
  }
  StartedVoid(const StartedVoid&) = delete;
  StartedVoid& operator=(const StartedVoid&) = delete;

  bool done() const { return *done_; }

 private:
  static Task<void> Keep(Task<void> task, std::shared_ptr<bool> done) {
    co_await task;
    *done = true;
  }
  std::unique_ptr<Scope> scope_;
  std::shared_ptr<bool> done_;
};

// Runs `task` on `loop` until it ends (at most `limit`); nullopt when it did not.
template <class T>
std::optional<T> RunTask(EventLoop& loop, Task<T> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Started<T> started(loop, std::move(task));
  if (!loop.RunUntil([&] { return started.done(); }, limit)) return std::nullopt;
  return std::move(started.value());
}

// Same for Task<void>: whether it ended.
inline bool RunTask(EventLoop& loop, Task<void> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  StartedVoid started(loop, std::move(task));
  return loop.RunUntil([&] { return started.done(); }, limit);
}

// Runs `task` on `loop` to its end and returns its result; a task that does not end within
// `limit` fails the test.
template <class T>
T AwaitOn(EventLoop& loop, Task<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::optional<T> out = RunTask(loop, std::move(task), limit);
  if (!out) ADD_FAILURE() << "the task did not complete in time";
  return std::move(out).value();
}

// The same for a task without a result.
inline void AwaitOn(EventLoop& loop, Task<void> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (!RunTask(loop, std::move(task), limit)) ADD_FAILURE() << "the task did not complete in time";
}

// The same on a loop of its own (real time).
template <class T>
T AwaitTask(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  EventLoop loop;
  return AwaitOn(loop, std::move(task), limit);
}

}  // namespace agent::testing
