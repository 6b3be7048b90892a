// The receive queue consumer, batching, the attempts with their pauses and counters, the gray
// path and the back-off windows of the batch sender.
#include "pipeline/receive_data.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "pipeline/pipeline_support.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using std::chrono::seconds;

// Drives a ReceiveData directly or through its consumer and timer, and checks what reaches the
// scripted sender, the counters, the log and the spool directories. Values enter through the
// receive queue, Consume or appendData; a full batch, a timer tick or sendData then sends them to
// the main cluster and, when Transfer.Gray is set, to the gray one as well. Make builds the object
// under test, so a test that replaces rand does so before calling it. A fake clock records the
// pauses and is advanced by the tests, so minutes of back-off cost no real time; the last test
// takes a real clock. rd is the last member and is therefore destroyed first, before the sender,
// spool and counters it was given.
class ReceiveDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::testing::LogCapture::Shared();
    cfg = PipelineConfig(dir.path());
    config.Publish(cfg);
  }
  // Changes the published configuration but not cfg, which keeps the values from SetUp. A test
  // that moves a spool directory has to look in the new place, not in cfg.
  void Reconfigure(const std::function<void(GlobalConfig&)>& change) { config.Update(change); }
  ReceiveData& Make(int64_t capacity = 1000) {
    rd = std::make_unique<ReceiveData>(config, capacity, sender, spool, counters, clock, rand);
    return *rd;
  }
  // Sends a one-value batch named `metric`.
  void SendOne(const std::string& metric) {
    rd->appendData(Value(metric));
    rd->sendData();
  }
  // Reads the metric names back from the spool files, in order of file name and then of line. A
  // missing directory gives an empty list, so a test that cares whether the directory was created
  // checks that separately.
  std::vector<std::string> SpooledMetrics(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& name : Entries(d))
      for (const auto& line : Lines(d + "/" + name)) {
        MetricValue v;
        // A line that does not decode fails the test but does not end the loop, so the remaining
        // lines are still listed.
        EXPECT_TRUE(json::Decode(line, v).ok()) << line;
        out.push_back(v.Metric);
      }
    return out;
  }

  // Declared first and so destroyed last: the directory is removed after the objects that may
  // still write into it are gone.
  TempDir dir;
  GlobalConfig cfg;
  ConfigHolder config;
  FakeClock clock;
  FakeSender sender;
  PipelineCounters counters;
  Spool spool{config, clock};
  // The longest pause each time, so the tests see the bounds.
  RandFn rand = [](int64_t n) { return n > 0 ? n - 1 : 0; };
  std::unique_ptr<ReceiveData> rd;
};

TEST_F(ReceiveDataTest, BatchesBySizeThenByTimer) {
  // "size" 100: 250 values leave as two batches of 100 at once and 50 at the next tick.
  Make();
  ::testing::internal::CaptureStdout();
  // Standard output is captured before the consumer starts and read after Stop, so the start line
  // cannot slip past the capture.
  rd->StoreMetricValue();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(rd->receiveQueue().Push(Value(Name("v", i))));
  // Both conditions are needed: when the second batch has left, some of the last 50 values may
  // still be waiting in the queue, and the tick below would then send too few.
  ASSERT_TRUE(WaitFor([&] { return sender.Count(false) == 2 && rd->BatchLen() == 50; }));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{100, 100}));
  rd->TimerTick();
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(rd->BatchLen(), 0u);
  rd->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cache][PackageDataTimer] start consumer data.\n"), std::string::npos);

  // Values keep their order across batches.
  std::vector<std::string> seen;
  // Joins the three calls into one list of 100 + 100 + 50 names, which must count up from v0 to
  // v249 without a gap or a swap.
  for (const auto& c : sender.Calls()) seen.insert(seen.end(), c.metrics.begin(), c.metrics.end());
  ASSERT_EQ(seen.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[i], Name("v", i));
  // The consumer started after a random pause below 10 s.
  ASSERT_FALSE(clock.Sleeps().empty());
  // The fixture's rand returns n - 1, so a bound of 10 gives 9. The fake clock notes the pause as
  // its first entry.
  EXPECT_EQ(clock.Sleeps().front(), seconds(9));
  EXPECT_EQ(counters.TransferRetryNum.load(), 0);
}

