// The name service on the event loop, against a real ZooKeeper server (and on simulated time where
// no server is involved).
#include "discovery/name_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "name_node.pb.h"
#include "support/log_capture.h"
#include "support/loop_testing.h"
#include "support/net.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::NameNodeData;
using ::testing::Not;
using testing::RunTask;
using testing::StartedVoid;
using ::testing::UnorderedElementsAre;
using testing::ZkServer;

std::vector<std::string> Addrs(const NameContainer& names, const std::string& short_name) {
  std::vector<std::string> out;
  auto batch = names.GetNameBatch(short_name);
  if (!batch.ok()) return out;
  for (const auto& r : *batch) out.push_back(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

// Asks for a free port on the loopback address, where the tests expect no listener. Two calls may
// give different ports, so a test that compares log text keeps the string from one call.
std::string Unreachable() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

// Fixture for the tests that talk to a server. SetUp prepares the config and short pauses, the
// test body changes them where needed and then builds the service, and TearDown winds the service
// down on the same loop. Nothing in the service advances unless the test runs loop_, which
// RunTask, Eventually and StopService do.
class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zk_.ok()) << zk_.error();
    // The server is shared between tests, so each one works under a root of its own, such as
    // /ns-StopEndsTheWatchesAndTheSessions. The delete that follows clears nodes left under the
    // same name, and has to succeed for the test body to run.
    root_ = "/ns-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(zk_.Delete(root_).ok());
    GlobalConfig c;
    c.Ip = "127.0.0.2";
    c.Zk = zk_.ConnStr();
    c.Heartbeat.Ns = root_ + "/hbs";
    c.Transfer.Ns = root_ + "/transfer";
    // Published before the service exists. A test that needs other node paths or another ensemble
    // for the start-up fetch must call cfg_.Update before Start().
    cfg_.Publish(c);
    // Pause between two checks of a connection being set up; short, so that a set-up against a
    // local server does not wait a full default pause.
    zk_opts_.connecting_pause = milliseconds(20);
    opts_.retry_pause = milliseconds(1);
    // An hour keeps the periodic re-read out of the way, so that a changed list must have come
    // through a watch. Tests about the re-read set one second instead.
    opts_.refresh_period_s = 3600;
  }

  // Runs after a fatal assertion in the body as well. It does nothing if the test has already
  // called StopService or did not build a service.
  void TearDown() override { StopService(); }

  // Both option structs are handed over here, so changes made to them in a test must come before
  // this call. Start() goes through here too; a test calls it directly when it wants to hold the
  // start-up task itself.
  void MakeService() {
    pool_ = std::make_unique<zk::ZkConnPool>(loop_, zk_opts_);
    ns_ = std::make_unique<NameService>(loop_, cfg_, names_, *pool_, opts_);
  }

  // Builds the service and runs its start-up fetch to its end.
  NameService& Start() {
    MakeService();
    // Checks that the fetch finished within 60 seconds, not that it found anything: with an
    // unreachable ensemble this passes too, and the test looks at the outcome itself.
    EXPECT_TRUE(RunTask(loop_, ns_->InitNameService(), seconds(60)));
    return *ns_;
  }

  // Stops the service and lets the loop run what is left of it.
  void StopService() {
    if (!ns_) return;
    // The order matters: Stop asks the tasks to end, the loop then runs until none is active, and
    // after that the service and finally the pool it was built on are destroyed. Destroying the
    // service first would leave its unfinished tasks on the loop with an object that is gone.
    ns_->Stop();
    EXPECT_TRUE(loop_.RunUntil([&] { return ns_->ActiveTasks() == 0; }, seconds(10)));
    ns_.reset();
    pool_.reset();
  }

  // Runs the loop until the condition holds and returns false if it does not within 15 seconds.
  // Needed for whatever arrives from the server, since the moment of arrival is not known.
  bool Eventually(const std::function<bool()>& cond) { return loop_.RunUntil(cond, seconds(15)); }
  // The capture is shared by the tests, so the search starts at a mark; without it a line logged
  // by an earlier test could match.
  bool LoggedSince(size_t mark, const std::string& text) {
    return log_.Since(mark).find(text) != std::string::npos;
  }

  EventLoop loop_;
  ZkServer& zk_ = ZkServer::Shared();
  LogCapture& log_ = LogCapture::Shared();
  std::string root_;
  ConfigHolder cfg_;
  NameContainer names_;
  zk::ZkOptions zk_opts_;
  NameServiceOptions opts_;
  // Declared after the loop, config, container and options, and before ns_. Members are destroyed
  // in reverse order, so the service goes before the pool, and both go before the loop they run
  // on.
  std::unique_ptr<zk::ZkConnPool> pool_;
  std::unique_ptr<NameService> ns_;
};

