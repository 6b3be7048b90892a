// The delivery engine against a scripted transfer server, on simulated time: an outage of both
// clusters with a longer one of the gray cluster alone, the breaker's windows, the spool and its
// replay; every value reaches each cluster in the end. And the fan-out of synchronous callers.
#include "pipeline/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "pipeline/batch_sender.h"
#include "pipeline/pipeline_support.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EngineTest, OutageAndRecoveryLoseNothingOnEitherCluster) {
  TempDir tmp;
  GlobalConfig cfg = PipelineConfig(tmp.path());
  cfg.Package.Size = 10;
  cfg.Package.Frequency = 1;
  cfg.Resender.Splittime = 5;
  cfg.Transfer.Gray = "/zantor3/transfer/gray";
  ConfigHolder config(cfg);
  SimEnv env;
  env.SetRand([](int64_t) { return 0; });
  EventLoop loop(env);
  const int64_t t0 = env.NowUnix();
  // Main down from second 60 to 360; gray down from 60 to 500.
  FakeSender sender(loop);
  sender.SetDelay(milliseconds(20));
  std::multiset<std::string> main_got, gray_got;
  sender.SetScript([&](bool gray, int, const std::vector<MetricValuePtr>& values) {
    const int64_t t = env.NowUnix() - t0;
    const bool up = t < 60 || t >= (gray ? 500 : 360);
    if (up)
      for (const auto& v : values) (gray ? gray_got : main_got).insert(v->Metric);
    return up;
  });
  PipelineCounters counters;
  Spool spool(config, env);
  SpoolDir main_dir(spool, cfg.Resender.Datadir, "datadir");
  SpoolDir gray_dir(spool, cfg.Resender.Datadirgray, "datadirgray");
  BatchSender rd(loop, config, 100000, sender, main_dir, gray_dir, counters);
  rd.StoreMetricValue();
  rd.PackageDataTimer(1);
  rd.engine().StartReplay();

  // Five values a second for ten minutes, as a collection group would put them.
  std::set<std::string> produced;
  Scope producers(loop);
  int64_t longest_window = 0;
  for (int64_t sec = 0; sec < 600; ++sec) {
    std::vector<MetricValuePtr> values = Values(Name("s", sec) + "-", 5);
    for (const auto& v : values) produced.insert(v->Metric);
    producers.Spawn([](ReceiveQueue& q, std::vector<MetricValuePtr> v) -> Task<void> {
      co_await q.PushAll(std::move(v));
    }(rd.receive_queue(), std::move(values)));
    loop.RunFor(seconds(1));
    longest_window = std::max(longest_window, rd.Stats().Main.SleepTime);
  }
  EXPECT_GE(longest_window, 60) << "the breaker opened its windows during the outage";
  // Drain: the spool files are replayed once old enough.
  loop.RunFor(std::chrono::minutes(20));

  auto missing = [&](const std::multiset<std::string>& got) {
    size_t n = 0;
    for (const auto& p : produced) n += got.count(p) == 0;
    return n;
  };
  EXPECT_EQ(missing(main_got), 0u);
  EXPECT_EQ(missing(gray_got), 0u);
  EXPECT_EQ(counters.LostNum, 0);
  EXPECT_EQ(counters.DroppedNum, 0);
  EXPECT_TRUE(Entries(cfg.Resender.Datadir).empty());
  EXPECT_TRUE(Entries(cfg.Resender.Datadirgray).empty());
  rd.Shutdown();
  loop.RunFor(seconds(5));
  EXPECT_EQ(rd.ActiveTasks() + rd.engine().ActiveTasks(), 0u);
}

TEST(EngineTest, FanOutStopsAtTheFirstFailure) {
  SimEnv env;
  EventLoop loop(env);
  struct Case {
    bool gray;
    bool main_ok, gray_ok;
    std::vector<Cluster> calls;
    bool ok;
  };
  const Case cases[] = {
      {false, true, true, {Cluster::kMain}, true},
      {false, false, true, {Cluster::kMain}, false},
      {true, true, true, {Cluster::kMain, Cluster::kGray}, true},
      {true, false, true, {Cluster::kMain}, false},
      {true, true, false, {Cluster::kMain, Cluster::kGray}, false},
  };
  for (const Case& c : cases) {
    std::vector<Cluster> calls;
    std::function<Task<Status>(Cluster)> call = [&](Cluster cl) -> Task<Status> {
      calls.push_back(cl);
      const bool ok = cl == Cluster::kMain ? c.main_ok : c.gray_ok;
      if (!ok) co_return Error{cl == Cluster::kMain ? "main down" : "gray down"};
      co_return Status::Ok();
    };
    std::optional<Status> result;
    Scope s(loop);
    s.Spawn([](bool gray, std::function<Task<Status>(Cluster)> call,
               std::optional<Status>& out) -> Task<void> {
      Status st = co_await FanOut(gray, std::move(call));
      out = st;
    }(c.gray, call, result));
    loop.RunUntil([&] { return s.Active() == 0; }, seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok(), c.ok);
    EXPECT_EQ(calls, c.calls);
    if (!c.ok) {
      EXPECT_EQ(result->error(), c.main_ok ? "gray down" : "main down");
    }
  }
}

}  // namespace
}  // namespace agent
