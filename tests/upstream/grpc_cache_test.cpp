// The connection cache against real in-process gRPC servers.
#include "upstream/grpc_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "base/pool.h"
#include "support/net.h"
#include "upstream/servers.h"
#include "upstream_fixture.h"
#include "zantor3_lite.pb.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::FakeUpstream;
using ::testing::HasSubstr;
using testing::LogCapture;

// Fixture that puts one cache on an event loop, a one-worker pool and a simulated clock. cache_ is
// built from references to loop_, pool_ and clock_, so it has to stay declared after them: members
// are constructed in declaration order and destroyed in reverse, which keeps the three alive for
// the cache's whole life.
class GrpcCacheTest : public ::testing::Test {
 protected:
  GrpcCacheTest() : cfg_(testing::TestConfig()), cache_(loop_, &pool_, clock_) {}

  // One successful Update call over the connection.
  bool Call(GrpcConn& c) {
    zantor3lite::TransferRequest req;
    req.add_metricvalues()->set_metric("m");
    rpc::RpcResult r = testing::AwaitOn(
        loop_,
        c.C->Unary("/zantor3.Transfer/Update", req.SerializeAsString(), std::chrono::seconds(5)));
    return r.status.ok();
  }

  // Drives a connection to a dead address into TRANSIENT_FAILURE.
  bool DriveToFailure(GrpcConn& c) {
    // Connect only starts the dial. The state moves on while loop_ runs, so the wait has to drive
    // the loop, and it gives false if the state is not reached within ten seconds.
    c.C->Connect();
    return loop_.RunUntil([&] { return c.State() == rpc::ConnState::kTransientFailure; },
                          std::chrono::seconds(10));
  }

  static std::string DeadAddr() {
    return "127.0.0.9:" + std::to_string(testing::FreePort());
  }

  LogCapture& log_ = LogCapture::Shared();
  EventLoop loop_;
  WorkPool pool_{loop_, 1, "test-pool"};
  NameContainer names_;
  ConfigHolder cfg_;
  SimEnv clock_;  // stamps the connections
  GrpcCache cache_;
};

TEST_F(GrpcCacheTest, EmptyCacheDialsTheProposedAddressAndKeepsTheConnection) {
  FakeUpstream a("127.0.0.2");
  ASSERT_TRUE(a.ok());
  {
    // The inner scope matters: the connection goes back to the cache when t is destroyed. While t
    // holds it the address is already listed but with a count of 0, and after the brace the count
    // is 1.
    auto t = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t->is_new_created);
    EXPECT_EQ(t->existed_addr, "");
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
  // t dies at the end of each pass and gives the connection back, so the next pass finds it idle
  // again. With the call above that makes 1 + 20 = 21 calls at a and none at b.
  for (int i = 0; i < 20; ++i) {
    auto t = cache_.GetOneConn(b.Addr());
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->is_new_created);
    EXPECT_EQ(t->existed_addr, a.Addr());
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
    // t1 still holds the first connection, so nothing is idle and a second dial is needed even
    // though the address is the same.
    auto t2 = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(t1.ok() && t2.ok());
    EXPECT_TRUE(t1->is_new_created);
    EXPECT_TRUE(t2->is_new_created);
    EXPECT_NE(t1->conn.get(), t2->conn.get());
    EXPECT_TRUE(Call(*t1->conn));
    EXPECT_TRUE(Call(*t2->conn));
  }
  EXPECT_EQ(a.Peers().size(), 2u) << "two channels, two connections";
  EXPECT_EQ(cache_.GetConnNums().at(a.Addr()), 2);
  // FIFO: the two are handed out in the order they were given back, and then reused.
  auto t = cache_.GetOneConn(a.Addr());
  EXPECT_FALSE(t->is_new_created);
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
  // The count of 1 shows that RestoreConn lists a connection as idle without looking at its state.
  // That sets up the case below, where the failure has to be noticed on taking it out.
  ASSERT_EQ(cache_.GetConnNums().at(dead), 1);

  size_t mark = log_.Mark();
  auto n = cache_.GetOneConn(good.Addr());
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->is_new_created);
  EXPECT_EQ(n->existed_addr, "");
  EXPECT_EQ(n->conn->addr, good.Addr());
  // Closing the failed connection lowers the count to 0 but keeps the entry for the address; at()
  // would throw if the key had gone.
  EXPECT_EQ(cache_.GetConnNums().at(dead), 0);
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr("[ERROR][grpc][GetOneConn] grpcConn from pool is not available, addr:" + dead));
}