TEST_F(NameServiceTest, StartUpFetchFillsEveryCluster) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/gray/g1", NameNodeData("127.0.0.5", 8435)).ok());
  // Adds the third cluster. With the fixture's own config there are two, which is why other tests
  // wait for two armed watches and this one for three.
  cfg_.Update([&](GlobalConfig& c) { c.Transfer.Gray = root_ + "/gray"; });

  size_t mark = log_.Mark();
  NameService& ns = Start();
  EXPECT_EQ(ns.zookeeper_name(), (ShortNameTable{{"heartbeatns", root_ + "/hbs"},
                                                 {"transferns", root_ + "/transfer"},
                                                 {"transfergray", root_ + "/gray"}}));
  // ZooKeeper promises no order for a node's children, so a cluster with several servers is
  // compared without regard to order.
  EXPECT_THAT(Addrs(names_, "transferns"),
              UnorderedElementsAre("127.0.0.2:8433", "127.0.0.3:8433"));
  EXPECT_THAT(Addrs(names_, "heartbeatns"), ElementsAre("127.0.0.4:8434"));
  EXPECT_THAT(Addrs(names_, "transfergray"), ElementsAre("127.0.0.5:8435"));
  // One server in the cluster leaves the random draw a single outcome, so the exact instance can
  // be checked.
  auto inst = names_.GetInstance("heartbeatns");
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(inst->ip, "127.0.0.4");
  EXPECT_EQ(inst->port, 8434);
  EXPECT_EQ(*names_.InstanceAddr("transfergray"), "127.0.0.5:8435");
  EXPECT_EQ(ns.ArmedWatches(), 3u) << "one watch per cluster";
  EXPECT_EQ(pool_->size(), 1u) << "one session for the three";

  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[INFO][NameContainer][FetchZkName] fetch name info from zk, "
                              "shortname: transferns, fullname: " +
                              root_ + "/transfer, connstr: " + zk_.ConnStr()));
  EXPECT_THAT(text, HasSubstr("[INFO][NameContainer][FetchZkName] get children " + root_ +
                              "/hbs instance success, children :[h1]"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][update_names]name container info:"));
  EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
}

TEST_F(NameServiceTest, UnusableChildrenAreSkipped) {
  // Built with the full message and written with the partial serializer, because the regular one
  // requires the fields that are left out here on purpose.
  naming::NameNodeContent no_port;
  no_port.set_ip("127.0.0.9");
  naming::NameNodeContent no_ip;
  no_ip.set_port(9);
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/good", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/noport", no_port.SerializePartialAsString()).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/noip", no_ip.SerializePartialAsString()).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/garbage", "not a record").ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());

  size_t mark = log_.Mark();
  NameService& ns = Start();
  EXPECT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));
  // InstanceAddr draws a server at random, so one call could miss a bad entry. If a single
  // unusable child were still listed next to the good one, the chance of 50 good draws in a row
  // would be 1 in 2 to the power of 50.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*names_.InstanceAddr("transferns"), "127.0.0.2:8433");
  std::string text = log_.Since(mark);
  const std::string dir = root_ + "/transfer/";
  EXPECT_THAT(text, HasSubstr("[ERROR]parse name node content error " + dir +
                              "noport proto: required field port not set"));
  EXPECT_THAT(text, HasSubstr("[ERROR]parse name node content error " + dir +
                              "noip proto: required field ip not set"));
  EXPECT_THAT(text, HasSubstr("[ERROR]parse name node content error " + dir +
                              "garbage proto: cannot parse invalid wire-format data"));

  // The re-read without a watch skips them alike, with its own lines.
  mark = log_.Mark();
  auto st = RunTask(loop_, ns.UpdateListNames(zk_.ConnStr(), ns.zookeeper_name()));
  // Two layers: has_value() says the task finished in time, ok() that the re-read as a whole
  // succeeded. Skipped children do not make it fail.
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok()) << st->error();
  EXPECT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[ERROR][name_container][FetchZkName] parse name node content error, "
                        "fullNode=" +
                        dir + "noport, err=proto: required field port not set"));
}

