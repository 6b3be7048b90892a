// The connection cache against real in-process gRPC servers.
#include "upstream/grpc_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "support/net.h"
#include "upstream/hash_ring.h"
#include "upstream_fixture.h"
#include "zantor3.grpc.pb.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::FakeUpstream;
using ::testing::HasSubstr;
using testing::LogCapture;

class GrpcCacheTest : public ::testing::Test {
 protected:
  GrpcCacheTest() : cfg_(testing::TestConfig()), cache_(names_, cfg_, clock_) {}

  // One successful Update call over the connection.
  static bool Call(GrpcConn& c) {
    zantor3::Transfer::Stub stub(c.C);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    zantor3::TransferRequest req;
    req.add_metricvalues()->set_metric("m");
    zantor3::TransferResponse resp;
    return stub.Update(&ctx, req, &resp).ok();
  }

  // Drives a connection to a dead address into TRANSIENT_FAILURE.
  static bool DriveToFailure(GrpcConn& c) {
    c.C->GetState(true);
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto s = c.C->GetState(true);
      if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) return true;
      if (!c.C->WaitForStateChange(s, deadline)) return false;
    }
  }

  static std::string DeadAddr() {
    return "127.0.0.9:" + std::to_string(testing::FreePort("127.0.0.9"));
  }

  LogCapture& log_ = LogCapture::Shared();
  NameContainer names_;
  ConfigHolder cfg_;
  FakeClock clock_;
  GrpcCache cache_;
};

TEST_F(GrpcCacheTest, EmptyCacheDialsTheProposedAddressAndKeepsTheConnection) {
  FakeUpstream a("127.0.0.2");
  ASSERT_TRUE(a.ok());
  {
    auto t = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t->isNewCreated);
    EXPECT_EQ(t->existedAddr, "");
    EXPECT_EQ(t->conn->addr, a.Addr());
    EXPECT_EQ(cache_.GetConnNums(), (std::map<std::string, int64_t>{{a.Addr(), 0}}));
    EXPECT_TRUE(Call(*t->conn));
  }  // given back here
  EXPECT_EQ(cache_.GetConnNums(), (std::map<std::string, int64_t>{{a.Addr(), 1}}));
}

TEST_F(GrpcCacheTest, AnyIdleConnectionIsReusedWhateverAddressIsProposed) {
  FakeUpstream a("127.0.0.2"), b("127.0.0.3");
  {
    auto t = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(Call(*t->conn));
  }
  for (int i = 0; i < 20; ++i) {
    auto t = cache_.GetOneConn(b.Addr());
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->isNewCreated);
    EXPECT_EQ(t->existedAddr, a.Addr());
    EXPECT_TRUE(Call(*t->conn));
  }
  EXPECT_EQ(a.Calls(), 21);
  EXPECT_EQ(b.Calls(), 0);
  EXPECT_EQ(a.Peers().size(), 1u) << "one TCP connection carried every call";
  EXPECT_EQ(cache_.GetConnNums(), (std::map<std::string, int64_t>{{a.Addr(), 1}}));
}

TEST_F(GrpcCacheTest, OverlappingCallsEachGetTheirOwnConnection) {
  FakeUpstream a("127.0.0.2");
  {
    auto t1 = cache_.GetOneConn(a.Addr());
    auto t2 = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(t1.ok() && t2.ok());
    EXPECT_TRUE(t1->isNewCreated);
    EXPECT_TRUE(t2->isNewCreated);
    EXPECT_NE(t1->conn.get(), t2->conn.get());
    EXPECT_TRUE(Call(*t1->conn));
    EXPECT_TRUE(Call(*t2->conn));
  }
  EXPECT_EQ(a.Peers().size(), 2u) << "two channels, two connections";
  EXPECT_EQ(cache_.GetConnNums().at(a.Addr()), 2);
  // FIFO: the two are handed out in the order they were given back, and then reused.
  auto t = cache_.GetOneConn(a.Addr());
  EXPECT_FALSE(t->isNewCreated);
  EXPECT_EQ(cache_.GetConnNums().at(a.Addr()), 1);
}

