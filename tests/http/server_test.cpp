// The server and its routing table: 404s and redirects, recovery from failing handlers,
// handlers that wait without holding up other requests, and the cap on request bodies.
#include "http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/client.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace agent::http {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::LoopThread;

// Replies with method, path, decoded q and body size, so one string shows what the server parsed.
// GET /api?q=a%20b+c gives "GET /api a b c 0". Without q the empty value leaves two spaces, as in
// "GET /api  0".
Task<HttpResponse> Echo(const HttpRequest& req) {
  co_return TextResponse(200, req.method + " " + req.path + " " + QueryValue(req, "q") + " " +
                                  std::to_string(req.body.size()) +
                                  (req.body_too_large ? " too-large" : ""));
}

// Tests add their routes to router_ first and then call Start, which hands the shared router to
// the server and starts serving on another thread.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port. Port() is read back before the loop thread starts,
  // and the tests connect to that number.
  void Start(ServerLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(loop_, router_, limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0, true).ok());
    port_ = server_->Port();
    thread_ = std::make_unique<LoopThread>(loop_);
  }
  // The loop thread goes first, so the server is not destroyed while the object that runs its loop
  // still exists.
  void TearDown() override {
    thread_.reset();
    server_.reset();
  }

  // Declared first so that it is destroyed last: server_ and thread_ are both built on a reference
  // to it.
  EventLoop loop_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<LoopThread> thread_;
  int port_ = 0;
};