TEST_F(ReceiveDataTest, TimerTaskSendsWhatGathered) {
  Make();
  rd->TimerTick();  // nothing gathered: no request
  EXPECT_EQ(sender.Calls().size(), 0u);
  // The period is given here in milliseconds, so the test does not depend on the configured
  // Frequency of 60.
  rd->StartTimer(std::chrono::milliseconds(5));
  for (int i = 0; i < 3; ++i) rd->appendData(Value(Name("t", i)));
  ASSERT_TRUE(WaitFor([&] { return sender.Count(false) >= 1; }));
  rd->Stop();
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{3}));
}

TEST_F(ReceiveDataTest, TimerWithoutAPeriodFallsBackToOneMinute) {
  Make();
  // LogDelta marks the log position when it is built, so it has to come before the call whose line
  // it counts.
  LogDelta fallback(
      "[ERROR][cache][PackageDataTimer] package frequency 0 is not positive, using 60 seconds");
  rd->PackageDataTimer(0);
  EXPECT_EQ(fallback.Added(), 1u);
  // The fallback still starts a timer with a period of a minute; Stop ends it without waiting for
  // that minute.
  rd->Stop();
}

TEST_F(ReceiveDataTest, QueueWithoutACapacityTakesTheFallback) {
  // Zero and a negative length take the same way: the constructor logs the bad value once and
  // builds a queue of 100000.
  for (int64_t queuelen : {0, -5}) {
    LogDelta fallback("[ERROR][cache][ReceiveData] package queuelen " + std::to_string(queuelen) +
                      " is not positive, using 100000");
    Make(queuelen);
    EXPECT_EQ(rd->receiveQueue().Capacity(), 100000u);
    EXPECT_EQ(fallback.Added(), 1u);
  }
}

TEST_F(ReceiveDataTest, SizeZeroSendsEveryValueAlone) {
  Reconfigure([](GlobalConfig& c) { c.Package.Size = 0; });
  Make();
  // Consume is called directly, without the consumer task. A batch of one value already reaches a
  // size of 0, so three values make three calls.
  for (int i = 0; i < 3; ++i) rd->Consume(Value(Name("s", i)));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{1, 1, 1}));
}

TEST_F(ReceiveDataTest, SizeIsReadAtEachValue) {
  Make();
  for (int i = 0; i < 5; ++i) rd->Consume(Value(Name("a", i)));
  EXPECT_EQ(sender.Count(false), 0u);
  // Five values wait under the size of 100. Once the size is 6, the next value brings the batch to
  // 6 and sends it, which shows that the limit is not fixed at construction.
  Reconfigure([](GlobalConfig& c) { c.Package.Size = 6; });
  rd->Consume(Value("a5"));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{6}));
}

TEST_F(ReceiveDataTest, ValueTakenFromAQueueThatStaysFullIsDropped) {
  Make(2);
  // Fills both places of the queue. No consumer is running, so the queue stays full while Consume
  // is handed a further value.
  ASSERT_TRUE(rd->receiveQueue().TryPush(Value("q0")));
  ASSERT_TRUE(rd->receiveQueue().TryPush(Value("q1")));
  LogDelta exceed("[ERROR][cache][StoreMetricValue] receiveQueue len exceed!");
  rd->Consume(Value("taken"));  // the queue is still full after the take
  EXPECT_EQ(rd->BatchLen(), 0u);
  EXPECT_EQ(rd->Dropped(), 1);
  EXPECT_EQ(exceed.Added(), 1u);
  // With room left the value joins the batch.
  ASSERT_TRUE(rd->receiveQueue().TryPop());
  rd->Consume(Value("kept"));
  EXPECT_EQ(rd->BatchLen(), 1u);
  EXPECT_EQ(rd->Dropped(), 1);
}

