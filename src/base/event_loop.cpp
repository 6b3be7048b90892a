/*
 * Runs one thread's descriptors, posted callbacks and timers from a single epoll set. RunOnce is
 * the unit of work: it picks a wait, Poll dispatches ready descriptors, RunPosted drains the
 * queue, and RunDueTimers runs what the clock has reached and re-arms the timerfd. timers_ says
 * which timers exist, while heap_ only orders them and may hold stale entries, so a heap entry
 * counts only when its id and deadline still match the map. Other threads get in through the queue
 * and stop flag under post_mu_, the eventfd that ends a wait, and the hold count that keeps
 * simulated clocks still.
 */
#include "base/event_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace agent {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads errno, so it has to be called straight after the failing call.
Error SysError(const char* what) { return Error{std::string(what) + ": " + ErrnoText(errno)}; }

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  // Fails the way an old kernel would, so WatchChild needs one test for both cases.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

EventLoop::EventLoop(Env& env) : env_(env) {
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  timer_fd_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  wake_fd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // All three descriptors are needed, so losing one drops the epoll descriptor too, and ok()
  // reports the failure.
  if (!epoll_.valid() || !timer_fd_.valid() || !wake_fd_.valid()) {
    epoll_.Reset();
    return;
  }
  // These two get no entry in handlers_; Poll recognises them by number and handles them itself.
  for (int fd : {timer_fd_.get(), wake_fd_.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
}

EventLoop::~EventLoop() = default;

MonoTime EventLoop::CeilSecond(MonoTime t) {
  auto since = t.time_since_epoch();
  auto whole = std::chrono::floor<seconds>(since);
  // A time on the grid stays put: 12 s gives 12 s, while 12.3 s gives 13 s.
  if (whole == since) return t;
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(whole + seconds(1)));
}

// ---------------------------------------------------------------------------
// Timers

EventLoop::TimerId EventLoop::AddTimer(MonoTime deadline, int64_t period_s, Fn fn) {
  AssertOnLoop("EventLoop timer");
  TimerId id = next_id_++;
  timers_.emplace(id, Timer{deadline, period_s, std::move(fn)});
  PushHeap(id, deadline);
  return id;
}

void EventLoop::PushHeap(TimerId id, MonoTime deadline) {
  heap_.push(HeapItem{deadline, seq_++, id});
  // A later deadline needs no system call, because the earlier wake ends in RunDueTimers, which
  // arms the next one.
  if (deadline < armed_) ArmTimerFd();
}

EventLoop::TimerId EventLoop::After(nanoseconds d, Fn fn) {
  MonoTime now = env_.Mono();
  return AddTimer(d.count() > 0 ? now + std::chrono::duration_cast<MonoTime::duration>(d) : now, 0,
                  std::move(fn));
}

EventLoop::TimerId EventLoop::At(MonoTime deadline, Fn fn) {
  return AddTimer(deadline, 0, std::move(fn));
}

EventLoop::TimerId EventLoop::AfterSeconds(int64_t s, Fn fn) {
  MonoTime now = env_.Mono();
  MonoTime deadline = s > 0 ? CeilSecond(now + seconds(s)) : now;
  return AddTimer(deadline, 0, std::move(fn));
}

EventLoop::TimerId EventLoop::Every(int64_t period_s, int64_t first_s, Fn fn) {
  if (period_s < 1) period_s = 1;
  MonoTime now = env_.Mono();
  // With the clock at 12.3 s and first_s 5, the first tick falls at 18 s; later ticks add whole
  // periods and so stay on the grid.
  MonoTime deadline = CeilSecond(now + seconds(first_s > 0 ? first_s : 0));
  return AddTimer(deadline, period_s, std::move(fn));
}

bool EventLoop::Cancel(TimerId id) {
  AssertOnLoop("EventLoop::Cancel");
  // The heap entry stays behind and is dropped when it reaches the top. The timerfd may still fire
  // for it, which costs one empty pass.
  return timers_.erase(id) != 0;
}

MonoTime EventLoop::NextDeadline() {
  while (!heap_.empty()) {
    const HeapItem& top = heap_.top();
    auto it = timers_.find(top.id);
    // The deadline is compared as well as the id, since a periodic timer keeps its id while its
    // deadline moves on.
    if (it != timers_.end() && it->second.deadline == top.deadline) return top.deadline;
    heap_.pop();  // cancelled, or a periodic timer's earlier slot
  }
  return MonoTime::max();
}

void EventLoop::ArmTimerFd() {
  MonoTime next = NextDeadline();
  if (env_.Simulated()) {
    armed_ = next;
    return;
  }
  // The timer file descriptor still holds this deadline (it is reset below when it fires).
  if (next == armed_) return;
  // A deadline already reached (a callback queued for the next pass) needs no wake: RunOnce does
  // not wait while one is due. The descriptor keeps the later deadline it holds.
  if (next != MonoTime::max() && next <= env_.Mono()) return;
  // Left at zero this disarms the descriptor, which is what an empty heap calls for. For the same
  // reason a real deadline is raised to at least 1 ns.
  itimerspec deadline{};
  if (next != MonoTime::max()) {
    auto ns = std::chrono::duration_cast<nanoseconds>(next.time_since_epoch()).count();
    if (ns <= 0) ns = 1;
    deadline.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    deadline.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &deadline, nullptr);
  armed_ = next;
}

int EventLoop::RunDueTimers(MonoTime now) {
  // Take the entries due now; timers added by the callbacks wait for the next pass.
  std::vector<HeapItem> due;
  while (!heap_.empty() && heap_.top().deadline <= now) {
    HeapItem top = heap_.top();
    heap_.pop();
    auto it = timers_.find(top.id);
    if (it == timers_.end() || it->second.deadline != top.deadline) continue;
    due.push_back(top);
  }
  int ran = 0;
  for (const HeapItem& item : due) {
    // Looked up again because an earlier callback in this batch may have cancelled this timer.
    auto it = timers_.find(item.id);
    if (it == timers_.end() || it->second.deadline != item.deadline) continue;
    Fn fn;
    if (it->second.period_s > 0) {
      // Next tick on the grid, dropping the ticks that are already past.
      Timer& t = it->second;
      const auto period = seconds(t.period_s);
      MonoTime next = t.deadline + period;
      // Deadline 10 s, period 5 s, now 23 s: next starts at 15, (23 - 15) / 5 + 1 is 2 periods, so
      // the next tick is 25. The + 1 keeps the result after now even when next equals now.
      if (next <= now) next += ((now - next) / period + 1) * period;
      t.deadline = next;
      heap_.push(HeapItem{next, seq_++, item.id});
      fn = t.fn;  // a copy: the callback may cancel its own entry
    } else {
      // The entry is gone before the callback runs, so inside it Pending and Cancel both return
      // false for this id.
      fn = std::move(it->second.fn);
      timers_.erase(it);
    }
    ++ran;
    // The clock is read per callback, so time spent in earlier callbacks of the batch counts as
    // delay for the later ones.
    const MonoTime started = env_.Mono();
    RollLag(started);
    if (started > item.deadline) lag_current_ = std::max(lag_current_, started - item.deadline);
    if (fn) fn();
  }
  ArmTimerFd();
  return ran;
}

// With a 60 s window begun at 100 s, a call at 130 s changes nothing. At 170 s the current maximum
// becomes the previous one and the new window starts at 160 s, keeping windows adjacent. At 230 s
// instead, both maxima are cleared and the window starts at 230 s.
void EventLoop::RollLag(MonoTime now) {
  if (lag_start_ == MonoTime{}) lag_start_ = now;
  if (now < lag_start_ + lag_window_) return;
  if (now < lag_start_ + 2 * lag_window_) {
    lag_previous_ = lag_current_;
    lag_start_ += lag_window_;
  } else {
    // A whole window went by without a timer: nothing of the old ones is recent.
    lag_previous_ = MonoTime::duration::zero();
    lag_start_ = now;
  }
  lag_current_ = MonoTime::duration::zero();
}

void EventLoop::SetLagWindow(nanoseconds window) {
  // The lower bound keeps the window positive; with a zero window each RollLag would discard both
  // maxima.
  lag_window_ = std::max<MonoTime::duration>(std::chrono::duration_cast<MonoTime::duration>(window),
                                             std::chrono::milliseconds(1));
}

nanoseconds EventLoop::Lag() {
  // Rolling first lets old delays age out even when no timer has run since.
  RollLag(env_.Mono());
  return std::chrono::duration_cast<nanoseconds>(std::max(lag_current_, lag_previous_));
}

// ---------------------------------------------------------------------------
// Descriptors, signals, children

Status EventLoop::Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  AssertOnLoop("EventLoop::Watch");
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // The handler is stored only after the kernel accepts the descriptor. Watching one that is
  // already watched fails here and leaves its first handler in place.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return SysError("epoll_ctl add");
  handlers_[fd] = std::make_shared<Handler>(Handler{std::move(fn)});
  return Status::Ok();
}

