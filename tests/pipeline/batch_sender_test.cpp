// The receive queue consumer, batching, the attempts with their pauses and counters, the gray
// path, the back-off windows of the batch sender and what a stop keeps. On simulated time.
#include "pipeline/batch_sender.h"

#include <gtest/gtest.h>

#include "pipeline/pipeline_support.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using std::chrono::seconds;

class BatchSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::testing::LogCapture::Shared();
    cfg = PipelineConfig(dir.path());
    config.Publish(cfg);
    // The longest pause each time, so the tests see the bounds.
    env.SetRand([](int64_t n) { return n > 0 ? n - 1 : 0; });
  }
  void Reconfigure(const std::function<void(GlobalConfig&)>& change) { config.Update(change); }
  BatchSender& Make(int64_t capacity = 1000) {
    main_dir = std::make_unique<SpoolDir>(spool, config.Get()->Resender.Datadir, "datadir");
    gray_dir = std::make_unique<SpoolDir>(spool, config.Get()->Resender.Datadirgray, "datadirgray");
    rd = std::make_unique<BatchSender>(loop, config, capacity, sender, *main_dir, *gray_dir,
                                       counters);
    return *rd;
  }
  // Runs a task to its end on simulated time.
  void Run(Task<void> t) {
    Scope s(loop);
    s.Spawn(std::move(t));
    ASSERT_TRUE(loop.RunUntil([&] { return s.Active() == 0; }, std::chrono::hours(1)));
  }
  // Sends a one-value batch named `metric`.
  void SendOne(const std::string& metric) {
    rd->AppendData(Value(metric));
    Run(rd->SendData());
  }
  std::vector<std::string> SpooledMetrics(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& name : Entries(d))
      for (const auto& line : Lines(d + "/" + name)) {
        MetricValue v;
        EXPECT_TRUE(json::Decode(line, v).ok()) << line;
        out.push_back(v.Metric);
      }
    return out;
  }
  const Breaker& Main() { return rd->Stats().Main; }
  const Breaker& Gray() { return rd->Stats().Gray; }

  TempDir dir;
  GlobalConfig cfg;
  ConfigHolder config;
  SimEnv env;
  EventLoop loop{env};
  FakeSender sender{loop};
  PipelineCounters counters;
  Spool spool{config, env};
  std::unique_ptr<SpoolDir> main_dir, gray_dir;
  std::unique_ptr<BatchSender> rd;
};

// A producer task, as a collection pass is: puts the values into the queue, waiting while it is
// full.
Task<void> Produce(ReceiveQueue& q, std::vector<MetricValuePtr> values) {
  co_await q.PushAll(std::move(values));
}

TEST_F(BatchSenderTest, BatchesBySizeThenByTimer) {
  // "size" 100: 250 values leave as two batches of 100 at once and 50 at the next tick.
  Make();
  ::testing::internal::CaptureStdout();
  rd->StoreMetricValue();
  rd->PackageDataTimer(60);
  Scope producers(loop);
  producers.Spawn(Produce(rd->receive_queue(), Values("v", 250)));
  loop.RunFor(seconds(8));
  EXPECT_EQ(sender.Calls().size(), 0u) << "the consumer starts after a random 0-9 s pause";
  loop.RunFor(seconds(2));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{100, 100}));
  EXPECT_EQ(rd->BatchLen(), 50u);
  loop.RunFor(seconds(50));  // the timer's first tick, 60 s after its start
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(rd->BatchLen(), 0u);
  loop.RunFor(seconds(120));  // ticks with nothing gathered send nothing
  EXPECT_EQ(sender.Calls().size(), 3u);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cache][PackageDataTimer] start consumer data.\n"), std::string::npos);

  // Values keep their order across batches.
  std::vector<std::string> seen;
  for (const auto& c : sender.Calls()) seen.insert(seen.end(), c.metrics.begin(), c.metrics.end());
  ASSERT_EQ(seen.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[i], Name("v", i));
  EXPECT_EQ(counters.TransferRetryNum, 0);
  rd->Shutdown();
  loop.RunFor(seconds(1));
}