TEST_F(ReceiveDataTest, RetriesWithPausesAndCounters) {
  Make();
  // Attempts count from 0, so the first two fail and the third succeeds.
  sender.SetScript([](bool, int attempt, const auto&) { return attempt == 2; });
  LogDelta retry0("[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  0\n");
  LogDelta retry1("[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  1\n");
  for (int i = 0; i < 3; ++i) rd->appendData(Value(Name("r", i)));
  rd->sendData();

  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(calls[i].gray);
    EXPECT_EQ(calls[i].attempt, i);
    EXPECT_EQ(calls[i].metrics.size(), 3u);
  }
  // One pause follows each of the two failures. With rand giving n - 1, 4 s and 29 s are the
  // longest pauses under bounds of 5 and 30.
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{seconds(4), seconds(29)}));
  EXPECT_EQ(counters.TransferRetryNum.load(), 2);
  EXPECT_EQ(rd->Stats().SuccessCount.load(), 1);
  EXPECT_EQ(rd->Stats().FailedCount.load(), 2);
  // ReqCount goes up once per batch, while the success and failure counts go up per attempt: 1
  // request, 2 failures, 1 success.
  EXPECT_EQ(rd->Stats().ReqCount.load(), 1);
  EXPECT_EQ(retry0.Added(), 1u);
  EXPECT_EQ(retry1.Added(), 1u);
  EXPECT_EQ(rd->BatchLen(), 0u);
  EXPECT_TRUE(Entries(cfg.Resender.Datadir).empty());  // delivered: nothing spooled
}

TEST_F(ReceiveDataTest, ThirdFailureSpoolsOnlyWhenResendEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    // A directory of its own for each round, so files spooled in the first round cannot hide a
    // wrong result in the second.
    TempDir root;
    Reconfigure([&](GlobalConfig& c) {
      c.Resender.Enabled = enabled;
      c.Resender.Datadir = root / "data";
    });
    // Building a new object also starts the statistics from zero, so FailedCount is 3 in both
    // rounds and not 6 in the second.
    Make();
    sender.FailAll();
    for (int i = 0; i < 3; ++i) rd->appendData(Value(Name("f", i)));
    rd->sendData();
    EXPECT_EQ(rd->Stats().FailedCount.load(), 3);
    EXPECT_EQ(rd->BatchLen(), 0u);
    if (enabled)
      EXPECT_EQ(SpooledMetrics(root / "data"), (std::vector<std::string>{"f0", "f1", "f2"}));
    else
      EXPECT_FALSE(fs::exists(root / "data"));
  }
}

// Sends one-value batches 5 s apart against a cluster that always fails and records every
// window the back-off opens: (start, length).
TEST_F(ReceiveDataTest, BreakerWindowsGrowThirtySixtyOneTwentyThreeHundred) {
  // With resend off, three failed attempts leave nothing on disk. Whatever is found in the spool
  // directory at the end must come from sends inside a window.
  Reconfigure([](GlobalConfig& c) { c.Resender.Enabled = false; });
  // Zero pauses between attempts keep the sends exactly 5 s apart.
  rand = [](int64_t) { return 0; };
  Make();
  sender.FailAll();
  std::vector<std::pair<int64_t, int64_t>> windows;
  size_t spooled_in_window = 0;
  const int64_t t0 = clock.NowUnix();
  // The limit of 400 steps, 2000 s of fake time, ends the loop when the back-off never opens five
  // windows.
  for (int step = 0; step < 400 && windows.size() < 5; ++step) {
    const int64_t now = clock.NowUnix();
    const int64_t start = rd->Stats().StartSleepTime.load(), len = rd->Stats().SleepTime.load();
    // Repeats the window rule on the state before the send. For a window opened at 45 with length
    // 30, a send at 70 is inside (25 < 30) and one at 75 is outside (30 < 30 is false).
    const bool open = start > 0 && now - start < len;
    const size_t calls_before = sender.Count(false);
    SendOne(Name("b", step));
    if (open) {
      // Inside a window: no attempt, spooled although "resend" is off.
      EXPECT_EQ(sender.Count(false), calls_before) << "step " << step;
      ++spooled_in_window;
    } else {
      // Outside a window the batch gets its full three attempts, as the cluster fails them all.
      EXPECT_EQ(sender.Count(false), calls_before + 3) << "step " << step;
    }
    const int64_t s2 = rd->Stats().StartSleepTime.load();
    // A new window is recognised by its start and not by its length, because the fourth and fifth
    // windows are both 300 s long. A start of 0 means that no window is open.
    if (s2 != start && s2 != 0) windows.emplace_back(s2 - t0, rd->Stats().SleepTime.load());
    clock.Advance(seconds(5));
  }
  ASSERT_EQ(windows.size(), 5u);
  std::vector<int64_t> lengths;
  for (auto& w : windows) lengths.push_back(w.second);
  EXPECT_EQ(lengths, (std::vector<int64_t>{30, 60, 120, 300, 300}));
  // The first window opens at the tenth failed send (t0 + 45 s).
  EXPECT_EQ(windows[0].first, 45);
  EXPECT_GT(spooled_in_window, 0u);
  // Each send carries one value, so the number of spooled metrics equals the number of sends made
  // inside windows.
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir).size(), spooled_in_window);
  // Nothing on the gray side.
  EXPECT_EQ(sender.Count(true), 0u);
  EXPECT_EQ(rd->Stats().SleepTimeGray.load(), 0);
}

