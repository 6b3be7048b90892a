// Coroutines on the event loop.
//
// Task<T>: a lazily started coroutine that produces a T. A Task runs when it is awaited
// (`T v = co_await SomeTask();`) or when a Scope spawns it; it then runs on the loop's thread up to
// its first suspension, and continues whenever what it awaits completes.
//
// Scope: the tasks of one component and their pauses. Stop() ends every pause of the scope at
// once (the pause answers false), so tasks written as
//
//   while (co_await scope.SleepSeconds(1)) { ... }
//
// wind down promptly; Active() tells how many are still running. A Scope must outlive its tasks:
// stop it, let the loop run until Active() is 0, then destroy it.
//
// AwaitCallback: awaits an operation that reports through a callback (a remote call, a pool job).
//
// Three rules for code in coroutines, all for the same compiler fault (g++ 12 destroys some
// temporaries of a co_await expression twice): never co_await inside a loop or if condition or
// another compound expression, write `auto x = co_await ...;` as its own statement; never write a
// lambda expression inside a co_await expression, bind it to a named variable first (likewise
// the awaiter of AwaitCallback); never let a ?: produce an object inside a co_await expression.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/event_loop.h"

namespace agent {

template <class T = void>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    std::coroutine_handle<> next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const { return static_cast<bool>(h_); }

  bool await_ready() const noexcept { return !h_ || h_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

 private:
  Handle h_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A self-destroying coroutine that runs a task to its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace detail

// Where an exception that escapes a spawned task is reported (the task then ends). The default
// writes the text to standard error. Set once at start-up.
void SetTaskErrorReporter(void (*report)(const char* what));
void ReportTaskError(const char* what);

// A task that completes at once with `v` (for plain functions where a Task is expected).
template <class T>
Task<T> Ready(T v) {
  co_return v;
}

class Scope;

// The awaitable of Scope::Sleep / SleepSeconds: true when the pause has elapsed, false when the
// scope stopped (at once when it already had).
class Pause {
 public:
  Pause(Scope& scope, std::chrono::nanoseconds d, bool grid) : scope_(scope), d_(d), grid_(grid) {}
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
  ~Pause();

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h);
  bool await_resume() const noexcept { return elapsed_; }

 private:
  friend class Scope;
  // Resumes the waiting task with `elapsed`; from the loop.
  void Finish(bool elapsed);

  Scope& scope_;
  std::chrono::nanoseconds d_;
  bool grid_;
  bool elapsed_ = false;
  bool waiting_ = false;
  EventLoop::TimerId timer_ = 0;
  std::coroutine_handle<> handle_;
};

class Scope {
 public:
  explicit Scope(EventLoop& loop) : loop_(loop) {}
  // Cancels the pauses still pending (their tasks are not resumed any more).
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  EventLoop& loop() const { return loop_; }
  Env& env() const { return loop_.env(); }

  // Starts `task` now (it runs until its first suspension before Spawn returns) and keeps count
  // of it until it ends; then `on_done` runs.
  void Spawn(Task<void> task, std::function<void()> on_done = {});
  // An exact pause of `d` (0 or less: resumes on the next pass of the loop).
  Pause Sleep(std::chrono::nanoseconds d) { return Pause(*this, d, false); }
  // A pause to the first grid second at least `seconds` from now.
  Pause SleepSeconds(int64_t seconds) { return Pause(*this, std::chrono::seconds(seconds), true); }

  // Every pending pause ends with false (resumed from the loop), and so does every later one.
  void Stop();
  bool stopping() const { return stopping_; }
  // Tasks spawned here that have not ended.
  size_t Active() const { return active_; }

 private:
  friend class Pause;
  detail::Detached Run(Task<void> task, std::function<void()> on_done);

  EventLoop& loop_;
  bool stopping_ = false;
  size_t active_ = 0;
  std::set<Pause*> pauses_;
};

// Awaits an operation that reports once through a callback:
//
//   auto call = AwaitCallback<Result<int>>([&](auto done) { op.Start(done); });
//   Result<int> r = co_await call;
//
// `start` receives `done`, a copyable std::function<void(T)> to be called exactly once, from the
// loop's thread, either during `start` or later. Calls after the first are ignored.
template <class T>
class CallbackAwaiter {
 public:
  using Done = std::function<void(T)>;
  explicit CallbackAwaiter(std::function<void(Done)> start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    handle_ = h;
    auto state = state_;
    start_([state](T v) {
      if (state->result) return;
      state->result.emplace(std::move(v));
      if (state->suspended) state->handle.resume();
    });
    if (state_->result) return false;  // completed during start: do not suspend
    state_->handle = h;
    state_->suspended = true;
    return true;
  }
  T await_resume() { return std::move(*state_->result); }

 private:
  struct State {
    std::optional<T> result;
    bool suspended = false;
    std::coroutine_handle<> handle;
  };
  std::function<void(Done)> start_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::coroutine_handle<> handle_;
};

template <class T>
CallbackAwaiter<T> AwaitCallback(std::function<void(std::function<void(T)>)> start) {
  return CallbackAwaiter<T>(std::move(start));
}

}  // namespace agent
