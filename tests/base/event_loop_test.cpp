#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/task.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// Seconds of simulated monotonic time since the loop's start.
double Since(SimEnv& env, MonoTime start) {
  return std::chrono::duration<double>(env.Mono() - start).count();
}

TEST(EventLoopSim, PeriodicTimersTickOnTheWholeSecondGrid) {
  SimEnv env;
  env.Advance(300ms);  // start off the grid
  EventLoop loop(env);
  const MonoTime origin = EventLoop::CeilSecond(env.Mono()) - 1s;  // the grid second before now
  std::vector<double> a, b;
  loop.Every(10, 3, [&] { a.push_back(Since(env, origin)); });
  loop.Every(5, 0, [&] { b.push_back(Since(env, origin)); });
  loop.RunFor(25s);
  // First ticks on the first grid second at least 3 s (resp. 0 s) away, then every period.
  EXPECT_EQ(a, (std::vector<double>{4, 14, 24}));
  EXPECT_EQ(b, (std::vector<double>{1, 6, 11, 16, 21}));
  EXPECT_EQ(loop.TimerCount(), 2u);
}

TEST(EventLoopSim, LateTicksAreDroppedNotPiledUp) {
  SimEnv env;
  EventLoop loop(env);
  const MonoTime origin = env.Mono();
  std::vector<double> ticks;
  loop.Every(1, 1, [&] {
    ticks.push_back(Since(env, origin));
    if (ticks.size() == 2) env.Advance(5500ms);  // a pass that took five and a half seconds
  });
  loop.RunFor(10s);
  // The tick at 2 s took until 7.5 s: one late tick comes at once after it, the other missed
  // ones (4..7 s) are gone, and the grid goes on at 8 s.
  EXPECT_EQ(ticks, (std::vector<double>{1, 2, 7.5, 8, 9, 10}));
}

TEST(EventLoopSim, LagIsTheLongestTimerDelayOfTheLatestWindow) {
  SimEnv env;
  EventLoop loop(env);
  loop.SetLagWindow(10s);
  EXPECT_EQ(loop.Lag(), 0ns);
  int ticks = 0;
  // The tick at 2 s holds the loop until 6.5 s: the one-shot due at 2.5 s runs 4 s late, the
  // tick due at 3 s 3.5 s late.
  loop.Every(1, 1, [&] {
    if (++ticks == 2) env.Advance(4500ms);
  });
  loop.After(2500ms, [] {});
  loop.RunFor(7s);
  EXPECT_EQ(loop.Lag(), 4s);
  // Timers on time afterwards do not hide it while its window is the latest full one...
  loop.RunFor(9s);
  EXPECT_EQ(loop.Lag(), 4s);
  // ...and once a whole window without delays has passed, the lag reads 0 again.
  loop.RunFor(10s);
  EXPECT_EQ(loop.Lag(), 0ns);
  // A shorter delay after that is what shows.
  loop.After(1s, [&] { env.Advance(250ms); });
  loop.After(1s, [] {});
  loop.RunFor(2s);
  EXPECT_EQ(loop.Lag(), 250ms);
}

TEST(EventLoopSim, OneShotTimersCancelAndOrder) {
  SimEnv env;
  EventLoop loop(env);
  std::vector<int> order;
  loop.After(1500ms, [&] { order.push_back(2); });
  auto cancelled = loop.After(1s, [&] { order.push_back(99); });
  loop.After(1s, [&] { order.push_back(1); });
  loop.AfterSeconds(0, [&] { order.push_back(0); });
  EXPECT_TRUE(loop.Cancel(cancelled));
  EXPECT_FALSE(loop.Cancel(cancelled));
  // A timer that cancels itself and one that adds another.
  EventLoop::TimerId self = 0;
  self = loop.Every(1, 1, [&] {
    order.push_back(3);
    loop.Cancel(self);
    loop.After(0s, [&] { order.push_back(4); });
  });
  loop.RunFor(5s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 2}));
  EXPECT_EQ(loop.TimerCount(), 0u);
}

TEST(EventLoopReal, OneWakeServesEveryEntryDueAtTheSameSecond) {
  EventLoop loop;
  int a = 0, b = 0, c = 0;
  auto check = [&] {
    if (a >= 2 && b >= 2 && c >= 1) loop.Stop();
  };
  loop.Every(1, 1, [&] { ++a, check(); });
  loop.Every(1, 1, [&] { ++b, check(); });
  loop.Every(2, 1, [&] { ++c, check(); });
  loop.After(10s, [&] { loop.Stop(); });
  loop.Run();
  ASSERT_TRUE(a >= 2 && b >= 2 && c >= 1);
  // Two grid seconds passed: one wake each (a spurious extra one at most), not one per entry.
  EXPECT_LE(loop.Wakes(), 3u) << "a=" << a << " b=" << b << " c=" << c;
}

