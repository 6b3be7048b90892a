// The heartbeat calls and the two periodic tasks against real in-process gRPC servers.
#include "upstream/hbs_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "upstream/hash_ring.h"
#include "upstream_fixture.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::FakeUpstream;
using ::testing::HasSubstr;
using testing::LogCapture;

bool IsUuidV4(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

class HbsClientTest : public ::testing::Test {
 protected:
  HbsClientTest()
      : cfg_(testing::TestConfig()),
        cache_(names_, cfg_),
        hbs_(
            cfg_, cache_, stats_,
            [this](const std::string& label, double v) {
              gauge_label_ = label;
              gauge_value_ = v;
            },
            clock_) {
    clock_.SetUnix(1700000123);
  }

  LogCapture& log_ = LogCapture::Shared();
  NameContainer names_;
  ConfigHolder cfg_;
  FakeClock clock_;
  GrpcCache cache_;
  UpstreamStats stats_;
  std::string gauge_label_;
  double gauge_value_ = -1;
  HbsClient hbs_;
};

TEST_F(HbsClientTest, FourCallsReturnTheRepliesAsReceived) {
  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  zantor3::MonitorItemsResponse items;
  auto* it = items.add_monitoritems();
  it->set_id(5);
  it->set_scriptname("check.sh");
  it->set_frequency(30);
  items.add_monitorprocesses()->set_processname("nginx");
  items.add_monitorports(443);
  h.SetMonitorItems(items);
  zantor3::KernelLogConfResponse klog;
  auto* k = klog.add_klogconfs();
  k->set_id(1);
  k->set_name("oom");
  k->set_content("Out of memory");
  h.SetKlogConfs(klog);

  size_t mark = log_.Mark();
  auto plugins = hbs_.MinePlugins("127.0.0.2");
  ASSERT_TRUE(plugins.ok()) << plugins.error();
  ASSERT_EQ(plugins->monitoritems_size(), 1);
  EXPECT_EQ(plugins->monitoritems(0).scriptname(), "check.sh");
  EXPECT_EQ(plugins->monitorprocesses(0).processname(), "nginx");
  EXPECT_THAT(plugins->monitorports(), ElementsAre(443u));

  auto alive = hbs_.MineHeartbeatAlive(7, "127.0.0.2");
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->count(), 7);

  auto keywords = hbs_.MineKernelLogKeywords("bm-host-1");
  ASSERT_TRUE(keywords.ok());
  ASSERT_EQ(keywords->klogconfs_size(), 1);
  EXPECT_EQ(keywords->klogconfs(0).content(), "Out of memory");

  ASSERT_TRUE(hbs_.ReportVersion("127.0.0.2", "2.4.4").ok());

  // What the server received.
  auto a = h.Alives();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ip(), "127.0.0.2");
  EXPECT_EQ(a[0].count(), 7);
  EXPECT_EQ(a[0].timestamp(), 1700000123);
  EXPECT_TRUE(IsUuidV4(a[0].sessionid()));
  EXPECT_EQ(h.KlogCalls().at(0).ip(), "bm-host-1");
  EXPECT_EQ(h.KlogCalls().at(0).timestamp(), 1700000123);
  EXPECT_EQ(h.Versions().at(0).version(), "2.4.4");
  EXPECT_TRUE(IsUuidV4(h.MonitorItemsCalls().at(0).sessionid()));
  EXPECT_NE(h.MonitorItemsCalls().at(0).sessionid(), a[0].sessionid());

  // One connection, dialled once and reused by all four.
  EXPECT_EQ(stats_.HbsCreateGrpcConnections.load(), 1);
  EXPECT_EQ(gauge_label_, "HbsCreate");
  EXPECT_EQ(gauge_value_, 1);
  EXPECT_EQ(h.Peers().size(), 1u);
  EXPECT_EQ(cache_.GetConnNums().at(h.Addr()), 1);

  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MinePlugins] request to hbs " + h.Addr() +
                              ",body: Ip: \"127.0.0.2\" SessionId: \""));
  EXPECT_THAT(text,
              HasSubstr("[INFO][grpc][MinePlugins] response from hbs " + h.Addr() +
                        ",body: MonitorItems { Id: 5 Frequency: 30 ScriptName: \"check.sh\" }"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MineHeartbeatAlive] request to hbs " + h.Addr() +
                              R"(,body: {"Ip":"127.0.0.2","SessionId":")"));
  EXPECT_THAT(text, HasSubstr(R"("TimeStamp":1700000123,"Count":7})"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " + h.Addr() +
                              R"(,body: {"Ip":"127.0.0.2","Count":7,"TimeStamp":1700000123})"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "[INFO][grpc][MineKernelLogKeywords] response from hbs " + h.Addr() +
          R"(,body: {"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":""}],"SessionId":")"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] request to hbs " + h.Addr() +
                              ",body: Ip: \"127.0.0.2\" Version: \"2.4.4\""));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] response from hbs " + h.Addr()));
}