Status EventLoop::Modify(int fd, uint32_t events) {
  AssertOnLoop("EventLoop::Modify");
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return SysError("epoll_ctl mod");
  return Status::Ok();
}

void EventLoop::Unwatch(int fd) {
  AssertOnLoop("EventLoop::Unwatch");
  if (handlers_.erase(fd) == 0) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

Status EventLoop::HandleSignals(const std::vector<int>& signals, std::function<void(int)> fn) {
  if (signal_fd_.valid()) return Error{"signals are already handled"};
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Signals must be blocked before they can be read from a signalfd, otherwise their usual
  // disposition still applies. The call returns its error code instead of setting errno, hence the
  // assignment below.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    errno = rc;
    return SysError("pthread_sigmask");
  }
  signal_fd_.Reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_fd_.valid()) return SysError("signalfd");
  on_signal_ = std::move(fn);
  return Watch(signal_fd_.get(), EPOLLIN, [this](uint32_t) {
    signalfd_siginfo info{};
    // Several signals may be queued, so this reads until the non-blocking descriptor has no more.
    while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (on_signal_) on_signal_(static_cast<int>(info.ssi_signo));
    }
  });
}

Status EventLoop::WatchChild(pid_t pid, std::function<void(int)> fn) {
  AssertOnLoop("EventLoop::WatchChild");
  int pidfd = PidfdOpen(pid);
  if (pidfd >= 0) {
    // std::function needs copyable captures, so the descriptor is shared. The handler holds it
    // open for as long as it is watched.
    auto owned = std::make_shared<UniqueFd>(pidfd);
    auto cb = std::make_shared<std::function<void(int)>>(std::move(fn));
    return Watch(pidfd, EPOLLIN, [this, owned, cb, pid](uint32_t) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == 0) return;  // not yet (spurious)
      // Unwatching comes before closing because epoll needs the descriptor still open. Poll holds
      // its own reference to the handler, so these captures survive the removal. If waitpid
      // failed, for example because the child was already reaped, the callback receives 0.
      Unwatch(owned->get());
      owned->Reset();
      (*cb)(r == pid ? status : 0);
    });
  }
  // No pidfd: look every 100 ms.
  auto cb = std::make_shared<std::function<void(int)>>(std::move(fn));
  // The function holds a pointer to itself so that it can reschedule. After receives copies, so
  // the instance running is not the one emptied at the end.
  auto check = std::make_shared<Fn>();
  *check = [this, pid, cb, check] {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      After(std::chrono::milliseconds(100), *check);
      return;
    }
    Fn keep = std::move(*check);  // breaks the self-reference once the child is reaped
    (*cb)(r == pid ? status : 0);
  };
  After(std::chrono::milliseconds(100), *check);
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Running

