// The ZooKeeper sessions on the event loop, against a real ZooKeeper server.
#include "discovery/zk_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "discovery/zk_clock.h"
#include "support/log_capture.h"
#include "support/loop_testing.h"
#include "support/net.h"
#include "support/zk_server.h"

namespace agent::zk {
namespace {

using agent::testing::LogCapture;
using agent::testing::RunTask;
using agent::testing::Started;
using agent::testing::ZkServer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

ZkOptions FastOptions() {
  ZkOptions o;
  o.connecting_pause = milliseconds(30);
  return o;
}

std::string Unreachable() {
  return "127.0.0.1:" + std::to_string(agent::testing::FreePort());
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
  struct Case {
    int state;
    StateClass cls;
    const char* name;
  } cases[] = {
      {0, StateClass::Connecting, "StateConnecting"},
      {1, StateClass::Connecting, "StateConnecting"},
      {2, StateClass::Connecting, "StateAssociating"},
      {3, StateClass::Connected, "StateHasSession"},
      {999, StateClass::Disconnected, "StateDisconnected"},
      {-112, StateClass::Expired, "StateExpired"},
      {-113, StateClass::Unknown, "StateAuthFailed"},
      {kClosedState, StateClass::Closed, "StateClosed"},
      {12345, StateClass::Unknown, "unknown state"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.state), c.cls) << c.state;
    EXPECT_EQ(StateName(c.state), c.name) << c.state;
  }
  EXPECT_EQ(EventText(Event{4, 3, "/ns/t"}),
            "{Type:EventNodeChildrenChanged State:StateHasSession Path:/ns/t}");
  EXPECT_EQ(EventText(NotWatchingEvent()), "{Type:EventNotWatching State:StateClosed Path:}");
  EXPECT_EQ(ErrorText(-4), "zk: connection loss");
}

TEST(ZkConnTest, EmptyConnectionStringFails) {
  auto& log = LogCapture::Shared();
  size_t mark = log.Mark();
  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  auto c = RunTask(loop, pool.GetZkInstance(""));
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->ok());
  EXPECT_EQ(c->error(), "connection string is empty");
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[ERROR]connect zk server failed:connection string is empty"));
}

// An unreachable ensemble, on simulated time: the set-up checks the state at once and then once a
// second, and the tenth connecting check gives it up.
TEST(ZkConnSimTest, SetUpChecksOncePerSecondAndGivesUpAtTheTenth) {
  auto& log = LogCapture::Shared();
  SimEnv env;
  EventLoop loop(env);
  ZkConnPool pool(loop);
  const std::string conn = Unreachable();
  size_t mark = log.Mark();
  const MonoTime start = env.Mono();
  auto c = RunTask(loop, pool.InitZkConn(conn), seconds(60));
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->ok());
  EXPECT_EQ(c->error(), "connect zk server[\"[" + conn + "]\"] timeout 10s");
  EXPECT_EQ(env.Mono() - start, seconds(9));
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[ERROR]connect zk server:[\"[" + conn + "]\"] timeout 10s"));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.GetConnStrByConn(nullptr).ok());
}

TEST(ZkConnTest, ReadsNodesAndChildrenAndSharesTheConnection) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/read/a", "alpha").ok());
  ASSERT_TRUE(zk.Create("/zkconn/read/b", std::string("\0\1\2", 3)).ok());
  std::string big(200000, 'x');
  ASSERT_TRUE(zk.Create("/zkconn/read/big", big).ok());

  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  // Two callers at once share one set-up and one session.
  Started<Result<ZkConnPtr>> first(loop, pool.GetZkInstance(zk.ConnStr()));
  Started<Result<ZkConnPtr>> second(loop, pool.GetZkInstance(zk.ConnStr()));
  ASSERT_TRUE(loop.RunUntil([&] { return first.done() && second.done(); }, seconds(30)));
  ASSERT_TRUE(first.value().ok()) << first.value().error();
  ASSERT_TRUE(second.value().ok());
  ZkConnPtr c = *first.value();
  EXPECT_EQ(c.get(), second.value()->get()) << "one connection per connection string";
  EXPECT_EQ(Classify(c->State()), StateClass::Connected);
  auto again = RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  EXPECT_EQ(again->value().get(), c.get());
  EXPECT_EQ(*pool.GetConnStrByConn(c.get()), zk.ConnStr());
  EXPECT_EQ(pool.size(), 1u);

  auto kids = RunTask(loop, c->ListChildren("/zkconn/read"));
  ASSERT_TRUE(kids->ok()) << kids->error();
  EXPECT_THAT(**kids, UnorderedElementsAre("a", "b", "big"));
  EXPECT_EQ(**RunTask(loop, c->GetNode("/zkconn/read/a")), "alpha");
  EXPECT_EQ(**RunTask(loop, c->GetNode("/zkconn/read/b")), std::string("\0\1\2", 3));
  EXPECT_EQ(**RunTask(loop, c->GetNode("/zkconn/read/big")), big);

  auto missing = RunTask(loop, c->GetNode("/zkconn/read/none"));
  ASSERT_FALSE(missing->ok());
  EXPECT_EQ(missing->error(), "zk: no node");
  EXPECT_EQ(RunTask(loop, c->ListChildren("/zkconn/none"))->error(), "zk: no node");
  EXPECT_EQ(RunTask(loop, c->GetNode(""))->error(), "Invalid Path");
  EXPECT_EQ(RunTask(loop, c->ListChildren(""))->error(), "Invalid Path");
  EXPECT_EQ(RunTask(loop, c->GetChildrenWatcher(""))->error(), "Invalid Path");
  EXPECT_EQ(RunTask(loop, c->GetChildrenWatcher("/zkconn/none"))->error(), "zk: no node");
  EXPECT_EQ(c->ArmedWatches(), 0u) << "a failed listing arms no watch";
  EXPECT_EQ(c->PendingRequests(), 0u);
}