TEST_F(ServerTest, RoutesNotFoundAndTrailingSlashRedirects) {
  router_->AddRoute("GET", "/api", Echo);
  router_->AddRoute("POST", "/api/push", Echo);
  router_->AddRoute("GET", "/dir/", Echo);
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
  };
  // A redirect adds or drops one trailing slash and keeps the query: /api/?q=1 goes to /api?q=1.
  // POST gets 307, which tells the client to repeat the method and body, where GET gets 301. Two
  // extra slashes are not repaired, and a known path with the wrong method is a plain 404, not a
  // 405.
  const Case cases[] = {
      {"GET", "/api?q=a%20b+c", 200, "GET /api a b c 0"},
      {"GET", "/api/", 301, "/api"},
      {"GET", "/api/?q=1", 301, "/api?q=1"},
      {"POST", "/api/push/", 307, "/api/push"},
      {"GET", "/dir", 301, "/dir/"},
      {"POST", "/api", 404, "404 page not found"},
      {"GET", "/api/push", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/api//", 404, "404 page not found"},
      {"DELETE", "/api", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    testing::Reply r = Fetch("127.0.0.1", port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The last column is the Location header for the two redirect codes and the body for the other
    // rows.
    if (c.status == 301 || c.status == 307)
      EXPECT_EQ(r.Header("location"), c.body_or_location) << c.target;
    else
      EXPECT_EQ(r.body, c.body_or_location) << c.target;
  }
}

// An exception can leave a handler in two ways: from inside the coroutine, or from the call that
// should have returned the task. Both must end as a 500 with an empty body, so the exception's
// text does not reach the caller.
TEST_F(ServerTest, FailingHandlerAnswers500AndServerGoesOn) {
  router_->AddRoute("GET", "/throw", [](const HttpRequest&) -> Task<HttpResponse> {
    throw std::runtime_error("boom");
    // Not reached, but needed: the co_return is what makes this lambda a coroutine, so the throw
    // happens inside the task's body.
    co_return TextResponse(200, "never");
  });
  router_->AddRoute("GET", "/throw-now", [](const HttpRequest&) -> Task<HttpResponse> {
    // With no co_return or co_await this is an ordinary function, so the exception comes straight
    // out of the call and there is no task to carry it.
    throw std::logic_error("before the task");
  });
  router_->AddRoute("GET", "/ok", Echo);
  Start();
  for (const char* path : {"/throw", "/throw-now"}) {
    testing::Reply r = Fetch("127.0.0.1", port_, "GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  EXPECT_EQ(Fetch("127.0.0.1", port_, "GET", "/ok").status, 200);
}

TEST_F(ServerTest, WaitingHandlerDoesNotHoldUpOthers) {
  // "/wait" parks until "/release" hands it a value: the second request must be served while
  // the first one waits.
  std::function<void(std::string)> pending;
  // The lambda stores its completion callback in pending and suspends at co_await; /release later
  // calls that callback. Both handlers use pending without a lock, which relies on their running
  // on one thread.
  router_->AddRoute("GET", "/wait", [&](const HttpRequest&) -> Task<HttpResponse> {
    auto start = [&](std::function<void(std::string)> done) { pending = done; };
    auto call = AwaitCallback<std::string>(start);
    std::string v = co_await call;
    co_return TextResponse(200, "woke with " + v);
  });
  router_->AddRoute("GET", "/release", [&](const HttpRequest& req) -> Task<HttpResponse> {
    // The 409 tells the polling loop below that /wait has not parked yet and the release must be
    // tried again.
    if (!pending) co_return TextResponse(409, "nobody waits");
    // Moved out and cleared before the call, because a moved-from std::function has no specified
    // state. A second /release then finds pending empty and gets the 409, so one callback is not
    // called twice.
    auto done = std::move(pending);
    pending = nullptr;
    done(QueryValue(req, "v"));
    co_return TextResponse(200, "released");
  });
  // A handler woken by the loop itself (outside any pass of the server).
  router_->AddRoute("GET", "/later", [&](const HttpRequest&) -> Task<HttpResponse> {
    // done is captured by value, since the parameter is gone by the time the timer fires. The
    // timer passes 7, which gives the body "later 7".
    auto start = [&](std::function<void(int)> done) {
      loop_.After(std::chrono::milliseconds(1), [done] { done(7); });
    };
    auto call = AwaitCallback<int>(start);
    int v = co_await call;
    co_return TextResponse(200, "later " + std::to_string(v));
  });
  Start();
  EXPECT_EQ(Fetch("127.0.0.1", port_, "GET", "/later").body, "later 7");
  // Fetch blocks until the reply arrives, so it needs a thread of its own while this one sends the
  // release.
  auto waiting =
      std::async(std::launch::async, [&] { return Fetch("127.0.0.1", port_, "GET", "/wait"); });
  testing::Reply rel;
  // The /wait request may not have arrived yet, so the release is repeated while it gets 409: up
  // to 200 tries with 10 ms between them, about two seconds of pauses.
  for (int i = 0; i < 200; ++i) {
    rel = Fetch("127.0.0.1", port_, "GET", "/release?v=42");
    if (rel.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rel.status, 200);
  testing::Reply w = waiting.get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "woke with 42");
}

// Exactly 1000 bytes pass without the flag. Of 9000 bytes the handler sees the first 1000 with
// body_too_large set, so an oversized body still reaches the handler. A chunked body declares no
// total length, so there the cap has to hold while the body is being read.
TEST_F(ServerTest, BodiesAreCappedWithLengthOrChunked) {
  router_->AddRoute("POST", "/push", Echo);
  ServerLimits limits;
  limits.max_body = 1000;
  Start(limits);
  const std::string small(1000, 'a'), big(9000, 'b');
  for (bool chunked : {false, true}) {
    testing::Reply r = Fetch("127.0.0.1", port_, "POST", "/push", small, "", chunked);
    EXPECT_EQ(r.body, "POST /push  1000") << chunked;
    r = Fetch("127.0.0.1", port_, "POST", "/push", big, "", chunked);
    EXPECT_EQ(r.body, "POST /push  1000 too-large") << chunked;
  }
}

// A body with a Content-Length gets its room at once, never more than the cap.
TEST_F(ServerTest, BodyRoomFollowsTheDeclaredLengthUpToTheCap) {
  // Reports size and capacity together. Equal numbers mean the string was given its exact room,
  // where growth by doubling would usually leave spare capacity.
  Handler room = [](const HttpRequest& req) -> Task<HttpResponse> {
    co_return TextResponse(200, std::to_string(req.body.size()) + " in " +
                                    std::to_string(req.body.capacity()));
  };
  router_->AddRoute("POST", "/push", room);
  ServerLimits limits;
  limits.max_body = 1 << 20;
  Start(limits);
  struct Case {
    size_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {300001, "300001 in 300001"},
      {(1 << 20) + 5000, "1048576 in 1048576"},  // declared beyond the cap: the cap
  };
  for (const Case& c : cases) {
    testing::Reply r = Fetch("127.0.0.1", port_, "POST", "/push", std::string(c.bytes, 'r'));
    EXPECT_EQ(r.body, c.want) << c.bytes;
  }
}

// The body is 33554433 bytes, one more than 32 MiB, so the handler gets 33554432 bytes and the
// flag. Start is called without limits to test the default.
TEST_F(ServerTest, DefaultCapIs32MiB) {
  router_->AddRoute("POST", "/push", Echo);
  Start();
  const std::string body((32u << 20) + 1, 'x');
  testing::Reply r = Fetch("127.0.0.1", port_, "POST", "/push", body);
  EXPECT_EQ(r.body, "POST /push  33554432 too-large");
}

TEST_F(ServerTest, RequestTargetsAndContentLengths) {
  router_->AddRoute("GET", "/api/version", Echo);
  router_->AddRoute("POST", "/push", Echo);
  Start();
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // A second request hidden in the body of the first: served only by a server that takes the
  // shorter of two lengths.
  const std::string hidden = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  // The hidden request is 38 bytes, so the two lengths below are 3 and 41. Either order must be
  // refused, and the same value given twice is accepted as one length.
  const std::string conflict = "400 bad request: conflicting Content-Length headers\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // For an absolute target the scheme and host are dropped before routing, and the host need not
  // match the listener. A target that starts with a slash is taken as a path even if it holds
  // "://".
  const Case cases[] = {
      {"absolute form", "GET http://127.0.0.1:1988/api/version HTTP/1.1\r\n" + host + "\r\n", 200,
       "GET /api/version  0"},
      {"absolute form with a query",
       "GET http://h/api/version?q=a%20b HTTP/1.1\r\n" + host + "\r\n", 200,
       "GET /api/version a b 0"},
      {"absolute form, scheme in capitals",
       "GET HTTPS://h/api/version HTTP/1.1\r\n" + host + "\r\n", 200, "GET /api/version  0"},
      {"absolute form without a path", "GET http://h HTTP/1.1\r\n" + host + "\r\n", 404,
       "404 page not found"},
      {"a path holding ://", "GET /api/version/x://y HTTP/1.1\r\n" + host + "\r\n", 404,
       "404 page not found"},
      {"one length", "POST /push HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 200,
       "POST /push  3"},
      {"the same length twice",
       "POST /push HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200,
       "POST /push  3"},
      {"two lengths, the short one first",
       "POST /push HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: " +
           std::to_string(3 + hidden.size()) + "\r\n\r\nabc" + hidden,
       400, conflict},
      {"two lengths, the long one first",
       "POST /push HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(3 + hidden.size()) +
           "\r\nContent-Length: 3\r\n\r\nabc" + hidden,
       400, conflict},
  };
  for (const Case& c : cases) {
    testing::RawReply r = testing::Exchange("127.0.0.1", port_, c.request);
    EXPECT_EQ(r.reply.status, c.status) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.reply.body, c.body) << c.name;
    // A second answer would mean the bytes after "abc" had been served as a request of their own.
    EXPECT_EQ(r.answers, 1) << c.name << "\n" << r.raw;
    // The conflicting requests do not ask for the connection to be closed, so the header shows the
    // server's own decision. After such a request it is unclear where the next one would begin.
    if (c.status == 400) {
      EXPECT_EQ(r.reply.Header("connection"), "close") << c.name;
    }
  }
}

// Waits (real time, bounded) until `pred` holds.
bool WaitFor(const std::function<bool()>& pred) {
  // Up to 1000 pauses of 10 ms, about ten seconds. pred runs many times, and once more after the
  // loop, so it should have no side effects.
  for (int i = 0; i < 1000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// With 16 slots and a busy mark of 4, a fifth connection is still accepted but answered with 503.
// The gap between the two limits is what leaves room to send that answer.
TEST_F(ServerTest, BusyListenerAnswers503WithRetryAfterAndRecovers) {
  router_->AddRoute("GET", "/api", Echo);
  router_->AddRoute("POST", "/push", Echo);
  ServerLimits limits;
  limits.connections = 16;
  limits.busy_connections = 4;
  Start(limits);
  testing::LogCapture& log = testing::LogCapture::Shared();
  const size_t mark = log.Mark();
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(testing::Connect("127.0.0.1", port_));
  for (int fd : idle) ASSERT_GE(fd, 0);
  // connect() succeeds once the kernel has queued the connection, possibly before the server
  // accepts it. Without this wait the next request could be served normally.
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 4; }));

  testing::Reply r = Fetch("127.0.0.1", port_, "GET", "/api");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, kBusyText);
  EXPECT_EQ(r.Header("retry-after"), "1");
  // A refused push is read to its end and answered, not reset.
  r = Fetch("127.0.0.1", port_, "POST", "/push", std::string(256 << 10, 'x'));
  EXPECT_EQ(r.status, 503);
  // The GET and the POST were refused; the four idle connections were not.
  EXPECT_EQ(server_->Refused(), 2u);
  // One warning for the first refusal; the next ones within 10 s are only counted.
  EXPECT_TRUE(
      log.WaitFor(mark, "[WARN][http][server] 1 requests on 127.0.0.1:" + std::to_string(port_) +
                            " answered 503: more than 4 connections open"));

  for (int fd : idle) close(fd);
  // The server has to notice the closed sockets first, or the last request could still be counted
  // as one too many.
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 0; }));
  EXPECT_EQ(Fetch("127.0.0.1", port_, "GET", "/api").body, "GET /api  0");
}