TEST_F(ReceiveDataTest, OneSuccessClosesTheBreaker) {
  rand = [](int64_t) { return 0; };
  Make();
  sender.FailAll();
  for (int i = 0; i < 10; ++i) SendOne("x");
  ASSERT_EQ(rd->Stats().SleepTime.load(), 30);
  // One second more than the window of 30, so the next send is attempted again.
  clock.Advance(seconds(31));
  // After the window: one success among the attempts of the next ten sends.
  int calls = 0;
  // The first send fails once and succeeds on its second attempt; the other nine sends fail
  // completely. That single success among the ten is enough to clear the window state.
  sender.SetScript([&](bool, int, const auto&) { return ++calls == 2; });
  for (int i = 0; i < 10; ++i) SendOne("y");
  EXPECT_EQ(rd->Stats().StartSleepTime.load(), 0);
  EXPECT_EQ(rd->Stats().SleepTime.load(), 0);
  EXPECT_EQ(rd->Stats().ReqCount.load(), 0);
  // The ladder starts again at 30.
  sender.FailAll();
  // Ten failing sends open a window of 30 again, not 60, so the success also reset the length.
  for (int i = 0; i < 10; ++i) SendOne("z");
  EXPECT_EQ(rd->Stats().SleepTime.load(), 30);
}

TEST_F(ReceiveDataTest, NineFailuresThenASuccessOpenNothing) {
  rand = [](int64_t) { return 0; };
  Make();
  sender.FailAll();
  // Nine sends with three failed attempts each are 27 failures, yet nothing is decided before the
  // tenth request.
  for (int i = 0; i < 9; ++i) SendOne("n");
  sender.SucceedAll();
  SendOne("ok");
  EXPECT_EQ(rd->Stats().StartSleepTime.load(), 0);
  EXPECT_EQ(rd->Stats().SleepTime.load(), 0);
  EXPECT_EQ(rd->Stats().ReqCount.load(), 0);  // evaluated and reset
  EXPECT_EQ(rd->Stats().FailedCount.load(), 0);
}

TEST_F(ReceiveDataTest, GrayEmptyMeansNoGrayAttemptsNorSpool) {
  Make();
  sender.FailAll();
  // Twelve sends go past the ten after which the back-off is evaluated, so a gray window would
  // show up here if gray failures were counted.
  for (int i = 0; i < 12; ++i) SendOne("g");
  EXPECT_EQ(sender.Count(true), 0u);
  EXPECT_EQ(counters.TransferGrayRetryNum.load(), 0);
  EXPECT_EQ(rd->Stats().FailedCountGray.load(), 0);
  EXPECT_EQ(rd->Stats().SleepTimeGray.load(), 0);
  EXPECT_FALSE(fs::exists(cfg.Resender.Datadirgray));
}