TEST(ZkConnTest, ChildrenWatchDeliversExactlyOneEvent) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/watch/a").ok());
  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  auto c = RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  ASSERT_TRUE(c->ok()) << c->error();
  ZkConnPtr conn = **c;
  auto w = RunTask(loop, conn->GetChildrenWatcher("/zkconn/watch"));
  ASSERT_TRUE(w->ok()) << w->error();
  EXPECT_THAT((*w)->children, ElementsAre("a"));
  ZkWatchPtr watch = (*w)->watch;
  EXPECT_EQ(conn->ArmedWatches(), 1u);

  // A task waits for the event; the loop delivers it.
  Started<Event> waiting(loop, [](ZkWatchPtr w) -> Task<Event> {
    Event ev = co_await w->Wait();
    co_return ev;
  }(watch));
  ASSERT_TRUE(zk.Create("/zkconn/watch/b").ok());
  ASSERT_TRUE(loop.RunUntil([&] { return waiting.done(); }, seconds(10)));
  EXPECT_EQ(EventTypeName(waiting.value().type), "EventNodeChildrenChanged");
  EXPECT_EQ(waiting.value().path, "/zkconn/watch");
  EXPECT_EQ(conn->ArmedWatches(), 0u);

  // A second change does not replace the delivered event; a new watch sees the new list, and
  // the node's removal fires it.
  ASSERT_TRUE(zk.Create("/zkconn/watch/c").ok());
  auto w2 = RunTask(loop, conn->GetChildrenWatcher("/zkconn/watch"));
  ASSERT_TRUE(w2->ok());
  EXPECT_EQ(watch->event()->path, "/zkconn/watch");
  EXPECT_EQ(watch->event()->type, waiting.value().type);
  EXPECT_THAT((*w2)->children, UnorderedElementsAre("a", "b", "c"));
  ASSERT_TRUE(zk.Delete("/zkconn/watch").ok());
  EXPECT_TRUE(loop.RunUntil([&] { return (*w2)->watch->fired(); }, seconds(10)));
}

TEST(ZkConnTest, CloseEndsPendingRequestsAndWatches) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/close/a", "alpha").ok());
  EventLoop loop;
  ZkWatchPtr watch;
  std::unique_ptr<Started<Result<std::string>>> read;
  {
    ZkConnPool pool(loop, FastOptions());
    auto c = RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
    ASSERT_TRUE(c->ok()) << c->error();
    ZkConnPtr conn = **c;
    auto w = RunTask(loop, conn->GetChildrenWatcher("/zkconn/close"));
    ASSERT_TRUE(w->ok());
    watch = (*w)->watch;
    // A read sent and not answered yet when the pool (and with it the session) goes.
    read = std::make_unique<Started<Result<std::string>>>(loop, conn->GetNode("/zkconn/close/a"));
    ASSERT_EQ(conn->PendingRequests(), 1u);
    conn.reset();
  }
  ASSERT_TRUE(loop.RunUntil([&] { return read->done() && watch->fired(); }, seconds(5)));
  EXPECT_EQ(read->value().error(), "zk: zookeeper is closing");
  EXPECT_EQ(EventTypeName(watch->event()->type), "EventNotWatching");
  loop.RunFor(milliseconds(50));
  EXPECT_EQ(loop.TimerCount(), 0u) << "nothing of the closed session is left on the loop";
}