TEST_F(ServerTest, SlowHeaderSendersAreClosedAtTheDeadlineWhileOthersAreServed) {
  router_->AddRoute("GET", "/api", Echo);
  ServerLimits limits;
  limits.header_deadline = std::chrono::milliseconds(1500);
  Start(limits);
  testing::LogCapture& log = testing::LogCapture::Shared();
  const size_t mark = log.Mark();
  // 150 callers from one address send their request a byte at a time, slower than the deadline
  // allows.
  constexpr int kTricklers = 150;
  // The request is 38 bytes. At one byte a round with a 100 ms pause between rounds, the last byte
  // would leave after at least 3.7 s, well past the 1500 ms deadline.
  const std::string request = "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Trickler {
    int fd = -1;
    size_t sent = 0;
    bool closed = false;
    std::string got;
  };
  std::vector<Trickler> tricklers(kTricklers);
  for (Trickler& t : tricklers) {
    t.fd = testing::Connect("127.0.0.1", port_);
    ASSERT_GE(t.fd, 0);
  }
  int open = kTricklers;
  int served = 0;
  for (int round = 0; round < 300 && open > 0; ++round) {
    for (Trickler& t : tricklers) {
      if (t.closed) continue;
      char buf[512];
      ssize_t n;
      while ((n = recv(t.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) t.got.append(buf, n);
      // Zero means the server closed the connection in order. EAGAIN only means nothing has
      // arrived yet, and other errors, such as a reset, count as closed.
      bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (!gone && t.sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process.
        gone = send(t.fd, &request[t.sent], 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
               errno != EAGAIN && errno != EWOULDBLOCK;
        ++t.sent;
      }
      if (gone) {
        t.closed = true;
        close(t.fd);
        --open;
      }
    }
    // Another caller on the same address is served meanwhile.
    testing::Reply r = Fetch("127.0.0.1", port_, "GET", "/api");
    EXPECT_EQ(r.status, 200) << "round " << round;
    served += r.status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(open, 0);
  EXPECT_GT(served, 0);
  // Exactly one timeout for each trickler: the complete requests sent in between must not be
  // counted.
  EXPECT_EQ(server_->HeaderTimeouts(), static_cast<uint64_t>(kTricklers));
  EXPECT_THAT(log.Since(mark), HasSubstr("connections on 127.0.0.1:" + std::to_string(port_) +
                                         " closed: request headers not complete within 1500 ms"));
  for (const Trickler& t : tricklers) {
    EXPECT_LT(t.sent, request.size());  // none got to the end of its headers
    // rfind with position 0 tests only for a prefix. The server may close silently or send some
    // other status, but not a 200.
    EXPECT_EQ(t.got.rfind("HTTP/1.1 200", 0), std::string::npos) << t.got;
  }
  // A descriptor closed in the loop may have been reused since, so only those still marked open
  // are closed here.
  for (Trickler& t : tricklers)
    if (!t.closed) close(t.fd);
}

// Both limits are 4, so the listener runs out of slots before it can exceed the busy mark. The
// fifth caller then waits where the test above got a 503.
TEST_F(ServerTest, CallersBeyondTheLimitWaitForASlotAndAreServed) {
  router_->AddRoute("GET", "/api", Echo);
  ServerLimits limits;
  limits.connections = 4;
  limits.busy_connections = 4;
  limits.header_deadline = std::chrono::milliseconds(500);
  Start(limits);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(testing::Connect("127.0.0.1", port_));
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 4; }));
  // Every slot is taken: this caller waits in the backlog until the silent ones miss their
  // deadline, and is then served, not turned away.
  testing::Reply r = Fetch("127.0.0.1", port_, "GET", "/api");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /api  0");
  EXPECT_EQ(server_->HeaderTimeouts(), 4u);
  for (int fd : silent) close(fd);
}