TEST_F(ReceiveDataTest, GrayPathIsIndependentOfTheMainOne) {
  Reconfigure([](GlobalConfig& c) { c.Transfer.Gray = "/zantor3/transfer/gray"; });
  Make();
  // Main fails, gray succeeds: spooled for main only.
  sender.SetScript([](bool gray, int, const auto&) { return gray; });
  SendOne("m-fails");
  EXPECT_EQ(sender.Count(false), 3u);
  // The gray cluster accepts its first attempt while main uses up all three, so neither side's
  // result changes the number of attempts on the other.
  EXPECT_EQ(sender.Count(true), 1u);
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir), (std::vector<std::string>{"m-fails"}));
  EXPECT_FALSE(fs::exists(cfg.Resender.Datadirgray));

  // Gray fails, main succeeds: spooled for gray only.
  sender.Clear();
  sender.SetScript([](bool gray, int, const auto&) { return !gray; });
  LogDelta gray1("[ERROR][grpc][sendData] sender to transfer gray failed, retry  1\n");
  SendOne("g-fails");
  EXPECT_EQ(sender.Count(false), 1u);
  EXPECT_EQ(sender.Count(true), 3u);
  // Three failed attempts add 2, not 3: the last failure is not followed by another try.
  EXPECT_EQ(counters.TransferGrayRetryNum.load(), 2);
  EXPECT_EQ(counters.TransferRetryNum.load(), 2);  // from the first batch only
  EXPECT_EQ(gray1.Added(), 1u);
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadirgray), (std::vector<std::string>{"g-fails"}));
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir), (std::vector<std::string>{"m-fails"}));
}

TEST_F(ReceiveDataTest, BothClustersGetTheSameUnchangedBatch) {
  Reconfigure([](GlobalConfig& c) { c.Transfer.Gray = "/zantor3/transfer/gray"; });
  Make();
  for (int i = 0; i < 4; ++i) rd->appendData(Value(Name("same", i)));
  rd->sendData();
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Compares the addresses of the value lists: both clusters are handed the same batch object, not
  // two equal copies.
  EXPECT_EQ(calls[0].batch, calls[1].batch);
  EXPECT_EQ(calls[0].metrics, calls[1].metrics);
  EXPECT_EQ(calls[0].metrics.size(), 4u);
}

TEST_F(ReceiveDataTest, GrayWindowOpensAloneAndSpoolsToTheGrayDirectory) {
  Reconfigure([](GlobalConfig& c) {
    c.Transfer.Gray = "/zantor3/transfer/gray";
    // With resend off, a file in the gray directory can only come from the open gray window.
    c.Resender.Enabled = false;
  });
  rand = [](int64_t) { return 0; };
  Make();
  sender.SetScript([](bool gray, int, const auto&) { return !gray; });
  for (int i = 0; i < 10; ++i) SendOne("w");
  EXPECT_EQ(rd->Stats().SleepTimeGray.load(), 30);
  const int64_t start = rd->Stats().StartSleepTimeGray.load();
  // The pauses are zero and the test has not advanced the clock, so the window starts at the
  // current second.
  EXPECT_EQ(start, clock.NowUnix());
  EXPECT_EQ(rd->Stats().SleepTime.load(), 0);

  sender.Clear();
  ::testing::internal::CaptureStdout();
  SendOne("in-gray-window");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sender.Count(false), 1u);  // the main cluster is still tried
  EXPECT_EQ(sender.Count(true), 0u);
  // The tenth send reset the counts, so this send is request 1 with no attempts behind it.
  // Comparing the whole output also shows that the main side prints nothing.
  EXPECT_EQ(out, "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(start) + ", sleep time: 30\n");
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadirgray), (std::vector<std::string>{"in-gray-window"}));
  EXPECT_FALSE(fs::exists(cfg.Resender.Datadir));
}

TEST_F(ReceiveDataTest, StopEndsASendStuckInItsPauses) {
  // A real clock and the longest pauses (4 s, 29 s): Stop cuts them short, and the batch is
  // kept on disk.
  rd = std::make_unique<ReceiveData>(config, 10, sender, spool, counters, RealClock(), rand);
  sender.FailAll();
  // Added before the timer starts, so the first tick already finds a batch to send.
  rd->appendData(Value("stuck"));
  rd->StartTimer(std::chrono::milliseconds(1));
  // Waits for the first failed attempt, after which the send enters its 4 s pause.
  ASSERT_TRUE(WaitFor([&] { return sender.Count(false) >= 1; }));
  rd->Stop();
  // A count of 1 means that Stop also gave up the two remaining attempts, not just the pause.
  EXPECT_EQ(sender.Count(false), 1u);
  EXPECT_EQ(SpooledMetrics(cfg.Resender.Datadir), (std::vector<std::string>{"stuck"}));
}

}  // namespace
}  // namespace agent
