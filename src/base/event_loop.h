// EventLoop: one thread's epoll loop that owns time, descriptors, signals and child processes.
//
// Every periodic job of the agent is a timer entry here. Periodic timers and whole-second pauses
// fall on one grid of whole seconds of the monotonic clock, so a single wake serves every entry
// due at that second. A periodic timer never piles up ticks: when the loop was busy past several
// ticks, one tick runs and the missed ones are dropped.
//
// Threading: everything except Post, Stop and stopping() must be called on the loop's thread (the
// thread that runs it). Callbacks run on that thread, one at a time. Objects that only the loop
// touches call AssertOnLoop() at their entry points instead of taking locks.
//
// Simulated time: on a SimEnv the loop never waits for timers in real time. RunFor(d) moves the
// environment's clocks from one due timer to the next and runs each in order, polling descriptors
// (without waiting) in between, so tests drive hours of timers in microseconds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/result.h"

namespace agent {

class EventLoop {
 public:
  using Fn = std::function<void()>;
  // 0 never names a timer.
  using TimerId = uint64_t;

  // `env` gives the clocks (and must outlive the loop). Creating the loop's descriptors cannot
  // fail short of descriptor exhaustion; ok() tells.
  explicit EventLoop(Env& env = RealEnv());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return epoll_.valid(); }
  Env& env() const { return env_; }
  // The grid second at or after `t`.
  static MonoTime CeilSecond(MonoTime t);

  // --- Timers -----------------------------------------------------------------------------
  // One-shot, `d` from now (exactly; d <= 0 runs at the next pass).
  TimerId After(std::chrono::nanoseconds d, Fn fn);
  // One-shot at `deadline` (in the past: the next pass). A deadline on the grid shares its wake.
  TimerId At(MonoTime deadline, Fn fn);
  // One-shot at the first grid second at least `seconds` from now (0 or less: the next pass).
  TimerId AfterSeconds(int64_t seconds, Fn fn);
  // Periodic on the grid: the first tick at the first grid second at least `first_seconds` from
  // now, then every `period_seconds` (1 when less). When the loop was busy past a tick, that tick
  // runs at once afterwards and any further missed ones are dropped. The entry lives until
  // cancelled.
  TimerId Every(int64_t period_seconds, int64_t first_seconds, Fn fn);
  // Removes a timer; false when it is not pending (already run, cancelled or unknown). A timer
  // may cancel itself from its callback.
  bool Cancel(TimerId id);
  bool Pending(TimerId id) const { return timers_.count(id) != 0; }
  // Timer entries pending.
  size_t TimerCount() const { return timers_.size(); }
  // Monotonic time of the next timer, or nullopt-like MonoTime::max() when there is none.
  MonoTime NextDeadline();

  // --- Descriptors ------------------------------------------------------------------------
  // Calls `fn(revents)` whenever `fd` is ready for `events` (EPOLLIN, EPOLLOUT, ...; level
  // triggered). One handler per descriptor; the caller keeps owning the descriptor and must
  // Unwatch it before closing it.
  Status Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  Status Modify(int fd, uint32_t events);
  void Unwatch(int fd);

  // --- Signals ----------------------------------------------------------------------------
  // Blocks `signals` in the calling thread (threads created later inherit the mask, so call this
  // before starting any) and delivers them to `fn(signo)` on the loop. One call per loop.
  Status HandleSignals(const std::vector<int>& signals, std::function<void(int)> fn);

  // --- Child processes --------------------------------------------------------------------
  // Calls `fn(wait_status)` once the child `pid` has ended, after reaping it. Through a pidfd
  // where the kernel has them, otherwise by a check every 100 ms.
  Status WatchChild(pid_t pid, std::function<void(int)> fn);

  // --- Running ----------------------------------------------------------------------------
  // Queues `fn` to run on the loop, after what is already queued. Thread-safe.
  void Post(Fn fn);
  // Runs until Stop().
  void Run();
  // One pass: waits at most `max_wait` of real time for something to do (on simulated time: for
  // descriptor events only), then runs everything ready and every timer due. Returns the number
  // of callbacks run.
  int RunOnce(std::chrono::milliseconds max_wait);
  // Real time: runs for `d`. Simulated time: runs every timer due within `d`, moving the clocks
  // to each deadline in turn and finally to now + d.
  void RunFor(std::chrono::nanoseconds d);
  // Runs until `pred` holds or `limit` (real time; on simulated time: simulated) has passed.
  // Returns pred().
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // Makes Run return after the current pass. Thread-safe.
  void Stop();
  bool stopping() const;
  // Clears a Stop so that Run may be called again.
  void ResetStop();

  // Work in flight on other threads that will Post its result: on simulated time the clocks do
  // not move while a hold is outstanding (for at most 5 s of real time per step). Thread-safe.
  void Hold();
  void Release();