TEST_F(GrpcCacheTest, IdleConnectionInFailureStateIsClosedWhenTaken) {
  FakeUpstream good("127.0.0.2");
  std::string dead = DeadAddr();
  auto t = cache_.GetOneConn(dead);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(DriveToFailure(*t->conn));
  // Put it back without the failure check of Close, as if it failed while idle.
  cache_.RestoreConn(std::unique_ptr<GrpcConn>(t->conn.release()), dead);
  ASSERT_EQ(cache_.GetConnNums().at(dead), 1);

  size_t mark = log_.Mark();
  auto n = cache_.GetOneConn(good.Addr());
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->isNewCreated);
  EXPECT_EQ(n->existedAddr, "");
  EXPECT_EQ(n->conn->addr, good.Addr());
  EXPECT_EQ(cache_.GetConnNums().at(dead), 0);
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr("[ERROR][grpc][GetOneConn] grpcConn from pool is not available, addr:" + dead));
}

TEST_F(GrpcCacheTest, ConnectionInFailureStateIsClosedNotGivenBack) {
  std::string dead = DeadAddr();
  {
    auto t = cache_.GetOneConn(dead);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(DriveToFailure(*t->conn));
  }
  EXPECT_EQ(cache_.GetConnNums().at(dead), 0);
}

TEST_F(GrpcCacheTest, ConnectionGivenBackAfterItsAddressWasClearedIsClosed) {
  FakeUpstream a("127.0.0.2");
  {
    auto t = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(Call(*t->conn));
  }
  {
    auto t1 = cache_.GetOneConn(a.Addr());  // the idle one
    auto t2 = cache_.GetOneConn(a.Addr());  // a new one
    ASSERT_TRUE(t1.ok() && t2.ok());
    cache_.ClearConn({a.Addr(), "127.0.0.77:1"});  // an unknown address is passed over
    EXPECT_TRUE(cache_.GetConnNums().empty());
  }
  EXPECT_TRUE(cache_.GetConnNums().empty()) << "both were closed on give-back";
  // The next call dials afresh.
  auto t = cache_.GetOneConn(a.Addr());
  EXPECT_TRUE(t->isNewCreated);
}

TEST_F(GrpcCacheTest, ConnInfoListsGiveBackTimesInListOrder) {
  FakeUpstream a("127.0.0.2");
  auto t1 = cache_.GetOneConn(a.Addr());
  auto t2 = cache_.GetOneConn(a.Addr());
  clock_.SetUnix(1700000000);
  t2->conn.reset();
  clock_.SetUnix(1700000065);
  t1->conn.reset();
  auto local = [](int64_t s) {
    time_t t = s;
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  auto info = cache_.GetConnInfo();
  ASSERT_EQ(info.count(a.Addr()), 1u);
  EXPECT_THAT(info.at(a.Addr()), ElementsAre(local(1700000000), local(1700000065)));
  EXPECT_EQ(cache_.GetConnNums().at(a.Addr()), 2);
}

TEST_F(GrpcCacheTest, SweeperClosesConnectionsOfServersThatLeft) {
  FakeUpstream a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
  testing::Register(names_, "transferns", {&a, &b});
  {
    // Held at once, so each is dialled to its own address.
    auto ta = cache_.GetOneConn(a.Addr());
    auto tb = cache_.GetOneConn(b.Addr());
    auto tc = cache_.GetOneConn(c.Addr());
    ASSERT_TRUE(ta.ok() && tb.ok() && tc.ok());
  }
  ASSERT_EQ(cache_.GetConnNums(),
            (std::map<std::string, int64_t>{{a.Addr(), 1}, {b.Addr(), 1}, {c.Addr(), 1}}));

  size_t mark = log_.Mark();
  cache_.SweepOnce("transferns");
  auto nums = cache_.GetConnNums();
  EXPECT_EQ(nums, (std::map<std::string, int64_t>{{a.Addr(), 1}, {b.Addr(), 1}}));
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr("[INFO][grpc][ClearExpireConns] expire transfer nodes: [" + c.Addr() + "]"));

  // Without an answer from the name service nothing is removed.
  mark = log_.Mark();
  cache_.SweepOnce("heartbeatns");
  EXPECT_EQ(cache_.GetConnNums().size(), 2u);
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[ERROR][ClearExpireConns] get all transfer addrs failed: "
                        "shortname to zk node empty"));
}

