// The name service against a real ZooKeeper server.
#include "discovery/name_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/log_capture.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::NameNodeData;
using ::testing::UnorderedElementsAre;
using testing::ZkServer;

// Polls `cond` for up to 10 s.
template <class F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return cond();
}

std::vector<std::string> Addrs(const NameContainer& names, const std::string& short_name) {
  std::vector<std::string> out;
  auto batch = names.GetNameBatch(short_name);
  if (!batch.ok()) return out;
  for (const auto& r : *batch) out.push_back(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zk_.ok()) << zk_.error();
    root_ = "/ns-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(zk_.Delete(root_).ok());
    GlobalConfig c;
    c.Ip = "127.0.0.2";
    c.Zk = zk_.ConnStr();
    c.Heartbeat.Ns = root_ + "/hbs";
    c.Transfer.Ns = root_ + "/transfer";
    cfg_.Publish(c);
    zk::ZkOptions zo;
    zo.connecting_pause = milliseconds(20);
    pool_ = std::make_unique<zk::ZkConnPool>(zo);
    opts_.retry_pause = milliseconds(1);
    opts_.refresh_period = std::chrono::hours(1);
  }

  std::unique_ptr<NameService> Start() {
    auto ns = std::make_unique<NameService>(cfg_, names_, *pool_, opts_);
    ns->InitNameService();
    return ns;
  }

  ZkServer& zk_ = ZkServer::Shared();
  LogCapture& log_ = LogCapture::Shared();
  std::string root_;
  ConfigHolder cfg_;
  NameContainer names_;
  std::unique_ptr<zk::ZkConnPool> pool_;
  NameServiceOptions opts_;
};

TEST_F(NameServiceTest, StartUpFetchFillsEveryCluster) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/gray/g1", NameNodeData("127.0.0.5", 8435)).ok());
  cfg_.Update([&](GlobalConfig& c) { c.Transfer.Gray = root_ + "/gray"; });

  size_t mark = log_.Mark();
  auto ns = Start();
  EXPECT_EQ(ns->zookeeperName(), (ShortNameTable{{"heartbeatns", root_ + "/hbs"},
                                                 {"transferns", root_ + "/transfer"},
                                                 {"transfergray", root_ + "/gray"}}));
  EXPECT_THAT(Addrs(names_, "transferns"),
              UnorderedElementsAre("127.0.0.2:8433", "127.0.0.3:8433"));
  EXPECT_THAT(Addrs(names_, "heartbeatns"), ElementsAre("127.0.0.4:8434"));
  EXPECT_THAT(Addrs(names_, "transfergray"), ElementsAre("127.0.0.5:8435"));
  auto inst = names_.GetInstance("heartbeatns");
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(inst->ip, "127.0.0.4");
  EXPECT_EQ(inst->port, 8434);
  EXPECT_EQ(*names_.InstanceAddr("transfergray"), "127.0.0.5:8435");
  EXPECT_EQ(ns->ActiveWatchers(), 3u) << "one watch per cluster";

  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[INFO][NameContainer][FetchZkName] fetch name info from zk, "
                              "shortname: transferns, fullname: " +
                              root_ + "/transfer, connstr: " + zk_.ConnStr()));
  EXPECT_THAT(text, HasSubstr("[INFO][NameContainer][FetchZkName] get children " + root_ +
                              "/hbs instance success, children :[h1]"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][update_names]name container info:"));
}

TEST_F(NameServiceTest, UnusableChildrenAreSkipped) {
  naming::NameNodeContent no_port;
  no_port.set_ip("127.0.0.9");
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/good", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/noport", no_port.SerializePartialAsString()).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/garbage", "not a record").ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());

  size_t mark = log_.Mark();
  auto ns = Start();
  EXPECT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*names_.InstanceAddr("transferns"), "127.0.0.2:8433");
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR]parse name node content error " + root_ +
                              "/transfer/noport proto: required field port not set"));
  EXPECT_THAT(text,
              HasSubstr("[ERROR]parse name node content error " + root_ + "/transfer/garbage"));
}

TEST_F(NameServiceTest, WatchFollowsChildrenChangesDownToNone) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(zk_.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  auto ns = Start();
  ASSERT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));

  size_t mark = log_.Mark();
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t2", NameNodeData("127.0.0.3", 8433)).ok());
  EXPECT_TRUE(Eventually([&] { return Addrs(names_, "transferns").size() == 2; }));
  EXPECT_TRUE(log_.WaitFor(mark, "[INFO]cat watcher {Type:EventNodeChildrenChanged"));

  // Every child removed: after the watch event the cluster has no server.
  ASSERT_TRUE(zk_.Delete(root_ + "/transfer/t1").ok());
  ASSERT_TRUE(zk_.Delete(root_ + "/transfer/t2").ok());
  EXPECT_TRUE(Eventually([&] {
    auto r = names_.GetName("transferns");
    return !r.ok() && r.error() == "shortname length to zk node empty";
  }));
  mark = log_.Mark();
  EXPECT_FALSE(names_.GetInstance("transferns").has_value());
  EXPECT_THAT(log_.Since(mark), HasSubstr("[ERROR]shortname length to zk node empty"));

  // And back: the next watch is armed.
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t3", NameNodeData("127.0.0.6", 8433)).ok());
  EXPECT_TRUE(Eventually(
      [&] { return Addrs(names_, "transferns") == std::vector<std::string>{"127.0.0.6:8433"}; }));
  // The heartbeat cluster was untouched throughout.
  EXPECT_THAT(Addrs(names_, "heartbeatns"), ElementsAre("127.0.0.4:8434"));
}

