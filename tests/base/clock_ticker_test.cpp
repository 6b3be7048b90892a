/*
 * Tests the time helpers: a fake clock driven by hand, the real clock, the interruptible SleepFor
 * and the periodic Ticker. Their waits share one convention: true when the wait ran its course,
 * false when its stop token was triggered. Real waits are measured on the steady clock and mostly
 * against lower bounds, since a loaded machine can only make them longer. Hour-long waits run on a
 * second thread, so that their early end can be checked from outside.
 */
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/ticker.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double Millis(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Waits (bounded) for a task that must end on its own; a hang fails instead of blocking the run.
template <class T>
bool EndsSoon(std::future<T>& f) {
  return f.wait_for(10s) == std::future_status::ready;
}

TEST(FakeClock, SleepAdvancesAndRecordsAndHonoursStop) {
  FakeClock clock;
  EXPECT_EQ(clock.NowUnix(), 1609459200);
  std::stop_source src;
  EXPECT_TRUE(clock.Sleep(1500ms, src.get_token()));
  // 1.5 s past the start is cut to whole seconds, giving 1609459201; the next half second
  // completes 1609459202 because the fraction was kept.
  EXPECT_EQ(clock.NowUnix(), 1609459201);  // 1.5 s later, whole seconds
  clock.Advance(500ms);
  EXPECT_EQ(clock.NowUnix(), 1609459202);
  EXPECT_EQ(clock.Now(), std::chrono::system_clock::time_point(2s + 1609459200s));

  // A sleep asked for after the stop is refused, yet its 10 s still appear in Sleeps.
  src.request_stop();
  EXPECT_FALSE(clock.Sleep(10s, src.get_token()));
  EXPECT_EQ(clock.NowUnix(), 1609459202) << "a refused sleep must not move the time";
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 10s}));

  clock.SetUnix(42);
  EXPECT_EQ(clock.NowUnix(), 42);
}

TEST(FakeClock, SleepHookCanStopALoop) {
  FakeClock clock;
  std::stop_source src;
  int pauses = 0;
  clock.OnSleep([&](std::chrono::milliseconds) {
    // The stop arrives during the third sleep, which still moves the clock but returns false: 2
    // passes are counted while 3 x 60 = 180 s go by.
    if (++pauses == 3) src.request_stop();
  });
  int passes = 0;
  while (clock.Sleep(60s, src.get_token())) ++passes;
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(clock.NowUnix(), 1609459200 + 180);
}

TEST(RealClock, FollowsSystemTime) {
  auto before = std::chrono::system_clock::now();
  auto now = RealClock().Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now - before, 5s);
  EXPECT_NEAR(static_cast<double>(RealClock().NowUnix()),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      before.time_since_epoch())
                                      .count()),
              5.0);
  std::stop_source src;
  auto start = Steady::now();
  EXPECT_TRUE(RealClock().Sleep(20ms, src.get_token()));
  EXPECT_GE(Steady::now() - start, 20ms);
}

TEST(SleepFor, RunsTheFullPauseWhenNotStopped) {
  std::stop_source src;
  auto start = Steady::now();
  EXPECT_TRUE(SleepFor(30ms, src.get_token()));
  EXPECT_GE(Steady::now() - start, 30ms);
  // Zero and negative pauses count as complete, so they return true as long as no stop is
  // requested.
  EXPECT_TRUE(SleepFor(0ms, src.get_token()));
  EXPECT_TRUE(SleepFor(-5ms, src.get_token()));
}

TEST(SleepFor, StoppedTokenReturnsFalseAtOnce) {
  std::stop_source src;
  src.request_stop();
  // The explicit launch policy matters: a deferred call would never report ready to EndsSoon.
  auto f = std::async(std::launch::async, [&] { return SleepFor(1h, src.get_token()); });
  ASSERT_TRUE(EndsSoon(f));
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(SleepFor(0ms, src.get_token()));
}

TEST(SleepFor, InterruptedByStopRequest) {
  std::stop_source src;
  std::promise<void> started;
  auto f = std::async(std::launch::async, [&] {
    started.set_value();
    return SleepFor(1h, src.get_token());
  });
  started.get_future().wait();
  // The promise only shows that the thread is running; the short pause makes it likely to be
  // inside the sleep when the stop comes. Either order must give false.
  std::this_thread::sleep_for(20ms);
  src.request_stop();
  ASSERT_TRUE(EndsSoon(f)) << "an hour-long sleep must end on the stop request";
  EXPECT_FALSE(f.get());
}