TEST_F(HbsClientTest, EveryCallGoesToTheServerTheRingAssigns) {
  FakeUpstream h1("127.0.0.2"), h2("127.0.0.3"), h3("127.0.0.4");
  testing::Register(names_, "heartbeatns", {&h1, &h2, &h3});
  HashRing ring(20);
  for (auto* s : {&h1, &h2, &h3}) ring.Add(s->Addr());
  std::string want = *ring.Get("127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hbs_.MinePlugins("127.0.0.2").ok());
    ASSERT_TRUE(hbs_.MineHeartbeatAlive(i, "127.0.0.2").ok());
    ASSERT_TRUE(hbs_.MineKernelLogKeywords("127.0.0.2").ok());
    ASSERT_TRUE(hbs_.ReportVersion("127.0.0.2", "2.4.4").ok());
  }
  for (auto* s : {&h1, &h2, &h3}) EXPECT_EQ(s->Calls(), s->Addr() == want ? 12 : 0) << s->Addr();
}

TEST_F(HbsClientTest, FailuresAreReturnedAndClearNothing) {
  // No heartbeat server registered.
  size_t mark = log_.Mark();
  auto r = hbs_.MinePlugins("127.0.0.2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "shortname to zk node empty");
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr(
          "[ERROR][grpc][MinePlugins] connect to hbs failed, error:shortname to zk node empty"));

  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  ASSERT_TRUE(hbs_.ReportVersion("127.0.0.2", "2.4.4").ok());
  h.SetFail(true);
  mark = log_.Mark();
  EXPECT_FALSE(hbs_.MinePlugins("127.0.0.2").ok());
  EXPECT_FALSE(hbs_.MineHeartbeatAlive(1, "127.0.0.2").ok());
  EXPECT_FALSE(hbs_.MineKernelLogKeywords("127.0.0.2").ok());
  EXPECT_FALSE(hbs_.ReportVersion("127.0.0.2", "2.4.4").ok());
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR][grpc][MinePlugins] sync my plugins from hbs " + h.Addr() +
                              " failed: rpc error: code = Unavailable"));
  EXPECT_THAT(text, HasSubstr("[ERROR][grpc][MineHeartbeatAlive]get response from hbs " + h.Addr() +
                              " failed: "));
  EXPECT_THAT(text, HasSubstr("[ERROR][grpc][MineKernelLogKeywords] get response from hbs " +
                              h.Addr() + " failed: "));
  EXPECT_THAT(text, HasSubstr("[ERROR][grpc][ReportVersion] report version to hbs " + h.Addr() +
                              " failed: "));
  // The connection itself is healthy: it went back to the cache.
  EXPECT_EQ(cache_.GetConnNums().at(h.Addr()), 1);
  EXPECT_EQ(stats_.HbsCreateGrpcConnections.load(), 1);

  // heartbeat.timeout of 0: every call fails at once with a deadline error.
  h.SetFail(false);
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.Timeout = 0; });
  auto late = hbs_.MineHeartbeatAlive(1, "127.0.0.2");
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error(), HasSubstr("DeadlineExceeded"));
}

// ---------------------------------------------------------------------------
// Periodic tasks, driven by a pause source that records and returns at once.