  // --- Ownership ---------------------------------------------------------------------------
  // Aborts, naming the caller, when the calling thread is not the loop's: the thread running the
  // loop (in Run, RunOnce, RunFor or RunUntil) while it runs; otherwise the thread that built it.
  // So a test may drive the loop from its own thread, or run it on a helper thread and tear
  // down after joining it, while a pool job that touches loop-only state is caught. Active in
  // debug builds and the AddressSanitizer build (AGENT_LOOP_CHECKS); no code in release.
#if !defined(NDEBUG) || defined(AGENT_LOOP_CHECKS)
  void AssertOnLoop(const char* who = "") const { CheckOwner(who); }
#else
  void AssertOnLoop(const char* = "") const {}
#endif
  // Whether the calling thread is the loop's (as above), in every build.
  bool OnLoopThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // Times the loop returned from waiting (for tests and statistics).
  uint64_t Wakes() const { return wakes_; }

  // --- Lag --------------------------------------------------------------------------------
  // How late timers run: the longest delay between a timer's due time and the start of its
  // callback within the latest window (the window running now and the full one before it, so
  // at least the last `window` of time). A loop held up by a long callback shows here. The
  // window is 60 s unless set.
  void SetLagWindow(std::chrono::nanoseconds window);
  std::chrono::nanoseconds Lag();

 private:
  struct Timer {
    MonoTime deadline;
    int64_t period_s = 0;  // 0: one-shot
    Fn fn;
  };
  struct HeapItem {
    MonoTime deadline;
    uint64_t seq;
    TimerId id;
    bool operator>(const HeapItem& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };
  struct Handler {
    std::function<void(uint32_t)> fn;
  };

  TimerId AddTimer(MonoTime deadline, int64_t period_s, Fn fn);
  void PushHeap(TimerId id, MonoTime deadline);
  // Runs the timers due at `now`; returns how many ran.
  int RunDueTimers(MonoTime now);
  int RunPosted();
  // Waits up to `timeout_ms` (-1: forever) and dispatches descriptor events.
  int Poll(int timeout_ms);
  void ArmTimerFd();
  // Simulated time: runs everything ready now, waiting for outstanding holds.
  void Settle();
  // Moves the lag windows up to `now`.
  void RollLag(MonoTime now);
  // Makes the calling thread the loop's for the length of a run, then hands the loop back to the
  // thread that had it before.
  class RunScope {
   public:
    explicit RunScope(EventLoop& loop)
        : loop_(loop),
          previous_(loop.owner_.exchange(std::this_thread::get_id(), std::memory_order_relaxed)) {}
    ~RunScope() { loop_.owner_.store(previous_, std::memory_order_relaxed); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

   private:
    EventLoop& loop_;
    std::thread::id previous_;
  };
  void CheckOwner(const char* who) const;

  Env& env_;
  UniqueFd epoll_;
  UniqueFd timer_fd_;
  UniqueFd wake_fd_;
  UniqueFd signal_fd_;
  std::function<void(int)> on_signal_;

  std::unordered_map<TimerId, Timer> timers_;
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<HeapItem>> heap_;
  TimerId next_id_ = 1;
  uint64_t seq_ = 0;
  MonoTime armed_ = MonoTime::max();

  std::unordered_map<int, std::shared_ptr<Handler>> handlers_;

  // Post and Stop come from any thread (pool workers, the logger's callers, signal handlers'
  // stand-ins in tests); the loop drains the queue.
  mutable std::mutex post_mu_;
  std::vector<Fn> posted_;
  bool stop_ = false;  // guarded by post_mu_

  // Pool threads take and drop holds while the loop reads them.
  std::atomic<int> holds_{0};
  // The loop's thread; written by the thread that runs the loop, read by AssertOnLoop on any
  // thread (a wrong caller must see a consistent value to be caught). Not running: the builder.
  std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
  uint64_t wakes_ = 0;

  MonoTime::duration lag_window_ = std::chrono::seconds(60);
  MonoTime lag_start_{};  // start of the window running now; zero before the first reading
  MonoTime::duration lag_current_{0};
  MonoTime::duration lag_previous_{0};
};

// The tie of a loop-only object that is built without a loop (samplers, tables) to the loop that
// owns it: once bound, AssertOnLoop checks the caller runs on that loop's thread; unbound (a
// test driving the object directly) it checks nothing.
class LoopBound {
 public:
  void Bind(const EventLoop& loop) { loop_ = &loop; }
  void AssertOnLoop(const char* who) const {
    if (loop_) loop_->AssertOnLoop(who);
  }

 private:
  const EventLoop* loop_ = nullptr;
};

}  // namespace agent
