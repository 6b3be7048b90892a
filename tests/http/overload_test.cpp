// Pushes beyond what the transfer servers take: the real server, the real push handlers behind
// the push gate, the real transfer client and an in-process upstream that answers slowly.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/push_gate.h"
#include "http/server.h"
#include "http_fixture.h"

namespace agent::http {
namespace {

using testing::Fetch;

class OverloadTest : public HttpHandlerTest {};

TEST_F(OverloadTest, EveryPushIsAnsweredWhenTheUpstreamIsSlow) {
  up_.SetDelay(std::chrono::seconds(2));
  constexpr size_t kBound = 40;
  constexpr int kPushes = 300;
  PushGate gate(kBound);
  auto router = std::make_shared<Router>();
  for (HandlerRoute& r : push_.Routes()) router->AddRoute(r.method, r.path, gate.Wrap(r.handler));
  router->AddRoute("GET", "/api/version",
                   [](const HttpRequest&) { return Ready(TextResponse(200, "version")); });
  HttpServer server(loop_, router);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, true).ok());
  const int port = server.Port();
  testing::LoopThread thread(loop_);

  const std::string body = R"([{"Metric":"push.test.value","Endpoint":"h1","Tags":"","Value":1,)"
                           R"("Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60}])";
  std::vector<std::future<testing::Reply>> replies;
  for (int i = 0; i < kPushes; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      return Fetch("127.0.0.1", port, "POST", "/api/update", body,
                   "Content-Type: application/json\r\n");
    }));
  }
  // Requests that do not push are not held up by the pushes that wait.
  EXPECT_EQ(Fetch("127.0.0.1", port, "GET", "/api/version").status, 200);

  int ok = 0, busy = 0;
  for (auto& f : replies) {
    testing::Reply r = f.get();
    if (r.status == 200) {
      ++ok;
      EXPECT_EQ(r.body, "success");
    } else {
      EXPECT_EQ(r.status, 503) << r.body;  // never closed without an answer (status 0)
      EXPECT_EQ(r.body, kPushesBusyText);
      EXPECT_EQ(r.Header("retry-after"), "1");
      ++busy;
    }
  }
  EXPECT_EQ(ok + busy, kPushes);
  EXPECT_GE(ok, static_cast<int>(kBound));
  EXPECT_GT(busy, 0);
  EXPECT_EQ(gate.Refused(), static_cast<uint64_t>(busy));
  thread.Join();
  EXPECT_EQ(gate.Pending(), 0u);
  // Exactly the values of the accepted pushes reached the upstream.
  int delivered = 0;
  for (const auto& u : up_.Updates()) delivered += u.metricvalues_size();
  EXPECT_EQ(delivered, ok);
}

TEST_F(OverloadTest, GateLeavesTheBoundOnEveryWayOut) {
  PushGate gate(1);
  Router router;
  router.AddRoute("POST", "/broken", gate.Wrap([](const HttpRequest&) -> Task<HttpResponse> {
    throw std::runtime_error("broken");
    co_return TextResponse(200, "");
  }));
  router.AddRoute("POST", "/fine", gate.Wrap([](const HttpRequest&) -> Task<HttpResponse> {
    co_return TextResponse(200, "fine");
  }));
  HttpRequest broken = Post("/broken", "[]");
  HttpRequest fine = Post("/fine", "[]");
  EXPECT_EQ(Run(router.Serve(broken)).status, 500);
  EXPECT_EQ(gate.Pending(), 0u);
  EXPECT_EQ(Run(router.Serve(fine)).body, "fine");
  EXPECT_EQ(gate.Refused(), 0u);
}

}  // namespace
}  // namespace agent::http