TEST(ZkConnTest, ClosedConnectionFailsAtOnceAndIsReplaced) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  ZkConnPtr conn = **RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  conn->Close();
  EXPECT_EQ(conn->State(), kClosedState);
  EXPECT_EQ(RunTask(loop, conn->ListChildren("/"))->error(), "zk: zookeeper is closing");
  auto fresh = RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  ASSERT_TRUE(fresh->ok()) << fresh->error();
  EXPECT_NE(fresh->value().get(), conn.get());
}

TEST(ZkConnTest, SessionExpiryEndsTheWatchAndThePoolReconnects) {
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/expiry/a").ok());
  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  ZkConnPtr conn = **RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  auto w = RunTask(loop, conn->GetChildrenWatcher("/zkconn/expiry"));
  ASSERT_TRUE(w->ok());
  ZkWatchPtr watch = (*w)->watch;

  ASSERT_TRUE(zk.ExpireSession(conn->SessionId(), conn->SessionPassword()).ok());
  ASSERT_TRUE(loop.RunUntil([&] { return watch->fired(); }, seconds(15)));
  EXPECT_EQ(EventText(*watch->event()), "{Type:EventSession State:StateExpired Path:}");
  EXPECT_EQ(Classify(conn->State()), StateClass::Expired);
  EXPECT_FALSE(RunTask(loop, conn->ListChildren("/zkconn/expiry"))->ok());

  auto fresh = RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  ASSERT_TRUE(fresh->ok()) << fresh->error();
  EXPECT_NE(fresh->value().get(), conn.get());
  EXPECT_THAT(**RunTask(loop, fresh->value()->ListChildren("/zkconn/expiry")), ElementsAre("a"));
}

TEST(ZkConnTest, IdleSessionStaysConnectedOnPingsAlone) {
  // With a 3 s session the connection is given up once nothing was received for 2 s: only the
  // pings the loop lets the client send keep it. Over an idle of several of those limits no
  // session event may come (a connection lost and found again would bring two).
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/idle/a").ok());
  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  ZkConnPtr conn = **RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  auto w = RunTask(loop, conn->GetChildrenWatcher("/zkconn/idle"));
  ASSERT_TRUE(w->ok());
  const int64_t session = conn->SessionId();

  auto idle = [](ZkConnPtr c) -> Task<bool> {
    bool event = co_await c->NextSessionEvent(seconds(9));
    co_return event;
  };
  auto event = RunTask(loop, idle(conn));
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(*event) << "a session event during the idle: " << StateName(conn->State());
  EXPECT_EQ(Classify(conn->State()), StateClass::Connected);
  EXPECT_EQ(conn->SessionId(), session);
  EXPECT_FALSE((*w)->watch->fired());
  EXPECT_THAT(**RunTask(loop, conn->ListChildren("/zkconn/idle")), ElementsAre("a"));
}

double ReadSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(ZkClockTest, TheClientReadsTheLoopClockOrTheInstantShown) {
  ASSERT_TRUE(ClientClockWrapped()) << "linked without the clock wrap";
  // The raw clock (the client's) reads the monotonic one (the loop's) ...
  EXPECT_NEAR(ReadSeconds(CLOCK_MONOTONIC_RAW), ReadSeconds(CLOCK_MONOTONIC), 0.5);
  {
    // ... or, while shown one, that instant; the one before comes back when an inner one ends.
    ClientClockAt outer(MonoTime(seconds(100)));
    EXPECT_EQ(ReadSeconds(CLOCK_MONOTONIC_RAW), 100.0);
    {
      ClientClockAt inner(MonoTime(milliseconds(200500)));
      EXPECT_EQ(ReadSeconds(CLOCK_MONOTONIC_RAW), 200.5);
      const double steady =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      EXPECT_NEAR(ReadSeconds(CLOCK_MONOTONIC), steady, 0.5) << "only the raw clock is shown it";
    }
    EXPECT_EQ(ReadSeconds(CLOCK_MONOTONIC_RAW), 100.0);
  }
  EXPECT_NEAR(ReadSeconds(CLOCK_MONOTONIC_RAW), ReadSeconds(CLOCK_MONOTONIC), 0.5);
}