TEST_F(NameServiceTest, StoppedZooKeeperKeepsTheCachedServers) {
  ZkServer own;  // stopped below
  ASSERT_TRUE(own.ok()) << own.error();
  ASSERT_TRUE(own.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(own.Create(root_ + "/hbs/h1", NameNodeData("127.0.0.4", 8434)).ok());
  cfg_.Update([&](GlobalConfig& c) { c.Zk = own.ConnStr(); });
  auto ns = Start();
  ASSERT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));

  own.Stop();
  size_t mark = log_.Mark();
  ns->updateListNames(own.ConnStr(), ns->zookeeperName());
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR][name_container][FetchZkName] get children " + root_ +
                              "/transfer instance error=zk: connection loss"));
  EXPECT_THAT(text, HasSubstr("[ERROR][nameservice][updateNames]fetch node name error: zk: "
                              "connection loss, zk server: " +
                              own.ConnStr() + ", short name: transferns"));
  EXPECT_EQ(*names_.InstanceAddr("transferns"), "127.0.0.2:8433");
  EXPECT_EQ(*names_.InstanceAddr("heartbeatns"), "127.0.0.4:8434");
}

TEST_F(NameServiceTest, EmptyZkFailsEveryFetchAndTheAgentRunsOn) {
  cfg_.Update([](GlobalConfig& c) { c.Zk = ""; });
  size_t mark = log_.Mark();
  auto ns = Start();
  std::string text = log_.Since(mark);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(text,
                HasSubstr("[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:" +
                          std::to_string(i) + ", err :connection string is empty"));
  }
  EXPECT_THAT(
      text,
      HasSubstr(
          "[ERROR][update_names]fetch zkName err,  zk_servers:, short_name:transferns, full_name:" +
          root_ + "/transfer, err:connection string is empty"));
  EXPECT_THAT(text, HasSubstr("[ERROR]get zk instance error connection string is empty"));
  auto r = names_.GetName("transferns");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "shortname to zk node empty");
  EXPECT_EQ(ns->zookeeperName().count("transfergray"), 0u) << "no gray cluster configured";
  EXPECT_EQ(names_.GetName("transfergray").error(), "shortname to zk node empty");
}

TEST_F(NameServiceTest, PeriodicRefreshReadsTheZkSettingAfresh) {
  ZkServer other;
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  ASSERT_TRUE(other.Create(root_ + "/transfer/t9", NameNodeData("127.0.0.9", 9999)).ok());
  opts_.refresh_period = milliseconds(50);
  auto ns = Start();
  ASSERT_THAT(Addrs(names_, "transferns"), ElementsAre("127.0.0.2:8433"));
  // The node paths are read once; the ensemble is read at every refresh.
  cfg_.Update([&](GlobalConfig& c) {
    c.Zk = other.ConnStr();
    c.Transfer.Ns = "/elsewhere";
  });
  EXPECT_TRUE(Eventually(
      [&] { return Addrs(names_, "transferns") == std::vector<std::string>{"127.0.0.9:9999"}; }));
}

TEST_F(NameServiceTest, StopsItsTasksPromptly) {
  ASSERT_TRUE(zk_.Create(root_ + "/transfer/t1", NameNodeData("127.0.0.2", 8433)).ok());
  opts_.refresh_period = std::chrono::hours(1);
  auto ns = Start();
  auto start = std::chrono::steady_clock::now();
  ns.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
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
  EXPECT_EQ(names.GetName("odd").error(), "no full name");
  EXPECT_THAT(log.Since(mark), HasSubstr("[ERROR][name_container]no full name for short name odd"));

  EXPECT_THAT(names.Dump(), HasSubstr(R"("MapNameValues":{)"));
}

TEST(NameContainerTest, InstancesAreDrawnUniformly) {
  NameContainer names;
  names.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"},
                     {Rec("127.0.0.2", 1), Rec("127.0.0.3", 1), Rec("127.0.0.4", 1)});
  std::map<std::string, int> seen;
  for (int i = 0; i < 3000; ++i) ++seen[names.GetInstance("transferns")->ip];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [ip, n] : seen) {
    EXPECT_GT(n, 800) << ip;
    EXPECT_LT(n, 1200) << ip;
  }
}

TEST(NameContainerTest, InstanceAddressNeedsBothParts) {
  NameContainer names;
  names.SetNameBatch("transferns", {"/t/a"}, {Rec("", 8433)});
  EXPECT_FALSE(names.InstanceAddr("transferns").has_value());
  names.SetNameBatch("transferns", {"/t/b"}, {Rec("127.0.0.2", 0)});
  EXPECT_FALSE(names.InstanceAddr("transferns").has_value());
  names.SetNameBatch("transferns", {"/t/c"}, {Rec("127.0.0.2", 8433)});
  EXPECT_EQ(*names.InstanceAddr("transferns"), "127.0.0.2:8433");
}

}  // namespace
}  // namespace agent