TEST_F(BatchSenderTest, FallbacksForANonPositiveQueueLengthAndTimerPeriod) {
  for (int64_t bad : {0, -5}) {
    LogDelta queue_fallback("[ERROR][cache][ReceiveData] package queuelen " + std::to_string(bad) +
                            " is not positive, using 100000");
    LogDelta timer_fallback("[ERROR][cache][PackageDataTimer] package frequency " +
                            std::to_string(bad) + " is not positive, using 60 seconds");
    Make(bad);
    EXPECT_EQ(rd->receive_queue().Capacity(), 100000u);
    rd->PackageDataTimer(bad);
    EXPECT_EQ(queue_fallback.Added(), 1u);
    EXPECT_EQ(timer_fallback.Added(), 1u);
    rd->AppendData(Value("t"));
    loop.RunFor(seconds(59));
    EXPECT_EQ(sender.Calls().size(), 0u);
    loop.RunFor(seconds(1));
    EXPECT_EQ(sender.Calls().size(), 1u) << "one tick after a minute";
    rd->Shutdown();
    sender.Clear();
  }
}

TEST_F(BatchSenderTest, SizeIsReadAtEveryValue) {
  env.SetRand([](int64_t) { return 0; });
  Make();
  rd->StoreMetricValue();
  Scope producers(loop);
  producers.Spawn(Produce(rd->receive_queue(), Values("a", 5)));
  loop.RunFor(seconds(1));
  EXPECT_EQ(sender.Count(false), 0u);
  Reconfigure([](GlobalConfig& c) { c.Package.Size = 6; });
  producers.Spawn(Produce(rd->receive_queue(), Values("b", 1)));
  loop.RunFor(seconds(1));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{6}));
  // Size 0: every value alone.
  Reconfigure([](GlobalConfig& c) { c.Package.Size = 0; });
  producers.Spawn(Produce(rd->receive_queue(), Values("c", 3)));
  loop.RunFor(seconds(1));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{6, 1, 1, 1}));
  rd->Shutdown();
  loop.RunFor(seconds(1));
}

TEST_F(BatchSenderTest, ValueTakenFromAQueueThatStaysFullIsDropped) {
  env.SetRand([](int64_t) { return 0; });
  Make(2);
  MetricValuePtr q0 = Value("q0"), q1 = Value("q1");
  ASSERT_TRUE(rd->receive_queue().TryPush(q0));
  ASSERT_TRUE(rd->receive_queue().TryPush(q1));
  Scope producers(loop);
  producers.Spawn(Produce(rd->receive_queue(), Values("waiting", 1)));
  EXPECT_EQ(rd->receive_queue().Waiting(), 1u);
  LogDelta exceed("[ERROR][cache][StoreMetricValue] receiveQueue len exceed!");
  rd->StoreMetricValue();
  loop.RunFor(seconds(1));
  // q0 was taken while the waiting producer refilled its slot at once: dropped. Then the queue
  // had room again.
  EXPECT_EQ(counters.DroppedNum, 1);
  EXPECT_EQ(exceed.Added(), 1u);
  EXPECT_EQ(rd->BatchLen(), 2u);
  EXPECT_EQ(producers.Active(), 0u);
  rd->Shutdown();
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir), (std::vector<std::string>{"q1", "waiting0"}));
  loop.RunFor(seconds(1));
}