TEST_F(NameServiceTest, WatchFollowsChildrenChangesDownToNone) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  NameService& ns = Start();
  ASSERT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));

  size_t mark = log_.Mark();
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "transferns").size() == 2; }));
  EXPECT_TRUE(LoggedSince(mark,
                          "[INFO]cat watcher {Type:EventNodeChildrenChanged State:"
                          "StateHasSession Path:" +
                              root_ + "/transfer}"));

  // Every child removed: after the watch event the cluster has no server.
  ASSERT_TRUE(zk_.Delete(root_ + "/transfer/t1").ok());
  ASSERT_TRUE(zk_.Delete(root_ + "/transfer/t2").ok());
  // Waits for the error of a name that is known but has an empty list. A name that was not filled
  // yet reports "shortname to zk node empty" instead, so this also shows that the removal was
  // stored as an empty list.
  EXPECT_TRUE(Eventually([&] {
    auto r = names_.GetName("transferns");
    return !r.ok() && r.error() == "shortname length to zk node empty";
  }));
  // The polling above calls GetName, which may log the same line; the new mark makes the check
  // apply to GetInstance alone.
  mark = log_.Mark();
  EXPECT_FALSE(names_.GetInstance("transferns").has_value());
  EXPECT_THAT(log_.Since(mark), HasSubstr("[ERROR]shortname length to zk node empty"));

  // And back: the next watch is armed each time.
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t3", NameNodeData("127.0.0.6", 8433)).ok());
  EXPECT_TRUE(Eventually(
      [&] { return Addrs(names_, "transferns") == std::vector<std::string>{"127.0.0.6:8433"}; }));
  // A ZooKeeper watch fires once and must be armed again, so the count can be below two for a
  // moment after a change. It is therefore waited for and not compared at once.
  EXPECT_TRUE(Eventually([&] { return ns.ArmedWatches() == 2; }));
  // The heartbeat cluster was untouched throughout.
  EXPECT_THAT(Addrs(names_, "heartbeatns"), ElementsAre("127.0.0.4:8434"));
}

TEST_F(NameServiceTest, SessionExpiryArmsTheWatchesAgainOnANewSession) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  NameService& ns = Start();
  // The pool shares one connection per connection string, so this is the session the service
  // itself uses. Holding the pointer keeps the old object alive, and a new connection cannot then
  // get the same address and spoil the comparison below.
  zk::ZkConnPtr old = **RunTask(loop_, pool_->GetZkInstance(zk_.ConnStr()));

  size_t mark = log_.Mark();
  ASSERT_TRUE(zk_.ExpireSession(old->SessionId(), old->SessionPassword()).ok());
  // Both conditions are needed. The count is already two before the session expires, so alone it
  // would pass at once; the log line shows that the expiry reached the service first.
  EXPECT_TRUE(Eventually([&] {
    return LoggedSince(mark, "[INFO]cat watcher {Type:EventSession State:StateExpired Path:}") &&
           ns.ArmedWatches() == 2;
  }));
  zk::ZkConnPtr fresh = **RunTask(loop_, pool_->GetZkInstance(zk_.ConnStr()));
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(pool_->size(), 1u);
  EXPECT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));

  // The watches on the new session follow the next change.
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "transferns").size() == 2; }));
}