TEST_F(GrpcCacheTest, SweeperTaskRunsEveryPeriodUntilStopped) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  cache_.mallocGrpcCache("127.0.0.5:1");
  {
    std::jthread sweeper = StartConnSweeper(cache_, "transferns", std::chrono::milliseconds(10));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cache_.GetConnNums().count("127.0.0.5:1") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }  // stops and joins
  EXPECT_EQ(cache_.GetConnNums().count("127.0.0.5:1"), 0u);
}

TEST_F(GrpcCacheTest, HeartbeatServerIsChosenByTheRingAndStaysTheSame) {
  FakeUpstream h1("127.0.0.2"), h2("127.0.0.3"), h3("127.0.0.4");
  testing::Register(names_, "heartbeatns", {&h1, &h2, &h3});
  HashRing ring(20);
  for (auto* s : {&h1, &h2, &h3}) ring.Add(s->Addr());

  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.10", "127.0.0.11", "127.0.0.12"}) {
    cfg_.Update([&](GlobalConfig& c) { c.Ip = ip; });
    std::string want = *ring.Get(ip);
    for (int i = 0; i < 3; ++i) {
      auto t = cache_.GetOneHbsConn();
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(t->conn->addr, want) << ip;
      if (i > 0) {
        EXPECT_FALSE(t->isNewCreated) << "the connection given back is reused";
      }
    }
  }

  // One server: every agent address chooses it.
  testing::Register(names_, "heartbeatns", {&h2});
  for (const char* ip : {"127.0.0.2", "127.0.0.10", "10-1-2-3"}) {
    cfg_.Update([&](GlobalConfig& c) { c.Ip = ip; });
    auto t = cache_.GetOneHbsConn();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->conn->addr, h2.Addr());
  }
}

TEST_F(GrpcCacheTest, HeartbeatChoiceFailsWithTheNameServiceError) {
  size_t mark = log_.Mark();
  auto t = cache_.GetOneHbsConn();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "shortname to zk node empty");
  EXPECT_THAT(log_.Since(mark), HasSubstr("[grpc][GetOneHbsConn] get service addr failed, "
                                          "error:shortname to zk node empty"));
  names_.SetNameBatch("heartbeatns", {}, {});
  t = cache_.GetOneHbsConn();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "shortname length to zk node empty");
}

TEST_F(GrpcCacheTest, AllServiceAddressesAreIpColonPort) {
  FakeUpstream a("127.0.0.2"), b("127.0.0.3");
  testing::Register(names_, "transferns", {&a, &b});
  auto all = cache_.GetAllServiceAddr("transferns");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::set<std::string>{a.Addr(), b.Addr()}));
}

TEST(ConnStateTest, NamesAndFailureStates) {
  EXPECT_EQ(ConnStateName(GRPC_CHANNEL_IDLE), "IDLE");
  EXPECT_EQ(ConnStateName(GRPC_CHANNEL_CONNECTING), "CONNECTING");
  EXPECT_EQ(ConnStateName(GRPC_CHANNEL_READY), "READY");
  EXPECT_EQ(ConnStateName(GRPC_CHANNEL_TRANSIENT_FAILURE), "TRANSIENT_FAILURE");
  EXPECT_EQ(ConnStateName(GRPC_CHANNEL_SHUTDOWN), "SHUTDOWN");
  EXPECT_TRUE(IsFailureState(GRPC_CHANNEL_TRANSIENT_FAILURE));
  EXPECT_TRUE(IsFailureState(GRPC_CHANNEL_SHUTDOWN));
  EXPECT_FALSE(IsFailureState(GRPC_CHANNEL_IDLE));
  EXPECT_FALSE(IsFailureState(GRPC_CHANNEL_CONNECTING));
  EXPECT_EQ(GrpcErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")),
            "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(GrpcErrorText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")),
            "rpc error: code = DeadlineExceeded desc = late");
}

}  // namespace
}  // namespace agent