TEST_F(GrpcCacheTest, ConnectionInFailureStateIsClosedNotGivenBack) {
  std::string dead = DeadAddr();
  {
    // Getting a connection to a dead address succeeds, because GetOneConn does not wait for the
    // dial. The failure shows later in the connection's state, which is checked when the
    // connection is given back.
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
    // Both connections are out at this moment, so clearing removes only the entry for their
    // address. When they come back the cache no longer knows that address and closes them instead
    // of listing it again.
    cache_.ClearConn({a.Addr(), "127.0.0.77:1"});  // an unknown address is passed over
    EXPECT_TRUE(cache_.GetConnNums().empty());
  }
  EXPECT_TRUE(cache_.GetConnNums().empty()) << "both were closed on give-back";
  // The next call dials afresh.
  auto t = cache_.GetOneConn(a.Addr());
  EXPECT_TRUE(t->is_new_created);
}

TEST_F(GrpcCacheTest, ConnInfoListsGiveBackTimesInListOrder) {
  FakeUpstream a("127.0.0.2");
  auto t1 = cache_.GetOneConn(a.Addr());
  auto t2 = cache_.GetOneConn(a.Addr());
  clock_.SetNowUnix(1700000000);
  // t2 was taken second but goes back first. The clock is set before each reset because the
  // give-back time is read from it, so the expected order is that of giving back, not of dialling.
  t2->conn.reset();
  clock_.SetNowUnix(1700000065);
  t1->conn.reset();
  // Formats in the local time zone of the process, so the expected strings hold on a host in any
  // zone.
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
  // Only a and b are registered, so c is the one address in the cache that the name service does
  // not list, and its idle connection is closed.
  ClearExpireConns(cache_, names_, "transferns");
  auto nums = cache_.GetConnNums();
  EXPECT_EQ(nums, (std::map<std::string, int64_t>{{a.Addr(), 1}, {b.Addr(), 1}}));
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr("[INFO][grpc][ClearExpireConns] expire transfer nodes: [" + c.Addr() + "]"));

  // Without an answer from the name service nothing is removed.
  mark = log_.Mark();
  // No server was registered under this name, so the lookup fails. A failed lookup must not be
  // taken for an empty server list, or the sweep would close both remaining connections.
  ClearExpireConns(cache_, names_, "heartbeatns");
  EXPECT_EQ(cache_.GetConnNums().size(), 2u);
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[ERROR][ClearExpireConns] get all transfer addrs failed: "
                        "shortname to zk node empty"));
}

TEST_F(GrpcCacheTest, ExactAddressTakesOnlyItsOwnIdleConnections) {
  FakeUpstream a("127.0.0.2"), b("127.0.0.3");
  {
    auto t = cache_.GetConnTo(a.Addr());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(Call(*t->conn));
  }
  // B has no idle connection: A's is not taken, B gets its own.
  {
    auto t = cache_.GetConnTo(b.Addr());
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->is_new_created);
    EXPECT_EQ(t->conn->addr, b.Addr());
  }
  // Both a and b have one idle connection now. GetConnTo picks the one for the given address,
  // where GetOneConn would accept either.
  auto again = cache_.GetConnTo(a.Addr());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->is_new_created);
  EXPECT_EQ(again->existed_addr, a.Addr());
}

TEST_F(GrpcCacheTest, AllServiceAddressesAreIpColonPort) {
  FakeUpstream a("127.0.0.2"), b("127.0.0.3");
  testing::Register(names_, "transferns", {&a, &b});
  auto all = GetAllServiceAddr(names_, "transferns");
  ASSERT_TRUE(all.ok());
  // The result is a set, so the order of registration plays no part in the comparison.
  EXPECT_EQ(*all, (std::set<std::string>{a.Addr(), b.Addr()}));
}

}  // namespace
}  // namespace agent
