// The heartbeat calls and the two periodic tasks against real in-process gRPC servers.
#include "upstream/hbs_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/pool.h"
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

// Matches lower-case text only. The third group must open with 4 (the version) and the fourth with
// 8, 9, a or b (the variant), so a UUID of another version fails. regex_match needs the whole
// string, and the static pattern is compiled once.
bool IsUuidV4(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Runs the client on a real loop against servers in the same process. Members are built in
// declaration order and destroyed in reverse, so client_ must stay below the config, names, cache,
// stats and clock it is given, and pool_ and out_ below loop_.
class HbsClientTest : public ::testing::Test {
 protected:
  // Two time sources are in play: the cache gets the loop's environment, while the client gets
  // clock_, which a test sets by hand without disturbing the loop's own timing.
  HbsClientTest()
      : cfg_(testing::TestConfig()),
        cache_(loop_, &pool_, loop_.env()),
        client_(out_, cfg_, names_, cache_, stats_, clock_),
        hbs_(this) {
    // A fixed time lets the tests compare timestamps exactly, in the server's copy of a request
    // and in the log text.
    clock_.SetNowUnix(1700000123);
  }

  // The calls, each run to its end on the loop.
  struct Calls {
    // Points back to the fixture, whose protected members a nested struct may use. It is set while
    // the fixture is still being built, which is fine as long as nothing is called through it
    // before the constructor ends.
    HbsClientTest* t;
    Result<zantor3lite::MonitorItemsResponse> MinePlugins(std::string ip) {
      return t->Await(t->client_.MinePlugins(std::move(ip)));
    }
    Result<zantor3lite::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t n, std::string ip) {
      return t->Await(t->client_.MineHeartbeatAlive(n, std::move(ip)));
    }
    Result<zantor3lite::KernelLogConfResponse> MineKernelLogKeywords(std::string ip) {
      return t->Await(t->client_.MineKernelLogKeywords(std::move(ip)));
    }
    Status ReportVersion(std::string ip, std::string v) {
      return t->Await(t->client_.ReportVersion(std::move(ip), std::move(v)));
    }
  };
  template <class T>
  T Await(Task<T> task) {
    return testing::AwaitOn(loop_, std::move(task));
  }

  // The capture is shared between tests, so a test takes a Mark first and reads with Since, which
  // keeps lines logged by earlier tests out of its checks.
  LogCapture& log_ = LogCapture::Shared();
  EventLoop loop_;
  WorkPool pool_{loop_, 1, "test-pool"};
  Outbound out_{loop_, &pool_};
  NameContainer names_;
  ConfigHolder cfg_;
  SimEnv clock_;  // stamps the requests
  GrpcCache cache_;
  UpstreamStats stats_;
  HbsClient client_;
  Calls hbs_;
};

