/*
 * Runs spawned tasks and their pauses on the event loop. Spawn starts a detached coroutine that
 * awaits the task; a pause enters itself in its scope's set and arms a timer, whose callback
 * removes it and resumes the task.
 */
#include "base/task.h"

#include <cstdio>

namespace agent {

namespace {

void DefaultReport(const char* what) {
  std::fprintf(stderr, "task ended by an exception: %s\n", what);
}

void (*g_report)(const char*) = &DefaultReport;

}  // namespace

void SetTaskErrorReporter(void (*report)(const char* what)) {
  g_report = report ? report : &DefaultReport;
}

void ReportTaskError(const char* what) { g_report(what); }

// ---------------------------------------------------------------------------
// Pause

Pause::~Pause() {
  if (waiting_) {
    // Destroyed while pending (the task's frame went away): forget the timer.
    scope_.loop_.Cancel(timer_);
    scope_.pauses_.erase(this);
  }
}

bool Pause::await_ready() const noexcept { return false; }

void Pause::await_suspend(std::coroutine_handle<> h) {
  handle_ = h;
  waiting_ = true;
  scope_.pauses_.insert(this);
  EventLoop& loop = scope_.loop_;
  // Even here the resume comes from a timer, so a task that keeps pausing returns to the loop
  // instead of recursing.
  if (scope_.stopping_) {
    timer_ = loop.After(std::chrono::nanoseconds(0), [this] { Finish(false); });
  } else if (grid_) {
    timer_ = loop.AfterSeconds(std::chrono::duration_cast<std::chrono::seconds>(d_).count(),
                               [this] { Finish(true); });
  } else {
    timer_ = loop.After(d_, [this] { Finish(true); });
  }
}

void Pause::Finish(bool elapsed) {
  if (!waiting_) return;
  waiting_ = false;
  elapsed_ = elapsed;
  scope_.pauses_.erase(this);
  handle_.resume();  // may destroy this object: nothing after
}

// ---------------------------------------------------------------------------
// Scope

Scope::~Scope() {
  for (Pause* p : pauses_) {
    loop_.Cancel(p->timer_);
    // Keeps the pause's destructor from touching this scope after it is gone.
    p->waiting_ = false;
  }
  pauses_.clear();
}

detail::Detached Scope::Run(Task<void> task, std::function<void()> on_done) {
  try {
    co_await task;
  } catch (const std::exception& e) {
    ReportTaskError(e.what());
  } catch (...) {
    ReportTaskError("unknown exception");
  }
  // Lowered before the callback, which therefore sees a count without this task.
  --active_;
  if (on_done) on_done();
}

void Scope::Spawn(Task<void> task, std::function<void()> on_done) {
  // Counted first, because the task may end before Run returns.
  ++active_;
  Run(std::move(task), std::move(on_done));
}

void Scope::Stop() {
  if (stopping_) return;
  stopping_ = true;
  for (Pause* p : pauses_) {
    loop_.Cancel(p->timer_);
    // Deferred because Finish erases from `pauses_`, which would break this iteration.
    p->timer_ = loop_.After(std::chrono::nanoseconds(0), [p] { p->Finish(false); });
  }
}

}  // namespace agent