TEST(ZkConnTest, IdlePingsRideTheWakeOfTheGrid) {
  // The agent has work on every whole second of the loop's grid. An idle session's pings (one a
  // second with the 3 s session) are sent in that wake rather than in one of their own, and still
  // keep the session.
  auto& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/zkconn/grid/a").ok());
  EventLoop loop;
  int ticks = 0;
  loop.Every(1, 1, [&] { ++ticks; });
  ZkConnPool pool(loop, FastOptions());
  ZkConnPtr conn = **RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  const int64_t session = conn->SessionId();
  // The loop runs as the agent's does: it sleeps until the next thing to do.
  auto run_for = [&](seconds d) {
    loop.After(d, [&] { loop.Stop(); });
    loop.Run();
    loop.ResetStop();
  };
  run_for(seconds(3));  // the first pings after the set-up are brought onto the grid

  const uint64_t wakes_before = loop.Wakes();
  const int ticks_before = ticks;
  run_for(seconds(7));
  const uint64_t wakes = loop.Wakes() - wakes_before;
  const int ticked = ticks - ticks_before;
  EXPECT_EQ(Classify(conn->State()), StateClass::Connected);
  EXPECT_EQ(conn->SessionId(), session);
  EXPECT_GE(ticked, 6);
  // One wake per grid second and one for the end of the run: pings of their own would double it.
  EXPECT_LE(wakes, static_cast<uint64_t>(ticked) + 2) << ticked << " grid seconds";
  EXPECT_THAT(**RunTask(loop, conn->ListChildren("/zkconn/grid")), ElementsAre("a"));
}

TEST(ZkConnTest, ServerStopAndRestartKeepTheSessionAndItsWatch) {
  ZkServer zk;  // a server of its own: it is stopped here
  ASSERT_TRUE(zk.ok()) << zk.error();
  ASSERT_TRUE(zk.Create("/r/x").ok());
  EventLoop loop;
  ZkConnPool pool(loop, FastOptions());
  ZkConnPtr conn = **RunTask(loop, pool.GetZkInstance(zk.ConnStr()));
  auto w = RunTask(loop, conn->GetChildrenWatcher("/r"));
  ASSERT_TRUE(w->ok());
  ZkWatchPtr watch = (*w)->watch;

  zk.Stop();
  // Reads fail while the server is down; the connection stays the pool's (it keeps trying).
  auto down = RunTask(loop, conn->ListChildren("/r"));
  ASSERT_FALSE(down->ok());
  EXPECT_EQ(down->error(), "zk: connection loss");
  EXPECT_FALSE(watch->fired()) << "a lost connection is no event";
  EXPECT_EQ(RunTask(loop, pool.GetZkInstance(zk.ConnStr()))->value().get(), conn.get());

  ASSERT_TRUE(zk.Restart()) << zk.error();
  // The client finds the server again by itself, with the same session.
  Result<std::vector<std::string>> kids = Error{"not yet"};
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    kids = *RunTask(loop, conn->ListChildren("/r"));
    if (kids.ok()) break;
    loop.RunFor(milliseconds(50));
  }
  ASSERT_TRUE(kids.ok()) << kids.error();
  EXPECT_THAT(*kids, ElementsAre("x"));
  ASSERT_TRUE(zk.Create("/r/y").ok());
  ASSERT_TRUE(loop.RunUntil([&] { return watch->fired(); }, seconds(10)))
      << "the watch was armed again on reconnection";
  EXPECT_EQ(EventTypeName(watch->event()->type), "EventNodeChildrenChanged");
}

TEST(ZkConnTest, CloseAllEndsASetUpInProgress) {
  ZkOptions slow;
  slow.connecting_pause = seconds(10);  // the set-up alone would take a minute and a half
  EventLoop loop;
  ZkConnPool pool(loop, slow);
  auto& log = LogCapture::Shared();
  size_t mark = log.Mark();
  Started<Result<ZkConnPtr>> setup(loop, pool.GetZkInstance(Unreachable()));
  loop.RunFor(milliseconds(100));
  ASSERT_FALSE(setup.done());
  pool.CloseAll();
  ASSERT_TRUE(loop.RunUntil([&] { return setup.done(); }, seconds(5)));
  EXPECT_EQ(setup.value().error(), "zk: zookeeper is closing");
  EXPECT_THAT(log.Since(mark), Not(HasSubstr("[ERROR]connect zk server")));
  EXPECT_EQ(RunTask(loop, pool.GetZkInstance("127.0.0.1:1"))->error(), "zk: zookeeper is closing");
}

}  // namespace
}  // namespace agent::zk