TEST_F(BatchSenderTest, RetriesWithPausesAndCounters) {
  Make();
  sender.SetScript([](bool, int attempt, const auto&) { return attempt == 2; });
  LogDelta retry0("[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  0\n");
  LogDelta retry1("[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  1\n");
  for (int i = 0; i < 3; ++i) rd->AppendData(Value(Name("r", i)));
  const MonoTime start = env.Mono();
  Run(rd->SendData());

  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(calls[i].gray);
    EXPECT_EQ(calls[i].attempt, i);
    EXPECT_EQ(calls[i].metrics.size(), 3u);
  }
  // Pauses of 4 and 29 s (each to the next whole second at most).
  const auto took = env.Mono() - start;
  EXPECT_GE(took, seconds(33));
  EXPECT_LE(took, seconds(35));
  EXPECT_EQ(counters.TransferRetryNum, 2);
  EXPECT_EQ(Main().SuccessCount, 1);
  EXPECT_EQ(Main().FailedCount, 2);
  EXPECT_EQ(rd->Stats().ReqCount, 1);
  EXPECT_EQ(retry0.Added(), 1u);
  EXPECT_EQ(retry1.Added(), 1u);
  EXPECT_EQ(rd->BatchLen(), 0u);
  EXPECT_TRUE(Entries(cfg.Resender.Datadir).empty());  // delivered: nothing spooled
}

TEST_F(BatchSenderTest, ThirdFailureSpoolsOnlyWhenResendEnabledAndALossIsCounted) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    TempDir root;
    Reconfigure([&](GlobalConfig& c) {
      c.Resender.Enabled = enabled;
      c.Resender.Datadir = root / "data";
    });
    Make();
    sender.FailAll();
    LogDelta lost("3 values lost: not delivered and resend is disabled");
    for (int i = 0; i < 3; ++i) rd->AppendData(Value(Name("f", i)));
    Run(rd->SendData());
    EXPECT_EQ(Main().FailedCount, 3);
    EXPECT_EQ(rd->BatchLen(), 0u);
    if (enabled) {
      EXPECT_EQ(SpooledMetrics(root / "data"), (std::vector<std::string>{"f0", "f1", "f2"}));
      EXPECT_EQ(counters.LostNum, 0);
    } else {
      EXPECT_FALSE(fs::exists(root / "data"));
      EXPECT_EQ(counters.LostNum, 3);
      EXPECT_EQ(lost.Added(), 1u);
    }
  }
}

// Sends one-value batches 5 s apart against a cluster that always fails and records every
// window the back-off opens: (start, length).
TEST_F(BatchSenderTest, BreakerWindowsGrowThirtySixtyOneTwentyThreeHundred) {
  Reconfigure([](GlobalConfig& c) { c.Resender.Enabled = false; });
  env.SetRand([](int64_t) { return 0; });
  Make();
  sender.FailAll();
  std::vector<std::pair<int64_t, int64_t>> windows;
  size_t spooled_in_window = 0;
  const int64_t t0 = env.NowUnix();
  for (int step = 0; step < 400 && windows.size() < 5; ++step) {
    const int64_t now = env.NowUnix();
    const bool open = Main().Open(now);
    const int64_t start = Main().StartSleepTime;
    const size_t calls_before = sender.Count(false);
    SendOne(Name("b", step));
    if (open) {
      // Inside a window: no attempt, spooled although "resend" is off.
      EXPECT_EQ(sender.Count(false), calls_before) << "step " << step;
      ++spooled_in_window;
    } else {
      EXPECT_EQ(sender.Count(false), calls_before + 3) << "step " << step;
    }
    const int64_t s2 = Main().StartSleepTime;
    if (s2 != start && s2 != 0) windows.emplace_back(s2 - t0, Main().SleepTime);
    env.Advance(seconds(5) - (env.Now() - WallTime(seconds(now))));
  }
  ASSERT_EQ(windows.size(), 5u);
  std::vector<int64_t> lengths;
  for (auto& w : windows) lengths.push_back(w.second);
  EXPECT_EQ(lengths, (std::vector<int64_t>{30, 60, 120, 300, 300}));
  // The first window opens at the tenth failed send (t0 + 45 s).
  EXPECT_EQ(windows[0].first, 45);
  EXPECT_GT(spooled_in_window, 0u);
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir).size(), spooled_in_window);
  // Nothing on the gray side.
  EXPECT_EQ(sender.Count(true), 0u);
  EXPECT_EQ(Gray().SleepTime, 0);
}