// Follows all four calls in three places: the reply the caller gets, the request the server saw
// and the text that was logged. The server fills zantor3 messages and the client returns
// zantor3lite ones, so the field checks also show that the two definitions agree on the wire.
TEST_F(HbsClientTest, FourCallsReturnTheRepliesAsReceived) {
  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  zantor3::MonitorItemsResponse items;  // the server's messages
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

  // Taken before the first call, so that one read at the end covers the log lines of all four.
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

  // A host name instead of an address: the argument is sent as given, which the check of the
  // server's KlogCalls confirms below.
  auto keywords = hbs_.MineKernelLogKeywords("bm-host-1");
  ASSERT_TRUE(keywords.ok());
  ASSERT_EQ(keywords->klogconfs_size(), 1);
  EXPECT_EQ(keywords->klogconfs(0).content(), "Out of memory");

  ASSERT_TRUE(hbs_.ReportVersion("127.0.0.2", "2.4.4").ok());

  // What the server received.
  auto a = h.Alives();
  // An assertion that stops the test, because the lines below index a[0].
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ip(), "127.0.0.2");
  EXPECT_EQ(a[0].count(), 7);
  // The value set on clock_ in the fixture's constructor, not the time of day.
  EXPECT_EQ(a[0].timestamp(), 1700000123);
  EXPECT_TRUE(IsUuidV4(a[0].sessionid()));
  EXPECT_EQ(h.KlogCalls().at(0).ip(), "bm-host-1");
  EXPECT_EQ(h.KlogCalls().at(0).timestamp(), 1700000123);
  EXPECT_EQ(h.Versions().at(0).version(), "2.4.4");
  EXPECT_TRUE(IsUuidV4(h.MonitorItemsCalls().at(0).sessionid()));
  // Two calls through the same client carry different session ids, so an id belongs to a call and
  // not to the client or its connection.
  EXPECT_NE(h.MonitorItemsCalls().at(0).sessionid(), a[0].sessionid());

  // One connection, dialled once and reused by all four.
  EXPECT_EQ(stats_.HbsCreateGrpcConnections, 1);
  EXPECT_EQ(h.Peers().size(), 1u);
  EXPECT_EQ(cache_.GetConnNums().at(h.Addr()), 1);

  std::string text = log_.Since(mark);
  // The expected text stops at the opening quote of SessionId, because the id after it differs
  // from run to run.
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MinePlugins] request to hbs " + h.Addr() +
                              ",body: Ip: \"127.0.0.2\" SessionId: \""));
  // This form lists just the fields that were set: the item has an id, a frequency and a script
  // name, and nothing stands between them or after them for the rest.
  EXPECT_THAT(text,
              HasSubstr("[INFO][grpc][MinePlugins] response from hbs " + h.Addr() +
                        ",body: MonitorItems { Id: 5 Frequency: 30 ScriptName: \"check.sh\" }"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MineHeartbeatAlive] request to hbs " + h.Addr() +
                              R"(,body: {"Ip":"127.0.0.2","SessionId":")"));
  EXPECT_THAT(text, HasSubstr(R"("TimeStamp":1700000123,"Count":7})"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " + h.Addr() +
                              R"(,body: {"Ip":"127.0.0.2","Count":7,"TimeStamp":1700000123})"));
  // Unlike the plugin reply above, this one is logged as JSON with unset fields present: ShortName
  // was not filled in, yet it appears as an empty string.
  EXPECT_THAT(
      text,
      HasSubstr(
          "[INFO][grpc][MineKernelLogKeywords] response from hbs " + h.Addr() +
          R"(,body: {"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":""}],"SessionId":")"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] request to hbs " + h.Addr() +
                              ",body: Ip: \"127.0.0.2\" Version: \"2.4.4\""));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] response from hbs " + h.Addr()));
}

// Builds a second ring from the same addresses and expects the client to agree with it. Both rings
// must be made with the same argument, 20 here, or the owners could differ.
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
  // Three rounds of four calls make 12 on the owner of the address and 0 on the other two. The
  // count alone says nothing about which kind of call arrived.
  for (auto* s : {&h1, &h2, &h3}) EXPECT_EQ(s->Calls(), s->Addr() == want ? 12 : 0) << s->Addr();
}

// Goes through the failures in the order a call meets them: no name, a name without servers, a
// server that answers with an error, and a deadline that has already run out.
TEST_F(HbsClientTest, FailuresAreReturnedAndClearNothing) {
  // No heartbeat server registered.
  size_t mark = log_.Mark();
  auto r = hbs_.MinePlugins("127.0.0.2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "shortname to zk node empty");
  EXPECT_THAT(log_.Since(mark), HasSubstr("[grpc][GetOneHbsConn] get service addr failed, "
                                          "error:shortname to zk node empty"));
  // The name now exists but has no instances, which gives a different error text from a name that
  // was not registered at all.
  names_.SetNameBatch("heartbeatns", {}, {});
  EXPECT_EQ(hbs_.ReportVersion("127.0.0.2", "2.4.4").error(), "shortname length to zk node empty");
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr(
          "[ERROR][grpc][MinePlugins] connect to hbs failed, error:shortname to zk node empty"));

  FakeUpstream h("127.0.0.2");
  testing::Register(names_, "heartbeatns", {&h});
  // A successful call first, so the connection is already up and the failures below come from the
  // server's answer and not from dialling.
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
  // Still 1 after five calls, so none of the four failed ones caused a new dial.
  EXPECT_EQ(stats_.HbsCreateGrpcConnections, 1);

  // heartbeat.timeout of 0: every call fails at once with a deadline error.
  h.SetFail(false);
  // The server answers normally again, so the deadline is the one cause left for an error. The
  // change goes into the live holder, and the existing client must pick it up on its next call.
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.Timeout = 0; });
  auto late = hbs_.MineHeartbeatAlive(1, "127.0.0.2");
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error(), HasSubstr("DeadlineExceeded"));
}