void EventLoop::Post(Fn fn) {
  bool was_empty;
  {
    // Only the post that finds the queue empty writes the eventfd; later ones are covered by that
    // wake.
    std::lock_guard lk(post_mu_);
    was_empty = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (was_empty) {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_.get(), &one, sizeof one);
    (void)r;
  }
}

int EventLoop::RunPosted() {
  std::vector<Fn> batch;
  {
    std::lock_guard lk(post_mu_);
    // Swapping lets callbacks run without the lock, so they may call Post themselves; what they
    // add waits for the next batch. Empty functions are skipped but still counted.
    batch.swap(posted_);
  }
  for (Fn& fn : batch) {
    if (fn) fn();
  }
  return static_cast<int>(batch.size());
}

int EventLoop::Poll(int timeout_ms) {
  epoll_event events[32];
  int n;
  do {
    // At most 32 events are taken per call; level-triggered ones left over are reported by the
    // next.
    n = ::epoll_wait(epoll_.get(), events, 32, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (timeout_ms != 0) ++wakes_;
  int ran = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == timer_fd_.get()) {
      uint64_t expirations;
      // Reading clears the readiness; without it the next waits would return at once.
      ssize_t r = ::read(fd, &expirations, sizeof expirations);
      (void)r;
      armed_ = MonoTime::max();  // a one-shot deadline: nothing is armed once it has fired
      continue;
    }
    if (fd == wake_fd_.get()) {
      uint64_t count;
      ssize_t r = ::read(fd, &count, sizeof count);
      (void)r;
      ran += RunPosted();
      continue;
    }
    // A handler run earlier in this batch may have unwatched this descriptor, so a missing entry
    // is normal.
    auto it = handlers_.find(fd);
    if (it == handlers_.end()) continue;
    std::shared_ptr<Handler> h = it->second;  // the handler may unwatch itself
    h->fn(events[i].events);
    ++ran;
  }
  return ran;
}

void EventLoop::CheckOwner(const char* who) const {
  if (OnLoopThread()) return;
  std::fprintf(stderr, "%s called off the event loop's thread\n",
               who && *who ? who : "a loop-only object was");
  std::abort();
}