struct Pauses {
  std::mutex mu;
  std::vector<milliseconds> seen;
  std::function<void(size_t)> on_pause;
  PauseFn Fn() {
    return [this](milliseconds d, std::stop_token st) {
      size_t n;
      {
        std::lock_guard lk(mu);
        seen.push_back(d);
        n = seen.size();
      }
      if (on_pause) on_pause(n);
      return !st.stop_requested();
    };
  }
};

TEST_F(HbsClientTest, LivenessSignalsAreNumberedAndFailuresUseUpTheirNumber) {
  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.AliveInterval = 0; });  // 60 s
  h.SetFailNext(0);
  std::stop_source stop;
  Pauses p;
  p.on_pause = [&](size_t n) {
    if (n == 2) h.SetFailNext(1);  // the second signal fails
    if (n == 5) stop.request_stop();
  };
  HeartbeatTaskOptions opts;
  opts.pause = p.Fn();
  size_t mark = log_.Mark();
  UpdateHeartbeatAlive(hbs_, cfg_, stop.get_token(), opts);

  std::vector<int64_t> counts;
  for (const auto& a : h.Alives()) counts.push_back(a.count());
  EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4));
  for (auto d : p.seen) EXPECT_EQ(d, seconds(60));
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[INFO][cron][UpdateHeartbeatAlive] Count 1 alive signal got "
                              "response, timestamp: 1700000123, duration:60000000000\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed "
                              "in count 2: rpc error: code = Unavailable"));
  EXPECT_THAT(text, HasSubstr("Count 3 alive signal got response"));
}

TEST_F(HbsClientTest, LivenessCountWrapsAfterOneYearOfSignals) {
  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.AliveInterval = 5; });
  std::stop_source stop;
  Pauses p;
  p.on_pause = [&](size_t n) {
    if (n == 3) stop.request_stop();
  };
  HeartbeatTaskOptions opts;
  opts.pause = p.Fn();
  opts.initial_alive_count = 518399;
  size_t mark = log_.Mark();
  UpdateHeartbeatAlive(hbs_, cfg_, stop.get_token(), opts);

  std::vector<int64_t> counts;
  for (const auto& a : h.Alives()) counts.push_back(a.count());
  EXPECT_THAT(counts, ElementsAre(518400, 1));
  EXPECT_THAT(p.seen, ElementsAre(seconds(5), seconds(5), seconds(5)));
  std::string text = log_.Since(mark);
  size_t last = text.find(
      "Count 518400 alive signal got response, timestamp: 1700000123, duration:5000000000");
  size_t reset = text.find(
      "[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
  size_t first = text.find("Count 1 alive signal got response");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(reset, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(last, reset);
  EXPECT_LT(reset, first);
}

TEST_F(HbsClientTest, VersionIsReportedThreeTimesTenMinutesApart) {
  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  h.SetFailNext(2);  // the cluster is down for the first two ticks
  Pauses p;
  HeartbeatTaskOptions opts;
  opts.pause = p.Fn();
  size_t mark = log_.Mark();
  ReportVersion(hbs_, cfg_, "2.4.4", std::stop_token{}, opts);  // returns by itself

  // Ticks until the first success, then pause, report, pause, report, pause.
  EXPECT_THAT(p.seen, ElementsAre(seconds(1), seconds(1), seconds(1), seconds(600), seconds(600),
                                  seconds(600)));
  auto versions = h.Versions();
  ASSERT_EQ(versions.size(), 5u);  // two failures, three successes
  for (const auto& v : versions) {
    EXPECT_EQ(v.version(), "2.4.4");
    EXPECT_EQ(v.ip(), "127.0.0.2");
  }
  EXPECT_TRUE(log_.WaitFor(mark, "[INFO][cron][ReportVersion] Report version success"));
}

TEST_F(HbsClientTest, TasksEndWhenStopped) {
  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.AliveInterval = 3600; });
  auto start = std::chrono::steady_clock::now();
  {
    std::jthread alive = StartUpdateHeartbeatAlive(hbs_, cfg_);
    std::jthread version = StartReportVersion(hbs_, cfg_, "2.4.4");
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
}

}  // namespace
}  // namespace agent