TEST(SleepFor, JthreadDestructorStopsTheSleeper) {
  std::promise<bool> result;
  auto f = result.get_future();
  {
    // The promise lives outside the block, so it outlasts the thread that sets it. Leaving the
    // block joins that thread, so the result is in place before it is checked.
    std::jthread t([&](std::stop_token st) { result.set_value(SleepFor(1h, st)); });
    std::this_thread::sleep_for(10ms);
  }  // ~jthread: request_stop + join
  ASSERT_TRUE(EndsSoon(f));
  EXPECT_FALSE(f.get());
}

TEST(Ticker, FirstTickAfterOnePeriodThenOnTheGrid) {
  std::stop_source src;
  // Tick times are system clock points while elapsed time is measured on the steady clock, hence
  // two starting points, both taken before the ticker exists so that the lower bounds hold.
  auto start_wall = std::chrono::system_clock::now();
  auto start = Steady::now();
  Ticker t(30ms);
  EXPECT_EQ(t.Period(), 30ms);
  ASSERT_TRUE(t.Wait(src.get_token()));
  EXPECT_GE(Steady::now() - start, 30ms);
  auto t1 = t.TickTime();
  ASSERT_TRUE(t.Wait(src.get_token()));
  auto t2 = t.TickTime();
  EXPECT_GE(Steady::now() - start, 60ms);
  // Tick times are the due times: one period apart on the grid.
  EXPECT_GE(t1, start_wall + 29ms);
  EXPECT_NEAR(Millis(t2 - t1), 30.0, 5.0);
}

TEST(Ticker, LateTicksAreDroppedNotQueued) {
  std::stop_source src;
  const auto period = 20ms;
  // Roughly, with ticks due at 20, 40, 60 ms and so on, the busy spell ends near 225: the tick for
  // 40 is served late, those for 60 to 220 are dropped and the next comes at 240.
  Ticker t(period);
  ASSERT_TRUE(t.Wait(src.get_token()));
  auto first = t.TickTime();
  // Busy for about ten periods: ticks fall due meanwhile.
  std::this_thread::sleep_for(10 * period + 5ms);
  auto after_busy = std::chrono::system_clock::now();

  // One tick stays pending and is served at once: the first one that fell due while busy.
  ASSERT_TRUE(t.Wait(src.get_token()));
  auto pending = t.TickTime();
  EXPECT_NEAR(Millis(pending - first), 20.0, 5.0);

  // The others were dropped: the next tick is a fresh one, due after the busy spell, and the
  // two further waits each take real time instead of returning queued ticks at once.
  auto start = Steady::now();
  ASSERT_TRUE(t.Wait(src.get_token()));
  auto next = t.TickTime();
  ASSERT_TRUE(t.Wait(src.get_token()));
  EXPECT_GE(next, after_busy - 1ms);
  EXPECT_GE(next - pending, 8 * period);
  EXPECT_GE(Steady::now() - start, period);
  EXPECT_GT(t.TickTime(), next);
}

TEST(Ticker, StopsPromptlyOnStopToken) {
  Ticker t(1h);
  std::stop_source src;
  std::promise<void> started;
  auto f = std::async(std::launch::async, [&] {
    started.set_value();
    return t.Wait(src.get_token());
  });
  started.get_future().wait();
  std::this_thread::sleep_for(20ms);
  src.request_stop();
  ASSERT_TRUE(EndsSoon(f)) << "a waiting ticker must end on the stop request";
  EXPECT_FALSE(f.get());
  // A stopped token is refused at once, even when a tick is due.
  Ticker due(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(due.Wait(src.get_token()));
}

TEST(Ticker, LoopInJthreadEndsOnDestruction) {
  std::atomic<int> ticks{0};
  std::promise<void> ended;
  auto f = ended.get_future();
  {
    std::jthread loop([&](std::stop_token st) {
      Ticker t(5ms);
      while (t.Wait(st)) ticks.fetch_add(1);
      ended.set_value();
    });
    // Room for about eight ticks, but only one is required, so a slow machine still passes.
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(EndsSoon(f));
  EXPECT_GT(ticks.load(), 0);
}

TEST(Ticker, NonPositivePeriodIsClampedToOneMillisecond) {
  Ticker t(0ms);
  EXPECT_EQ(t.Period(), 1ms);
  std::stop_source src;
  EXPECT_TRUE(t.Wait(src.get_token()));
}

}  // namespace
}  // namespace agent
