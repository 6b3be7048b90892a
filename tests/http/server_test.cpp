// The server and its routing table: 404s and redirects, recovery from failing handlers,
// handlers that wait without holding up other requests, and the cap on request bodies.
#include "http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include "http/client.h"
#include "support/net.h"

namespace agent::http {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::LoopThread;

Task<HttpResponse> Echo(const HttpRequest& req) {
  co_return TextResponse(200, req.method + " " + req.path + " " + QueryValue(req, "q") + " " +
                                  std::to_string(req.body.size()) +
                                  (req.body_too_large ? " too-large" : ""));
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(loop_, router_, limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0, true).ok());
    port_ = server_->Port();
    thread_ = std::make_unique<LoopThread>(loop_);
  }
  void TearDown() override {
    thread_.reset();
    server_.reset();
  }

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
    if (c.status == 301 || c.status == 307)
      EXPECT_EQ(r.Header("location"), c.body_or_location) << c.target;
    else
      EXPECT_EQ(r.body, c.body_or_location) << c.target;
  }
}

TEST_F(ServerTest, FailingHandlerAnswers500AndServerGoesOn) {
  router_->AddRoute("GET", "/throw", [](const HttpRequest&) -> Task<HttpResponse> {
    throw std::runtime_error("boom");
    co_return TextResponse(200, "never");
  });
  router_->AddRoute("GET", "/throw-now", [](const HttpRequest&) -> Task<HttpResponse> {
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
  router_->AddRoute("GET", "/wait", [&](const HttpRequest&) -> Task<HttpResponse> {
    auto start = [&](std::function<void(std::string)> done) { pending = done; };
    auto call = AwaitCallback<std::string>(start);
    std::string v = co_await call;
    co_return TextResponse(200, "woke with " + v);
  });
  router_->AddRoute("GET", "/release", [&](const HttpRequest& req) -> Task<HttpResponse> {
    if (!pending) co_return TextResponse(409, "nobody waits");
    auto done = std::move(pending);
    pending = nullptr;
    done(QueryValue(req, "v"));
    co_return TextResponse(200, "released");
  });
  // A handler woken by the loop itself (outside any pass of the server).
  router_->AddRoute("GET", "/later", [&](const HttpRequest&) -> Task<HttpResponse> {
    auto start = [&](std::function<void(int)> done) {
      loop_.After(std::chrono::milliseconds(1), [done] { done(7); });
    };
    auto call = AwaitCallback<int>(start);
    int v = co_await call;
    co_return TextResponse(200, "later " + std::to_string(v));
  });
  Start();
  EXPECT_EQ(Fetch("127.0.0.1", port_, "GET", "/later").body, "later 7");
  auto waiting =
      std::async(std::launch::async, [&] { return Fetch("127.0.0.1", port_, "GET", "/wait"); });
  testing::Reply rel;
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

TEST_F(ServerTest, DefaultCapIs32MiB) {
  router_->AddRoute("POST", "/push", Echo);
  Start();
  const std::string body((32u << 20) + 1, 'x');
  testing::Reply r = Fetch("127.0.0.1", port_, "POST", "/push", body);
  EXPECT_EQ(r.body, "POST /push  33554432 too-large");
}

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
  getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  EventLoop loop;
  HttpServer server(loop, std::make_shared<Router>());
  Status st = server.Listen("127.0.0.2", port, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "listen tcp 127.0.0.2:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_FALSE(server.Listen("not-an-address", port, false).ok());
  close(other);
}

}  // namespace
}  // namespace agent::http