// Compares ChooseServer with a separately built ring for five agent addresses, then shrinks the
// server list to one and expects the choice to follow.
TEST_F(HbsClientTest, TheRingChoosesOneServerPerAgentAddressAndItsConnectionIsReused) {
  FakeUpstream h1("127.0.0.2"), h2("127.0.0.3"), h3("127.0.0.4");
  testing::Register(names_, "heartbeatns", {&h1, &h2, &h3});
  HashRing ring(20);
  for (auto* s : {&h1, &h2, &h3}) ring.Add(s->Addr());
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.10", "127.0.0.11", "127.0.0.12"}) {
    cfg_.Update([&](GlobalConfig& c) { c.Ip = ip; });
    auto chosen = client_.ChooseServer(ip);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, *ring.Get(ip)) << ip;
    // Read anew for each address, since addresses that map to a server already dialled add no
    // connection.
    const int64_t created = stats_.HbsCreateGrpcConnections;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hbs_.ReportVersion(ip, "2.4.4").ok());
    // The three calls may add one connection at most: one if this server is new, none if an
    // earlier address had chosen it.
    EXPECT_LE(stats_.HbsCreateGrpcConnections, created + 1) << "reused after the first";
  }
  // One server: every agent address chooses it.
  testing::Register(names_, "heartbeatns", {&h2});
  // With h2 alone on the list it must own any key, even text that is not an address. This also
  // shows that a second Register reaches a client that has already chosen from the old list.
  for (const char* ip : {"127.0.0.2", "127.0.0.10", "10-1-2-3"}) {
    EXPECT_EQ(*client_.ChooseServer(ip), h2.Addr());
  }
}

// ---------------------------------------------------------------------------
// Periodic tasks, on simulated time against scripted replies.

class FakeHbs : public HbsApi {
 public:
  // Calls of each kind answered with a failure, by their number (1-based).
  std::set<int> fail_alive, fail_version;
  // Holds the count of each signal in call order, failed ones included.
  std::vector<int64_t> alive_counts;
  int versions = 0;

  // Like the other replies here, this finishes without waiting on anything, so a call takes no
  // simulated time and the tests can work out their ticks to the second.
  Task<Result<zantor3lite::MonitorItemsResponse>> MinePlugins(std::string) override {
    co_return zantor3lite::MonitorItemsResponse{};
  }
  Task<Result<zantor3lite::HeartbeatAliveResponse>> MineHeartbeatAlive(int64_t count,
                                                                       std::string) override {
    // Stored before the failure check, so the size is the number of the current call: 1 during the
    // first, which is how fail_alive counts.
    alive_counts.push_back(count);
    if (fail_alive.count(static_cast<int>(alive_counts.size())))
      co_return Error{"rpc error: code = Unavailable desc = down"};
    zantor3lite::HeartbeatAliveResponse r;
    r.set_count(count);
    r.set_timestamp(1700000123);
    co_return r;
  }
  Task<Result<zantor3lite::KernelLogConfResponse>> MineKernelLogKeywords(std::string) override {
    co_return zantor3lite::KernelLogConfResponse{};
  }
  Task<Status> ReportVersion(std::string, std::string) override {
    // Raised before the check for the same reason. It counts attempts, not successes.
    ++versions;
    if (fail_version.count(versions)) co_return Error{"down"};
    co_return Status::Ok();
  }
};

// The loop runs on env_, so RunFor moves simulated time and an hour costs next to nothing. cfg_
// and hbs_ are destroyed before scope_, so a task that uses them must have ended by the time a
// test returns.
class HeartbeatTaskTest : public ::testing::Test {
 protected:
  LogCapture& log_ = LogCapture::Shared();
  SimEnv env_;
  EventLoop loop_{env_};
  Scope scope_{loop_};
  ConfigHolder cfg_{testing::TestConfig()};
  FakeHbs hbs_;
};

