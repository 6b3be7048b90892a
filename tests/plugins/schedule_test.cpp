// The run loop of one plugin on simulated time: start offset, period, no overlap, one pending tick.
#include <gtest/gtest.h>

#include "plugins/scheduler.h"
#include "plugins_testing.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;

// Records when runs start and how many run at once; each run lasts `run_s` simulated seconds.
struct Probe {
  SimEnv* env = nullptr;
  Scope* scope = nullptr;
  MonoTime t0;
  int64_t run_s = 0;
  std::vector<double> starts;  // seconds after t0
  int active = 0;
  int max_active = 0;
};

Task<void> ProbeRun(Probe* p) {
  p->starts.push_back(std::chrono::duration<double>(p->env->Mono() - p->t0).count());
  p->max_active = std::max(p->max_active, ++p->active);
  const bool slept = co_await p->scope->Sleep(std::chrono::seconds(p->run_s));
  (void)slept;
  --p->active;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetRand([](int64_t n) { return n > 3 ? 3 : 0; });
    probe_.env = &env_;
    probe_.scope = &work_;
    probe_.t0 = env_.Mono();
  }
  std::shared_ptr<PluginScheduler> Make(int64_t frequency) {
    Probe* p = &probe_;
    RunFn run = [p](MonitorItem) { return ProbeRun(p); };
    return PluginScheduler::NewPluginScheduler(ptest::Item("p.sh", "m1", 0, frequency), run, runs_);
  }

  SimEnv env_;
  EventLoop loop_{env_};
  Scope runs_{loop_};
  Scope work_{loop_};
  Probe probe_;
};

TEST_F(ScheduleTest, RunsEveryPeriodAfterOffsetPlusOnePeriod) {
  probe_.run_s = 1;
  auto s = Make(10);
  s->Schedule();
  EXPECT_EQ(s->offset(), 3);
  loop_.RunFor(40s);
  ASSERT_EQ(probe_.starts.size(), 3u);
  // The first tick is the first grid second at least offset + period away.
  EXPECT_GE(probe_.starts[0], 13.0);
  EXPECT_LT(probe_.starts[0], 14.0);
  EXPECT_DOUBLE_EQ(probe_.starts[1] - probe_.starts[0], 10.0);
  EXPECT_DOUBLE_EQ(probe_.starts[2] - probe_.starts[1], 10.0);

  s->Stop();
  loop_.RunFor(100s);
  EXPECT_EQ(probe_.starts.size(), 3u);
  EXPECT_TRUE(s->stopped());
}

TEST_F(ScheduleTest, LongRunsNeverOverlapAndKeepAtMostOneTickWaiting) {
  probe_.run_s = 25;
  auto s = Make(10);
  s->Schedule();
  loop_.RunFor(60s);
  // Ticks at 13, 23, 33 ...: the run from 13 to 38 lets the ticks of 23 and 33 fold into one
  // waiting tick, served at once when it ends.
  ASSERT_EQ(probe_.starts.size(), 2u);
  EXPECT_DOUBLE_EQ(probe_.starts[1] - probe_.starts[0], 25.0);
  EXPECT_EQ(probe_.max_active, 1);
  EXPECT_EQ(s->runs(), 2);

  // Stopped during the second run: it finishes, the waiting tick is not served.
  s->Stop();
  loop_.RunFor(200s);
  EXPECT_EQ(probe_.starts.size(), 2u);
  EXPECT_EQ(probe_.active, 0);
  EXPECT_FALSE(s->running());
}

TEST_F(ScheduleTest, ZeroOrNegativeFrequencyBecomesSixty) {
  env_.SetRand([](int64_t n) { return n - 1; });  // the largest offset
  probe_.run_s = 1;
  for (int64_t f : {0, -5}) {
    auto s = Make(f);
    EXPECT_EQ(s->Plugin().frequency(), 60);
    probe_.starts.clear();
    probe_.t0 = env_.Mono();
    s->Schedule();
    EXPECT_EQ(s->offset(), 59);
    loop_.RunFor(121s);
    ASSERT_EQ(probe_.starts.size(), 1u);
    EXPECT_GE(probe_.starts[0], 119.0);
    EXPECT_LT(probe_.starts[0], 120.0 + 1e-9);
    s->Stop();
  }
}

}  // namespace
}  // namespace agent::plugins