TEST_F(NameServiceTest, StoppedZooKeeperKeepsTheCachedServersAndTheRefreshLogsFailures) {
  // A server of its own, since stopping the shared one would break other tests. It is a local and
  // is destroyed at the end of the body, before TearDown, hence the explicit StopService there.
  ZkServer own;  // stopped below
  ASSERT_TRUE(own.ok()) << own.error();
  ASSERT_TRUE(own.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(own.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  cfg_.Update([&](GlobalConfig& c) { c.Zk = own.ConnStr(); });
  // With a re-read each second, one is due during the outage and has to log its failure within the
  // wait below.
  opts_.refresh_period_s = 1;
  Start();
  ASSERT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));

  own.Stop();
  size_t mark = log_.Mark();
  EXPECT_TRUE(Eventually([&] {
    return LoggedSince(mark,
                       "[ERROR][nameservice][updateNames]fetch node name error: zk: connection "
                       "loss, zk server: " +
                           own.ConnStr() + ", short name: transferns");
  }));
  EXPECT_THAT(log_.Since(mark), HasSubstr("[ERROR][name_container][FetchZkName] get children " +
                                          root_ + "/transfer instance error=zk: connection loss"));
  // A failed re-read leaves the container as it was, so addresses can still be handed out during
  // the outage.
  EXPECT_EQ(*names_.InstanceAddr("transferns"), "127.0.0.2:8433");
  EXPECT_EQ(*names_.InstanceAddr("heartbeatns"), "127.0.0.4:8434");

  // Back again: the session and its watches survived, and the lists follow changes again.
  ASSERT_TRUE(own.Restart()) << own.error();
  ASSERT_TRUE(own.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "transferns").size() == 2; }));
  StopService();  // before `own` goes
}

TEST_F(NameServiceTest, UnreachableEnsembleIsGivenUpAfterTheRetries) {
  const std::string conn = Unreachable();
  cfg_.Update([&](GlobalConfig& c) { c.Zk = conn; });
  // The set-up gives up at the tenth check, after nine pauses, so 5 ms makes that about 45 ms. The
  // "10s" in the message is fixed text and does not follow the pause.
  zk_opts_.connecting_pause = milliseconds(5);
  size_t mark = log_.Mark();
  NameService& ns = Start();
  std::string text = log_.Since(mark);
  const std::string err = "connect zk server[\"[" + conn + "]\"] timeout 10s";
  // The attempts are numbered from 1, and three of them are announced before the line that gives
  // the cluster up.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(text,
                HasSubstr("[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:" +
                          std::to_string(i) + ", err :" + err));
  }
  EXPECT_THAT(text, HasSubstr("[ERROR][update_names]fetch zkName err,  zk_servers:" + conn +
                              ", short_name:heartbeatns, full_name:" + root_ + "/hbs, err:" + err));
  EXPECT_THAT(text, HasSubstr("[ERROR]get zk instance error " + err));
  // The list was not set at all, which is a different error from that of a cluster whose children
  // are gone.
  EXPECT_EQ(names_.GetName("transferns").error(), "shortname to zk node empty");
  EXPECT_EQ(ns.ArmedWatches(), 0u);
  EXPECT_EQ(pool_->size(), 0u);
}

// ZooKeeper down through the start-up fetch: as soon as it is up, the watches are armed and the
// lists read, long before the periodic re-read; a cluster node created later is picked up too.
TEST_F(NameServiceTest, LateZooKeeperAndLateClusterNodesAreWatchedOnceTheyExist) {
  ZkServer own;
  ASSERT_TRUE(own.ok()) << own.error();
  // Started first and then stopped, so that its connection string is known while nothing answers
  // there.
  own.Stop();
  cfg_.Update([&](GlobalConfig& c) { c.Zk = own.ConnStr(); });
  // Bounds in seconds for the wait between attempts to arm a missing watch, kept short so that
  // several attempts fit into the 15 seconds of Eventually.
  opts_.rearm_min_s = 1;
  opts_.rearm_max_s = 2;
  NameService& ns = Start();
  EXPECT_EQ(ns.ArmedWatches(), 0u);
  EXPECT_EQ(names_.GetName("transferns").error(), "shortname to zk node empty");

  ASSERT_TRUE(own.Restart()) << own.error();
  ASSERT_TRUE(own.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "transferns").size() == 1; }));
  // The list and the watch are waited for separately, as the one may be there before the other.
  EXPECT_TRUE(Eventually([&] { return ns.Watched("transferns"); }));
  // The heartbeat node does not exist yet: it is watched once it is created.
  EXPECT_FALSE(ns.Watched("heartbeatns"));
  ASSERT_TRUE(own.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "heartbeatns").size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return ns.ArmedWatches() == 2; }));
  // Followed through the watch (the periodic re-read is an hour away).
  ASSERT_TRUE(own.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "transferns").size() == 2; }));
  // No periodic re-read has run, so the lists above came from arming the watches and from their
  // events.
  EXPECT_EQ(ns.Refreshes(), 0u);
  StopService();  // before `own` goes
}