int EventLoop::RunOnce(std::chrono::milliseconds max_wait) {
  // Scopes nest: Run, RunFor and RunUntil already hold one, and each restores the owner it found.
  RunScope owner(*this);
  int timeout_ms;
  {
    // A Post or Stop arriving after this check still ends the wait, because it writes the eventfd.
    std::lock_guard lk(post_mu_);
    timeout_ms = posted_.empty() && !stop_ ? static_cast<int>(max_wait.count()) : 0;
  }
  if (!env_.Simulated() && timeout_ms != 0) {
    MonoTime next = NextDeadline();
    if (next != MonoTime::max()) {
      // Rounding up means only a deadline already reached gives 0 or less; 0.4 ms left counts as
      // 1.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - env_.Mono()).count();
      if (left <= 0) timeout_ms = 0;
      // Otherwise the timerfd wakes the wait at the deadline.
    }
  }
  // A positive wait becomes 0, but -1 stays, so Run still blocks for descriptors.
  if (env_.Simulated()) timeout_ms = std::min(timeout_ms, 0);
  int ran = Poll(timeout_ms < 0 ? -1 : timeout_ms);
  ran += RunPosted();
  ran += RunDueTimers(env_.Mono());
  return ran;
}

void EventLoop::Run() {
  RunScope owner(*this);
  while (!stopping()) RunOnce(std::chrono::milliseconds(-1));
}

void EventLoop::Hold() { holds_.fetch_add(1); }

void EventLoop::Release() {
  // The count drops before the post, so the loop that wakes sees the new value.
  holds_.fetch_sub(1);
  Post(nullptr);  // wakes a loop that waits for the hold to end
}

void EventLoop::Settle() {
  // Everything ready at the current instant, until nothing more is; while work on other threads
  // is outstanding, wait for it (real time, bounded) before the clocks may move on.
  const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // One pass can make more work ready, so passes repeat until one runs nothing.
    while (RunOnce(std::chrono::milliseconds(0)) > 0) {
    }
    if (holds_.load() <= 0 || std::chrono::steady_clock::now() >= real_end) return;
    Poll(5);
    RunPosted();
  }
}

void EventLoop::RunFor(nanoseconds d) {
  RunScope owner(*this);
  if (!env_.Simulated()) {
    const MonoTime end = env_.Mono() + std::chrono::duration_cast<MonoTime::duration>(d);
    for (;;) {
      MonoTime now = env_.Mono();
      if (now >= end || stopping()) return;
      // Rounded up so that a last fraction of a millisecond waits instead of spinning with zero
      // timeouts.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      RunOnce(left);
    }
  }
  // Relies on Simulated() being true only for a SimEnv; another Env returning true would make this
  // cast invalid.
  auto& sim = static_cast<SimEnv&>(env_);
  const MonoTime end = env_.Mono() + std::chrono::duration_cast<MonoTime::duration>(d);
  for (;;) {
    Settle();
    MonoTime next = NextDeadline();
    MonoTime now = env_.Mono();
    // A timer exactly at the end still runs: for 10 s from 0, timers at 3 s and 10 s both fire.
    // With no timers next is the maximum, and the clocks go straight to the end.
    if (next > end) {
      if (end > now) sim.Advance(end - now);
      Settle();
      return;
    }
    if (next > now) sim.Advance(next - now);
  }
}

bool EventLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  RunScope owner(*this);
  if (pred()) return true;
  if (env_.Simulated()) {
    auto& sim = static_cast<SimEnv&>(env_);
    const MonoTime end = env_.Mono() + limit;
    for (;;) {
      Settle();
      if (pred()) return true;
      MonoTime next = NextDeadline();
      MonoTime now = env_.Mono();
      if (next > end) {
        if (end > now) sim.Advance(end - now);
        Settle();
        return pred();
      }
      if (next > now) sim.Advance(next - now);
      // A single pass before testing lets the run end at the first callback pass that satisfies
      // pred, before Settle runs follow-up work at the same instant.
      RunOnce(std::chrono::milliseconds(0));
      if (pred()) return true;
    }
  }
  const MonoTime end = env_.Mono() + limit;
  while (!pred()) {
    MonoTime now = env_.Mono();
    if (now >= end) return pred();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    // The 50 ms cap notices a predicate that changed without waking the loop.
    RunOnce(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

void EventLoop::Stop() {
  {
    std::lock_guard lk(post_mu_);
    stop_ = true;
  }
  // Written outside the lock and regardless of the queue, so a loop blocked in epoll_wait sees the
  // flag. The flag stays set until ResetStop, so a later Run returns at once.
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd_.get(), &one, sizeof one);
  (void)r;
}

bool EventLoop::stopping() const {
  std::lock_guard lk(post_mu_);
  return stop_;
}

void EventLoop::ResetStop() {
  std::lock_guard lk(post_mu_);
  stop_ = false;
}

}  // namespace agent