TEST_F(HeartbeatTaskTest, LivenessSignalsAreNumberedAndFailuresUseUpTheirNumber) {
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.AliveInterval = 0; });  // 60 s
  // The second signal fails. It is not sent again: the next one goes out as number 3.
  hbs_.fail_alive = {2};
  size_t mark = log_.Mark();
  scope_.Spawn(UpdateHeartbeatAlive(scope_, hbs_, cfg_));
  loop_.RunFor(seconds(59));
  EXPECT_TRUE(hbs_.alive_counts.empty()) << "the first signal leaves one interval after start";
  // Together with the 59 seconds above this makes 300, which takes in the ticks at 60, 120, 180,
  // 240 and 300 seconds: five signals.
  loop_.RunFor(seconds(4 * 60 + 1));
  EXPECT_THAT(hbs_.alive_counts, ElementsAre(1, 2, 3, 4, 5));
  std::string text = log_.Since(mark);
  // The duration is the interval in nanoseconds: 60 s is 60000000000. This confirms that a
  // configured interval of 0 was replaced by 60 s.
  EXPECT_THAT(text, HasSubstr("[INFO][cron][UpdateHeartbeatAlive] Count 1 alive signal got "
                              "response, timestamp: 1700000123, duration:60000000000\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed "
                              "in count 2: rpc error: code = Unavailable"));
  EXPECT_THAT(text, HasSubstr("Count 3 alive signal got response"));
  scope_.Stop();
  // Gives the stopped task a turn to finish without moving the clock, so Active can drop to 0
  // before it is checked.
  loop_.RunFor(seconds(0));
  EXPECT_EQ(scope_.Active(), 0u) << "a stop ends the pending pause at once";
}

// The last argument is the count to start from, so the wrap is reached after one signal. The limit
// is a number of signals, not a time: 518400 of them last 360 days at 60 s, but 30 days at the 5 s
// set here.
TEST_F(HeartbeatTaskTest, LivenessCountWrapsAfterOneYearOfSignals) {
  cfg_.Update([](GlobalConfig& c) { c.Heartbeat.AliveInterval = 5; });
  size_t mark = log_.Mark();
  scope_.Spawn(UpdateHeartbeatAlive(scope_, hbs_, cfg_, 518399));
  // Covers the ticks at 5 and 10 seconds: 518399 + 1 = 518400 goes out first, then the count
  // starts again at 1.
  loop_.RunFor(seconds(11));
  EXPECT_THAT(hbs_.alive_counts, ElementsAre(518400, 1));
  std::string text = log_.Since(mark);
  size_t last = text.find(
      "Count 518400 alive signal got response, timestamp: 1700000123, duration:5000000000");
  size_t reset = text.find(
      "[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
  size_t first = text.find("Count 1 alive signal got response");
  // These come before the order checks because npos is the largest size_t: if the last line were
  // missing, reset < first would still hold.
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(reset, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(last, reset);
  EXPECT_LT(reset, first);
  scope_.Stop();
  loop_.RunFor(seconds(0));
}

// Counts the calls at chosen moments. Two failures and three successes make five calls, so failed
// attempts do not use up any of the three reports.
TEST_F(HeartbeatTaskTest, VersionIsReportedThreeTimesTenMinutesApart) {
  hbs_.fail_version = {1, 2};  // the cluster is down for the first two ticks
  size_t mark = log_.Mark();
  scope_.Spawn(ReportVersion(scope_, hbs_, cfg_, "2.4.4"));
  loop_.RunFor(seconds(3));
  EXPECT_EQ(hbs_.versions, 3) << "once a second until a report succeeds";
  // The first success came at 3 s, so the next report is due about 603 s. This step stops at 602
  // and the following one at 604, one on either side of it.
  loop_.RunFor(seconds(599));
  EXPECT_EQ(hbs_.versions, 3);
  loop_.RunFor(seconds(2));
  EXPECT_EQ(hbs_.versions, 4);
  // Ends at 1804 s, long enough for the third success and the ten-minute pause after it, so the
  // task should be gone.
  loop_.RunFor(seconds(1200));
  EXPECT_EQ(hbs_.versions, 5);
  EXPECT_EQ(scope_.Active(), 0u) << "the task ends after the third success and its pause";
  EXPECT_TRUE(log_.WaitFor(mark, "[INFO][cron][ReportVersion] Report version success"));
  // A further hour must bring no report, which shows the task has ended and is not just pausing.
  loop_.RunFor(std::chrono::hours(1));
  EXPECT_EQ(hbs_.versions, 5);
}

}  // namespace
}  // namespace agent