TEST_F(NameServiceTest, StopDuringTheStartUpFetchEndsItPromptly) {
  // With the real pauses the start-up fetch would take about a minute and a half.
  cfg_.Update([&](GlobalConfig& c) { c.Zk = Unreachable(); });
  // Puts the default pauses back in place of the fixture's short ones, so that the fetch is still
  // waiting when Stop is called.
  zk_opts_ = zk::ZkOptions();
  opts_ = NameServiceOptions();
  MakeService();
  // Starts the task without waiting for it. Start() would run it to its end and leave nothing to
  // interrupt.
  StartedVoid init(loop_, ns_->InitNameService());
  loop_.RunFor(milliseconds(300));
  ASSERT_FALSE(init.done());

  size_t mark = log_.Mark();
  ns_->Stop();
  // Five seconds is far less than the remaining pauses would take, so finishing in time shows that
  // Stop cuts the waits short.
  ASSERT_TRUE(loop_.RunUntil([&] { return init.done() && ns_->ActiveTasks() == 0; }, seconds(5)));
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, Not(HasSubstr("fetch name info from zk"))) << "no fetch after Stop";
  EXPECT_THAT(text, Not(HasSubstr("[update_names]fetch zkName err")));
  loop_.RunFor(milliseconds(50));
  EXPECT_EQ(loop_.TimerCount(), 0u) << "nothing of the service is left on the loop";
}

TEST_F(NameServiceTest, StopEndsTheWatchesAndTheSessions) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  NameService& ns = Start();
  ASSERT_EQ(ns.ArmedWatches(), 2u);
  ns.Stop();
  EXPECT_TRUE(Eventually([&] { return ns.ActiveTasks() == 0 && ns.ArmedWatches() == 0; }));
  // Stopping the service closes the pool as well, though the pool was made outside it.
  EXPECT_TRUE(pool_->closed());
  EXPECT_EQ(pool_->size(), 0u);
  loop_.RunFor(milliseconds(50));
  EXPECT_EQ(loop_.TimerCount(), 0u) << "no refresh entry, no session timer";
  // The cache keeps what it had.
  EXPECT_EQ(*names_.InstanceAddr("transferns"), "127.0.0.2:8433");
}

TEST_F(NameServiceTest, PeriodicRefreshReadsTheZkSettingAfresh) {
  ZkServer other;
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  // Same parent path as on the first server but another address, so the address alone tells which
  // ensemble a list was read from.
  ASSERT_TRUE(other.Create(root_ + "/transfer/t9", NameNodeData("127.0.0.9", 9999)).ok());
  opts_.refresh_period_s = 1;
  NameService& ns = Start();
  ASSERT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));
  // The node paths are read once; the ensemble is read at every refresh.
  cfg_.Update([&](GlobalConfig& c) {
    c.Zk = other.ConnStr();
    c.Transfer.Ns = "/elsewhere";
  });
  EXPECT_TRUE(Eventually(
      [&] { return Addrs(names_, "transferns") == std::vector<std::string>{"127.0.0.9:9999"}; }));
  EXPECT_GE(ns.Refreshes(), 1u);
  EXPECT_EQ(pool_->size(), 2u) << "the earlier ensemble keeps its session and watches";
  StopService();  // before `other` goes
}