// The result is held between 16 and kMaxConnections. In between, the reserved descriptors are
// subtracted before the rest is divided into shares.
TEST(ServerSizing, ConnectionsFollowTheDescriptorLimit) {
  EXPECT_EQ(ConnectionsFor(0), 16u);
  EXPECT_EQ(ConnectionsFor(1024), (1024u - kReservedDescriptors) / kListenerShares);
  EXPECT_EQ(ConnectionsFor(uint64_t{1} << 20), kMaxConnections);
  // Raising the soft limit to the hard one never lowers it.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const uint64_t now = RaiseDescriptorLimit();
  // The call returns the new soft limit, with an unlimited hard limit reported as UINT64_MAX. The
  // limit belongs to the whole process, so the old one is put back below.
  EXPECT_EQ(now, before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max);
  setrlimit(RLIMIT_NOFILE, &before);
}

// On Linux a port is shared only if both sockets set SO_REUSEPORT. The other one does, so a
// refused bind shows that the server does not.
TEST(ServerListen, BusyPortIsRefusedNotShared) {
  // The other socket allows port sharing; ours must still be refused.
  int other = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(other, 4), 0);
  socklen_t len = sizeof sa;
  // The socket was bound to port 0, so this call fetches the port the kernel chose.
  getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  EventLoop loop;
  HttpServer server(loop, std::make_shared<Router>());
  Status st = server.Listen("127.0.0.2", port, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "listen tcp 127.0.0.2:" + std::to_string(port) + ": bind: address already in use");
  // An unusable address comes back as a failed Status too, not as an exception.
  EXPECT_FALSE(server.Listen("not-an-address", port, false).ok());
  close(other);
}

}  // namespace
}  // namespace agent::http
