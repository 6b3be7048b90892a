// The ZooKeeper wrapper against a real ZooKeeper server.
#include "discovery/zk_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/net.h"
#include "support/zk_server.h"

namespace agent::zk {
namespace {

using agent::testing::LogCapture;
using agent::testing::ZkServer;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

ZkOptions FastOptions() {
  ZkOptions o;
  o.connecting_pause = milliseconds(30);
  return o;
}

TEST(ZkTextTest, ServerListsAndDefaultPort) {
  EXPECT_THAT(SplitServers("127.0.0.1:2181,127.0.0.2:2182"),
              ElementsAre("127.0.0.1:2181", "127.0.0.2:2182"));
  EXPECT_THAT(SplitServers(" 127.0.0.5 , ,127.0.0.6:1"), ElementsAre("127.0.0.5", "127.0.0.6:1"));
  EXPECT_TRUE(SplitServers("").empty());
  // An entry without a port is reached on 2181.
  EXPECT_EQ(ClientHosts({"127.0.0.5"}), "127.0.0.5:2181");
  EXPECT_EQ(ClientHosts({"127.0.0.5", "zk-b:2200", "[::1]", "[::1]:2300"}),
            "127.0.0.5:2181,zk-b:2200,[::1]:2181,[::1]:2300");
  EXPECT_EQ(BracketList({"127.0.0.1:2181", "127.0.0.2:2181"}), "[127.0.0.1:2181 127.0.0.2:2181]");
  EXPECT_EQ(BracketList({}), "[]");
}

TEST(ZkTextTest, StateAndEventNames) {
  EXPECT_EQ(Classify(0), StateClass::Connecting);
  EXPECT_EQ(StateName(-112), "StateExpired");
  EXPECT_EQ(Classify(-112), StateClass::Expired);
  EXPECT_EQ(Classify(-113), StateClass::Unknown);
  EXPECT_EQ(StateName(12345), "unknown state");
  EXPECT_EQ(EventText(Event{4, 3, "/ns/t"}),
            "{Type:EventNodeChildrenChanged State:StateHasSession Path:/ns/t}");
}

TEST(ZkConnTest, EmptyConnectionStringFails) {
  auto& log = LogCapture::Shared();
  size_t mark = log.Mark();
  ZkConnPool pool(FastOptions());
  auto c = pool.GetZkInstance("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "connection string is empty");
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[ERROR]connect zk server failed:connection string is empty"));
}

TEST(ZkConnTest, UnreachableEnsembleTimesOutAtTheTenthConnectingEvent) {
  auto& log = LogCapture::Shared();
  int port = agent::testing::FreePort("127.0.0.1");
  std::string conn = "127.0.0.1:" + std::to_string(port);
  ZkConnPool pool(FastOptions());
  size_t mark = log.Mark();
  auto start = std::chrono::steady_clock::now();
  auto c = pool.initZkConn(conn);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "connect zk server[\"[" + conn + "]\"] timeout 10s");
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[ERROR]connect zk server:[\"[" + conn + "]\"] timeout 10s"));
  EXPECT_GE(took, milliseconds(9 * 30));
  EXPECT_FALSE(pool.getConnstrByConn(nullptr).ok());
}

TEST(ZkConnTest, ReadsNodesAndChildrenAndReusesTheConnection) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/read/a", "alpha").ok());
  ASSERT_TRUE(zk.Create("/zkconn/read/b", std::string("\0\1\2", 3)).ok());

  ZkConnPool pool(FastOptions());
  auto c = pool.GetZkInstance(zk.ConnStr());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(Classify((*c)->State()), StateClass::Connected);
  auto again = pool.GetZkInstance(zk.ConnStr());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(c->get(), again->get()) << "one connection per connection string";
  EXPECT_EQ(*pool.getConnstrByConn(c->get()), zk.ConnStr());

  auto kids = (*c)->ListChildren("/zkconn/read");
  ASSERT_TRUE(kids.ok());
  EXPECT_THAT(*kids, UnorderedElementsAre("a", "b"));
  EXPECT_EQ(*(*c)->GetNode("/zkconn/read/a"), "alpha");
  EXPECT_EQ(*(*c)->GetNode("/zkconn/read/b"), std::string("\0\1\2", 3));
  // Data larger than the first read buffer.
  std::string big(100000, 'x');
  ASSERT_TRUE(zk.Create("/zkconn/read/big", big).ok());
  EXPECT_EQ(*(*c)->GetNode("/zkconn/read/big"), big);