// No server: empty "zk", on simulated time with the real pauses and period.
TEST(NameServiceSimTest, EmptyZkFailsEveryFetchAndTheRefreshRunsEveryFiveMinutes) {
  auto& log = LogCapture::Shared();
  // The loop takes its time from this environment, so the minutes below pass without real waiting.
  SimEnv env;
  EventLoop loop(env);
  GlobalConfig c;
  c.Heartbeat.Ns = "/sim/hbs";
  c.Transfer.Ns = "/sim/transfer";
  ConfigHolder cfg(c);
  NameContainer names;
  zk::ZkConnPool pool(loop);
  // No options are passed, which gives the default pauses and the default period of 300 seconds.
  NameService ns(loop, cfg, names, pool);

  size_t mark = log.Mark();
  ASSERT_TRUE(RunTask(loop, ns.InitNameService(), seconds(10)));
  std::string text = log.Since(mark);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(text,
                HasSubstr("[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:" +
                          std::to_string(i) + ", err :connection string is empty"));
  }
  EXPECT_THAT(text, HasSubstr("[ERROR][update_names]fetch zkName err,  zk_servers:, "
                              "short_name:transferns, full_name:/sim/transfer, "
                              "err:connection string is empty"));
  EXPECT_THAT(text, HasSubstr("[ERROR]get zk instance error connection string is empty"));
  EXPECT_EQ(names.GetName("transferns").error(), "shortname to zk node empty");
  EXPECT_EQ(ns.zookeeper_name().count("transfergray"), 0u) << "no gray cluster configured";
  EXPECT_EQ(names.GetName("transfergray").error(), "shortname to zk node empty");

  mark = log.Mark();
  // 299 seconds stay short of the first refresh and two more reach it. The next 600 seconds hold
  // two further periods, which makes three.
  loop.RunFor(seconds(299));
  EXPECT_EQ(ns.Refreshes(), 0u);
  loop.RunFor(seconds(2));
  EXPECT_EQ(ns.Refreshes(), 1u);
  loop.RunFor(seconds(600));
  EXPECT_EQ(ns.Refreshes(), 3u);
  text = log.Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR][name_container][FetchZkName] get zk instance error, "
                              "connStr="));
  EXPECT_THAT(text, HasSubstr("[ERROR][nameservice][updateNames]fetch node name error: "
                              "connection string is empty, zk server: , short name: heartbeatns"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][nameservice][updateNames] name container info:"));

  ns.Stop();
  EXPECT_TRUE(loop.RunUntil([&] { return ns.ActiveTasks() == 0; }, seconds(1)));
  // Long enough for two more refreshes if the periodic entry were still on the loop.
  loop.RunFor(seconds(600));
  EXPECT_EQ(ns.Refreshes(), 3u) << "no refresh after Stop";
}

// ---------------------------------------------------------------------------
// The container alone

NameNodeContent Rec(const std::string& ip, int port) {
  NameNodeContent r;
  r.set_ip(ip);
  r.set_port(port);
  return r;
}

TEST(NameContainerTest, LookupsAndTheirErrors) {
  NameContainer names;
  EXPECT_EQ(names.GetName("transferns").error(), "shortname to zk node empty");
  EXPECT_EQ(names.GetNameBatch("transferns").error(), "shortname to zk node empty");
  // Setting empty lists makes the short name known, which changes the error from "shortname to zk
  // node empty" to "shortname length to zk node empty".
  names.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(names.GetName("transferns").error(), "shortname length to zk node empty");
  EXPECT_EQ(names.GetNameBatch("transferns").error(), "shortname length to zk node empty");

  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, {Rec("127.0.0.2", 1), Rec("127.0.0.3", 2)});
  auto batch = names.GetNameBatch("transferns");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].ip(), "127.0.0.3");

  // One list empty: the short name is left without servers.
  names.SetNameBatch("transferns", {"/t/a"}, {});
  EXPECT_EQ(names.GetName("transferns").error(), "shortname length to zk node empty");
  // Lists of different length: the pairs that exist are taken, nothing is read out of range.
  names.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"}, {Rec("127.0.0.2", 1)});
  EXPECT_EQ(names.GetNameBatch("transferns")->size(), 1u);

  // SetName appends without a duplicate check; ClearNameValues empties the list.
  names.SetName("heartbeatns", "/h/a", Rec("127.0.0.4", 4));
  names.SetName("heartbeatns", "/h/a", Rec("127.0.0.4", 4));
  EXPECT_EQ(names.GetNameBatch("heartbeatns")->size(), 2u);
  names.ClearNameValues("heartbeatns");
  EXPECT_EQ(names.GetName("heartbeatns").error(), "shortname length to zk node empty");

  // An empty path in the list.
  names.SetNameBatch("odd", {""}, {Rec("127.0.0.5", 5)});
  auto& log = LogCapture::Shared();
  size_t mark = log.Mark();
  // The entry is refused for its empty path although the record itself is usable.
  EXPECT_EQ(names.GetName("odd").error(), "no full name");
  EXPECT_THAT(log.Since(mark), HasSubstr("[ERROR][name_container]no full name for short name odd"));

  EXPECT_THAT(names.Dump(), HasSubstr(R"("MapNameValues":{)"));
}