TEST(EventLoopReal, PostFromOtherThreadsRunsInOrderOnTheLoop) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread::id loop_thread = std::this_thread::get_id();
  bool all_on_loop = true;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i)
      loop.Post([&, i] {
        all_on_loop &= std::this_thread::get_id() == loop_thread;
        seen.push_back(i);
      });
  });
  ASSERT_TRUE(loop.RunUntil([&] { return seen.size() == 100; }, 10s));
  t.join();
  EXPECT_TRUE(all_on_loop);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(EventLoopReal, StopFromAnotherThreadEndsRun) {
  EventLoop loop;
  loop.Every(60, 60, [] {});
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    loop.Stop();
  });
  loop.Run();  // returns only through Stop
  t.join();
  EXPECT_TRUE(loop.stopping());
}

// The loop's thread is the one running it while it runs, otherwise the one that built it: a
// helper thread owns the loop for the length of its run and hands it back afterwards.
TEST(EventLoopOwner, TheThreadRunningTheLoopOwnsItWhileItRuns) {
  SimEnv env;
  EventLoop loop(env);
  EXPECT_TRUE(loop.OnLoopThread());
  bool other_sees_owner = true;
  std::thread([&] { other_sees_owner = loop.OnLoopThread(); }).join();
  EXPECT_FALSE(other_sees_owner);

  bool runner_owns = false;
  std::promise<void> in_run, may_end;
  loop.After(1s, [&] {
    runner_owns = loop.OnLoopThread();
    in_run.set_value();
    may_end.get_future().wait();
  });
  std::thread runner([&] { loop.RunFor(2s); });
  in_run.get_future().wait();
  EXPECT_FALSE(loop.OnLoopThread()) << "the builder while another thread runs the loop";
  may_end.set_value();
  runner.join();
  EXPECT_TRUE(runner_owns);
  EXPECT_TRUE(loop.OnLoopThread()) << "handed back when the run ended";
}

#if !defined(NDEBUG) || defined(AGENT_LOOP_CHECKS)
TEST(EventLoopOwnerDeathTest, LoopOnlyCallsOffTheLoopAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimEnv env;
        EventLoop loop(env);
        std::thread([&] { loop.After(1s, [] {}); }).join();
      },
      "EventLoop timer called off the event loop's thread");
}
#endif

TEST(EventLoopReal, SignalsArriveThroughTheLoop) {
  EventLoop loop;
  int got = 0;
  ASSERT_TRUE(loop.HandleSignals({SIGUSR2}, [&](int s) { got = s; }).ok());
  pthread_kill(pthread_self(), SIGUSR2);  // this thread has it blocked: it waits in the signalfd
  EXPECT_TRUE(loop.RunUntil([&] { return got != 0; }, 5s));
  EXPECT_EQ(got, SIGUSR2);
}