  auto missing = (*c)->GetNode("/zkconn/read/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "zk: no node");
  EXPECT_EQ((*c)->GetNode("").error(), "Invalid Path");
  EXPECT_EQ((*c)->ListChildren("").error(), "Invalid Path");
  EXPECT_EQ((*c)->GetChildrenWatcher("").error(), "Invalid Path");
}

TEST(ZkConnTest, ChildrenWatchFiresExactlyOnce) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/watch/a").ok());
  ZkConnPool pool(FastOptions());
  auto c = pool.GetZkInstance(zk.ConnStr());
  ASSERT_TRUE(c.ok());
  auto w = (*c)->GetChildrenWatcher("/zkconn/watch");
  ASSERT_TRUE(w.ok());
  EXPECT_THAT(w->first, ElementsAre("a"));
  ZkWatchPtr watch = w->second;
  EXPECT_FALSE(watch->WaitFor(milliseconds(50)).has_value());

  ASSERT_TRUE(zk.Create("/zkconn/watch/b").ok());
  auto ev = watch->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(EventTypeName(ev->type), "EventNodeChildrenChanged");
  EXPECT_EQ(ev->path, "/zkconn/watch");

  // A second change does not replace the delivered event; a new watch sees the new list.
  ASSERT_TRUE(zk.Create("/zkconn/watch/c").ok());
  EXPECT_EQ(watch->WaitFor(milliseconds(10))->path, "/zkconn/watch");
  auto w2 = (*c)->GetChildrenWatcher("/zkconn/watch");
  ASSERT_TRUE(w2.ok());
  EXPECT_THAT(w2->first, UnorderedElementsAre("a", "b", "c"));
  ASSERT_TRUE(zk.Delete("/zkconn/watch").ok());
  auto ev2 = w2->second->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev2.has_value());
}

TEST(ZkConnTest, PendingWatchEndsWithTheConnection) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/end").ok());
  ZkWatchPtr watch;
  {
    ZkConnPool pool(FastOptions());
    auto c = pool.GetZkInstance(zk.ConnStr());
    ASSERT_TRUE(c.ok());
    auto w = (*c)->GetChildrenWatcher("/zkconn/end");
    ASSERT_TRUE(w.ok());
    watch = w->second;
  }  // pool and connection gone
  auto ev = watch->WaitFor(std::chrono::seconds(1));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(EventTypeName(ev->type), "EventNotWatching");
}

TEST(ZkConnTest, ServerStopAndRestartKeepTheSessionAndItsWatch) {
  ZkServer zk;  // a server of its own: it is stopped here
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/r/x").ok());
  ZkConnPool pool(FastOptions());
  auto c = pool.GetZkInstance(zk.ConnStr());
  ASSERT_TRUE(c.ok());
  auto w = (*c)->GetChildrenWatcher("/r");
  ASSERT_TRUE(w.ok());

  zk.Stop();
  // Reads fail while the server is down; the connection stays the pool's (it keeps trying).
  auto down = (*c)->ListChildren("/r");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), "zk: connection loss");
  EXPECT_FALSE(w->second->WaitFor(milliseconds(100)).has_value())
      << "a lost connection is no event";
  auto same = pool.GetZkInstance(zk.ConnStr());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), c->get());

  ASSERT_TRUE(zk.Restart()) << zk.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Result<std::vector<std::string>> kids = Error{"not yet"};
  while (std::chrono::steady_clock::now() < deadline) {
    kids = (*c)->ListChildren("/r");
    if (kids.ok()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(kids.ok()) << kids.error();
  EXPECT_THAT(*kids, ElementsAre("x"));
  ASSERT_TRUE(zk.Create("/r/y").ok());
  auto ev = w->second->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev.has_value()) << "the watch was re-armed on reconnection";
  EXPECT_EQ(EventTypeName(ev->type), "EventNodeChildrenChanged");
}

}  // namespace
}  // namespace agent::zk