TEST_F(BatchSenderTest, OneSuccessClosesTheBreakerAndNineFailuresThenASuccessOpenNothing) {
  env.SetRand([](int64_t) { return 0; });
  Make();
  sender.FailAll();
  for (int i = 0; i < 9; ++i) SendOne("n");
  sender.SucceedAll();
  SendOne("ok");
  EXPECT_EQ(Main().StartSleepTime, 0);
  EXPECT_EQ(Main().SleepTime, 0);
  EXPECT_EQ(rd->Stats().ReqCount, 0);  // evaluated and reset
  EXPECT_EQ(Main().FailedCount, 0);

  sender.FailAll();
  for (int i = 0; i < 10; ++i) SendOne("x");
  ASSERT_EQ(Main().SleepTime, 30);
  env.Advance(seconds(31));
  // After the window: one success among the attempts of the next ten sends.
  int calls = 0;
  sender.SetScript([&](bool, int, const auto&) { return ++calls == 2; });
  for (int i = 0; i < 10; ++i) SendOne("y");
  EXPECT_EQ(Main().StartSleepTime, 0);
  EXPECT_EQ(Main().SleepTime, 0);
  // The ladder starts again at 30.
  sender.FailAll();
  for (int i = 0; i < 10; ++i) SendOne("z");
  EXPECT_EQ(Main().SleepTime, 30);
}

TEST_F(BatchSenderTest, GrayPathIsAbsentWhenUnsetAndIndependentOtherwise) {
  Make();
  sender.FailAll();
  env.SetRand([](int64_t) { return 0; });
  for (int i = 0; i < 12; ++i) SendOne("g");
  EXPECT_EQ(sender.Count(true), 0u);
  EXPECT_EQ(counters.TransferGrayRetryNum, 0);
  EXPECT_EQ(Gray().FailedCount, 0);
  EXPECT_EQ(Gray().SleepTime, 0);
  EXPECT_FALSE(fs::exists(cfg.Resender.Datadirgray));

  TempDir other;
  Reconfigure([&](GlobalConfig& c) {
    c.Transfer.Gray = "/zantor3/transfer/gray";
    c.Resender.Datadir = other / "data";
    c.Resender.Datadirgray = other / "datagray";
  });
  Make();
  sender.Clear();
  counters.TransferRetryNum = 0;
  // Main fails, gray succeeds: spooled for main only.
  sender.SetScript([](bool gray, int, const auto&) { return gray; });
  SendOne("m-fails");
  EXPECT_EQ(sender.Count(false), 3u);
  EXPECT_EQ(sender.Count(true), 1u);
  EXPECT_EQ(SpooledMetrics(other / "data"), (std::vector<std::string>{"m-fails"}));
  EXPECT_FALSE(fs::exists(other / "datagray"));

  // Gray fails, main succeeds: spooled for gray only.
  sender.Clear();
  sender.SetScript([](bool gray, int, const auto&) { return !gray; });
  LogDelta gray1("[ERROR][grpc][sendData] sender to transfer gray failed, retry  1\n");
  SendOne("g-fails");
  EXPECT_EQ(sender.Count(false), 1u);
  EXPECT_EQ(sender.Count(true), 3u);
  EXPECT_EQ(counters.TransferGrayRetryNum, 2);
  EXPECT_EQ(counters.TransferRetryNum, 2);  // from the first batch only
  EXPECT_EQ(gray1.Added(), 1u);
  EXPECT_EQ(SpooledMetrics(other / "datagray"), (std::vector<std::string>{"g-fails"}));
  EXPECT_EQ(SpooledMetrics(other / "data"), (std::vector<std::string>{"m-fails"}));

  // Both clusters get the same batch, unchanged.
  sender.Clear();
  sender.SucceedAll();
  for (int i = 0; i < 4; ++i) rd->AppendData(Value(Name("same", i)));
  Run(rd->SendData());
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].batch, calls[1].batch);
  EXPECT_EQ(calls[0].metrics, calls[1].metrics);
  EXPECT_EQ(calls[0].metrics.size(), 4u);
}