TEST(EventLoopReal, ChildrenAreReapedWithTheirStatus) {
  EventLoop loop;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(3);
  int status = -1;
  ASSERT_TRUE(loop.WatchChild(pid, [&](int st) { status = st; }).ok());
  ASSERT_TRUE(loop.RunUntil([&] { return status != -1; }, 10s));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(EventLoopReal, DescriptorsWakeTheirHandler) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  ASSERT_TRUE(loop.Watch(fds[0], EPOLLIN,
                         [&](uint32_t) {
                           char buf[16];
                           ssize_t n = ::read(fds[0], buf, sizeof buf);
                           if (n > 0) got.append(buf, n);
                           loop.Unwatch(fds[0]);
                         })
                  .ok());
  ASSERT_EQ(::write(fds[1], "hi", 2), 2);
  EXPECT_TRUE(loop.RunUntil([&] { return !got.empty(); }, 5s));
  EXPECT_EQ(got, "hi");
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------
// Tasks and scopes

Task<int> Twice(Scope& scope, int v) {
  co_await scope.SleepSeconds(1);
  co_return v * 2;
}

Task<void> Sum(Scope& scope, std::vector<int>& out) {
  int a = co_await Twice(scope, 2);
  int b = co_await Twice(scope, 3);
  out.push_back(a + b);
}

TEST(Task, NestedTasksRunOnSimulatedTime) {
  SimEnv env;
  EventLoop loop(env);
  Scope scope(loop);
  std::vector<int> out;
  scope.Spawn(Sum(scope, out));
  EXPECT_EQ(scope.Active(), 1u);
  loop.RunFor(1s);
  EXPECT_TRUE(out.empty()) << "two grid pauses of a second cannot end within one second";
  loop.RunFor(2s);
  EXPECT_EQ(out, (std::vector<int>{10}));
  EXPECT_EQ(scope.Active(), 0u);
}

Task<void> Pauser(Scope& scope, int& passes, bool& stopped) {
  for (;;) {
    bool elapsed = co_await scope.SleepSeconds(30);
    if (!elapsed) break;
    ++passes;
  }
  stopped = true;
}

TEST(Task, StopEndsAPendingPauseAtOnce) {
  SimEnv env;
  EventLoop loop(env);
  Scope scope(loop);
  int passes = 0;
  bool stopped = false;
  scope.Spawn(Pauser(scope, passes, stopped));
  loop.RunFor(65s);
  EXPECT_EQ(passes, 2);
  const MonoTime before = env.Mono();
  scope.Stop();
  loop.RunFor(0s);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(env.Mono(), before) << "no simulated time passes";
  EXPECT_EQ(scope.Active(), 0u);
}

Task<void> Thrower() {
  throw std::runtime_error("boom");
  co_return;
}

Task<void> Catcher(std::string& what) {
  try {
    co_await Thrower();
  } catch (const std::exception& e) {
    what = e.what();
  }
}

TEST(Task, ExceptionsReachTheAwaiter) {
  SimEnv env;
  EventLoop loop(env);
  Scope scope(loop);
  std::string what;
  scope.Spawn(Catcher(what));
  EXPECT_EQ(what, "boom");
  EXPECT_EQ(scope.Active(), 0u);
}

Task<void> AwaitBoth(EventLoop& loop, std::vector<int>& got) {
  // Completed during start: no suspension.
  auto inline_call = AwaitCallback<int>([](std::function<void(int)> done) { done(1); });
  int first = co_await inline_call;
  got.push_back(first);
  // Completed later from the loop; a second call is ignored.
  auto later_call = AwaitCallback<int>([&loop](std::function<void(int)> done) {
    loop.After(10ms, [done] {
      done(2);
      done(3);
    });
  });
  int second = co_await later_call;
  got.push_back(second);
}

TEST(Task, AwaitCallbackCompletesInlineOrLater) {
  SimEnv env;
  EventLoop loop(env);
  Scope scope(loop);
  std::vector<int> got;
  scope.Spawn(AwaitBoth(loop, got));
  EXPECT_EQ(got, (std::vector<int>{1}));
  loop.RunFor(1s);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// ---------------------------------------------------------------------------
// Pool

TEST(WorkPool, JobsRunOffTheLoopAndCompleteOnIt) {
  EventLoop loop;
  WorkPool pool(loop, 2, "test-pool");
  std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::optional<int>> results;
  std::atomic<bool> off_loop{true};  // written by both pool threads
  bool on_loop = true;
  for (int i = 0; i < 5; ++i) {
    pool.Run<int>(
        [&, i] {
          if (std::this_thread::get_id() == loop_thread) off_loop = false;
          return i * i;
        },
        [&](std::optional<int> r) {
          on_loop &= std::this_thread::get_id() == loop_thread;
          results.push_back(r);
        });
  }
  ASSERT_TRUE(loop.RunUntil([&] { return results.size() == 5; }, 10s));
  EXPECT_TRUE(off_loop);
  EXPECT_TRUE(on_loop);
  int sum = 0;
  for (auto& r : results) sum += r.value_or(-100);
  EXPECT_EQ(sum, 0 + 1 + 4 + 9 + 16);
  EXPECT_EQ(pool.Threads(), 2);
}

TEST(WorkPool, AHangingCallCostsOneThreadNotThePool) {
  EventLoop loop;
  WorkPool pool(loop, 1, "test-pool");
  std::atomic<bool> release{false};
  std::optional<int> hung = 7;
  bool hung_done = false;
  pool.Run<int>(
      [&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        return 1;
      },
      [&](std::optional<int> r) {
        hung = r;
        hung_done = true;
      },
      100ms);
  ASSERT_TRUE(loop.RunUntil([&] { return hung_done; }, 10s));
  EXPECT_FALSE(hung.has_value()) << "the limit passed first";
  EXPECT_EQ(pool.Abandoned(), 1);

  // The pool still serves: a replacement worker took over.
  std::optional<int> next;
  pool.Run<int>([] { return 5; }, [&](std::optional<int> r) { next = r; }, 5s);
  ASSERT_TRUE(loop.RunUntil([&] { return next.has_value(); }, 10s));
  EXPECT_EQ(*next, 5);
  EXPECT_EQ(pool.Threads(), 2);

  // The abandoned call returns: its result is dropped and its thread ends.
  release = true;
  for (int i = 0; i < 1000 && pool.Threads() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 1);
  EXPECT_EQ(pool.Abandoned(), 0);
  loop.RunFor(50ms);
}

Task<void> AwaitPool(WorkPool& pool, int& out) {
  std::function<int()> job = [] { return 41 + 1; };
  std::optional<int> r = co_await pool.Await<int>(std::move(job));
  out = r.value_or(-1);
}

TEST(WorkPool, AwaitableOnSimulatedTimeWaitsForTheWork) {
  SimEnv env;
  EventLoop loop(env);
  WorkPool pool(loop, 1, "test-pool");
  Scope scope(loop);
  int out = 0;
  scope.Spawn(AwaitPool(pool, out));
  loop.RunFor(0s);  // no simulated time passes, but the loop waits for the job
  EXPECT_EQ(out, 42);
}

}  // namespace
}  // namespace agent