TEST(NameContainerTest, InstancesAreDrawnUniformly) {
  NameContainer names;
  names.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"},
                     {Rec("127.0.0.2", 1), Rec("127.0.0.3", 1), Rec("127.0.0.4", 1)});
  std::map<std::string, int> seen;
  // With three servers and 3000 draws each is expected about 1000 times, with a standard deviation
  // near 26. The limits of 800 and 1200 lie more than seven deviations away, so a uniform draw
  // practically does not fail here, while a clearly skewed one does.
  for (int i = 0; i < 3000; ++i) ++seen[names.GetInstance("transferns")->ip];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [ip, n] : seen) {
    EXPECT_GT(n, 800) << ip;
    EXPECT_LT(n, 1200) << ip;
  }
}

TEST(NameContainerTest, InstanceAddressNeedsBothParts) {
  NameContainer names;
  // An empty ip gives no address, and neither does port 0 in the next step. Each batch replaces
  // the one before, so one record is judged at a time.
  names.SetNameBatch("transferns", {"/t/a"}, {Rec("", 8433)});
  EXPECT_FALSE(names.InstanceAddr("transferns").has_value());
  names.SetNameBatch("transferns", {"/t/b"}, {Rec("127.0.0.2", 0)});
  EXPECT_FALSE(names.InstanceAddr("transferns").has_value());
  names.SetNameBatch("transferns", {"/t/c"}, {Rec("127.0.0.2", 8433)});
  EXPECT_EQ(*names.InstanceAddr("transferns"), "127.0.0.2:8433");
}

TEST(NameContainerTest, DecodeNamesWhatIsWrong) {
  // Written with the full reference message, read with the agent's lite one.
  auto encode = [](std::optional<std::string> ip, std::optional<uint32_t> port) {
    naming::NameNodeContent r;
    if (ip) r.set_ip(*ip);
    if (port) r.set_port(*port);
    r.set_reserved(std::string("\x01\x02", 2));
    return r.SerializePartialAsString();
  };
  // Empty data is a valid message without fields, so both required fields are reported missing
  // instead of a parse error. "not a record" fails earlier: its first byte, 'n', is 0x6E or 110 =
  // 13 * 8 + 6, a tag with wire type 6, which protobuf does not define.
  struct Case {
    std::string data;
    std::string error;  // empty: decodes
  } cases[] = {
      {encode("127.0.0.2", 8433), ""},
      {encode("127.0.0.2", std::nullopt), "proto: required field port not set"},
      {encode(std::nullopt, 8433), "proto: required field ip not set"},
      {"", "proto: required field ip, port not set"},
      {"not a record", "proto: cannot parse invalid wire-format data"},
  };
  for (const Case& c : cases) {
    // Decode is called without a container object. On success the optional reserved bytes must
    // come through unchanged, next to the two required fields.
    Result<NameNodeContent> r = NameContainer::Decode(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->ip(), "127.0.0.2");
      EXPECT_EQ(r->port(), 8433u);
      EXPECT_EQ(r->reserved(), std::string("\x01\x02", 2));
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace agent