TEST_F(BatchSenderTest, GrayWindowOpensAloneAndSpoolsToTheGrayDirectory) {
  Reconfigure([](GlobalConfig& c) {
    c.Transfer.Gray = "/zantor3/transfer/gray";
    c.Resender.Enabled = false;
  });
  env.SetRand([](int64_t) { return 0; });
  Make();
  sender.SetScript([](bool gray, int, const auto&) { return !gray; });
  for (int i = 0; i < 10; ++i) SendOne("w");
  EXPECT_EQ(Gray().SleepTime, 30);
  const int64_t start = Gray().StartSleepTime;
  EXPECT_GT(start, 0);
  EXPECT_EQ(Main().SleepTime, 0);

  sender.Clear();
  ::testing::internal::CaptureStdout();
  SendOne("in-gray-window");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sender.Count(false), 1u);  // the main cluster is still tried
  EXPECT_EQ(sender.Count(true), 0u);
  EXPECT_EQ(out, "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(start) + ", sleep time: 30\n");
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadirgray), (std::vector<std::string>{"in-gray-window"}));
  EXPECT_FALSE(fs::exists(cfg.Resender.Datadir));
}

TEST_F(BatchSenderTest, ShutdownSpoolsTheBatchInFlightAndEverythingQueuedForEachCluster) {
  Reconfigure([](GlobalConfig& c) {
    c.Transfer.Gray = "/zantor3/transfer/gray";
    c.Package.Size = 2;
  });
  env.SetRand([](int64_t) { return 0; });
  Make(4);
  // The main cluster answers only after ten seconds; the gray one would succeed.
  sender.SetDelay(std::chrono::seconds(10));
  sender.SetScript([](bool gray, int, const auto&) { return gray; });
  rd->StoreMetricValue();
  loop.RunFor(seconds(1));
  Scope producers(loop);
  producers.Spawn(Produce(rd->receive_queue(), Values("v", 2)));
  loop.RunFor(seconds(1));
  ASSERT_EQ(sender.Count(false), 1u) << "v0 and v1 are being sent to the main cluster";
  // A pass puts six more: four fill the queue, two wait with their pass.
  producers.Spawn(Produce(rd->receive_queue(), Values("w", 6)));
  EXPECT_EQ(rd->receive_queue().Size(), 4u);
  EXPECT_EQ(rd->receive_queue().Waiting(), 1u);

  const size_t stored = rd->Shutdown();
  // Nothing was delivered to either cluster yet: all eight values go to both directories, in
  // order, at once.
  const std::vector<std::string> all{"v0", "v1", "w0", "w1", "w2", "w3", "w4", "w5"};
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir), all);
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadirgray), all);
  EXPECT_EQ(stored, 16u);
  // The call in flight ends later; nothing is sent or spooled again.
  loop.RunFor(seconds(60));
  EXPECT_EQ(sender.Count(false), 1u);
  EXPECT_EQ(sender.Count(true), 0u);
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir), all);
  EXPECT_EQ(rd->ActiveTasks(), 0u);
  EXPECT_EQ(producers.Active(), 0u);
}

TEST_F(BatchSenderTest, ShutdownWithResendOffCountsTheLoss) {
  Reconfigure([](GlobalConfig& c) { c.Resender.Enabled = false; });
  Make();
  for (int i = 0; i < 3; ++i) rd->AppendData(Value(Name("x", i)));
  LogDelta lost(
      "[ERROR][cache][Shutdown] 3 values for the main cluster lost at stop: resend is "
      "disabled");
  EXPECT_EQ(rd->Shutdown(), 0u);
  EXPECT_EQ(counters.LostNum, 3);
  EXPECT_EQ(lost.Added(), 1u);
  EXPECT_FALSE(fs::exists(cfg.Resender.Datadir));
}

}  // namespace
}  // namespace agent
