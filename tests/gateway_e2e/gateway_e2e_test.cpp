// The whole system with real processes: ZooKeeper, Prometheus with its remote-write receiver,
// gateways registered in ZooKeeper, and the agent binary finding them there. What the agent
// collects, what a program pushes to it and what the gateway assigns to it must be queryable in
// Prometheus, through an outage of Prometheus and the loss of a gateway.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/json.h"
#include "gateway/receiver.h"
#include "gateway_e2e/prometheus.h"
#include "metrics/metric_value.h"
#include "support/agent_config.h"
#include "support/net.h"
#include "support/process.h"
#include "support/zk_server.h"
#include "zantor3.grpc.pb.h"

namespace gateway {
namespace {

using agent::testing::ChildProcess;
using agent::testing::MakeTempDir;
using agent::testing::ReadAll;
using agent::testing::WriteAll;
using testing::Prometheus;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

struct Gateway {
  std::unique_ptr<ChildProcess> proc;
  std::string ip;
  int port = 0;
  int http_port = 0;
};

// Starts a gateway on `ip` registered under `ns`/transfer and `ns`/heartbeat.
Gateway StartGateway(const std::string& dir, const std::string& ip, const std::string& zk,
                     const std::string& ns, const std::string& write_url,
                     const std::string& assignments) {
  std::filesystem::create_directories(dir + "/scripts");
  Gateway g;
  g.ip = ip;
  g.port = agent::testing::FreePort();
  g.http_port = agent::testing::FreePort();
  WriteAll(dir + "/assignments.json", assignments);
  WriteAll(dir + "/gateway.json",
           R"({"listen": ")" + ip + ":" + std::to_string(g.port) + R"(", "zk": ")" + zk +
               R"(", "transfer_ns": ")" + ns + R"(/transfer", "hbs_ns": ")" + ns +
               R"(/heartbeat", "remote_write": {"url": ")" + write_url +
               R"(", "timeout_s": 2}, "assignments": ")" + dir +
               R"(/assignments.json", "http_listen": ")" + ip + ":" + std::to_string(g.http_port) +
               R"(", "scripts_dir": ")" + dir + R"(/scripts", "log": {"dir": ")" + dir +
               R"(/log", "level": "DEBUG"}})");
  g.proc = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", GATEWAY_BIN, "-c",
                               dir + "/gateway.json"},
      dir);
  return g;
}

bool WaitChildren(agent::testing::ZkServer& zk, const std::string& path, size_t n,
                  std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    auto kids = zk.Children(path);
    if (kids.ok() && kids->size() == n) return true;
  }
  return false;
}

// Polls `query` until some series has a point for which `ok` holds.
bool WaitFor(const Prometheus& prom, const std::string& query,
             const std::function<bool(double value)>& ok, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(250ms)) {
    for (const auto& s : prom.Query(query))
      for (const auto& [t, v] : s.points)
        if (ok(v)) return true;
  }
  return false;
}

std::string PushBody(const std::string& metric, const std::string& tags, double value) {
  return R"([{"Metric": ")" + metric + R"(", "Endpoint": "127.0.0.2", "Tags": ")" + tags +
         R"(", "Value": )" + agent::json::FormatDouble(value) + R"(, "Timestamp": )" +
         std::to_string(Now()) + R"(, "MetricType": "gauge", "Frequency": 60}])";
}

std::string AgentConfig(const std::string& dir, const std::string& zk, const std::string& ns,
                        int http_port, const std::string& resend, const std::string& gray = "") {
  return agent::testing::AgentTestConfig(
      dir, zk, ns,
      {{"heartbeat",
        R"({"ns": ")" + ns + R"(/heartbeat", "interval": 1, "timeout": 5, "alive_interval": 1})"},
       {"transfer", R"({"ns": ")" + ns + R"(/transfer", "gray": ")" + gray +
                        R"(", "enabled": true, "interval": 1, "timeout": 5})"},
       {"interval", R"({"cpu": 1, "net": 60, "mem": 1, "load": 1, "diskio": 60, "agent": 60})"},
       {"http", http_port > 0
                    ? R"({"enabled": true, "listen_port": )" + std::to_string(http_port) + "}"
                    : R"({"enabled": false})"},
       {"resend", resend}});
}

TEST(GatewayE2E, HostPushedAndAssignedValuesReachPrometheusThroughEitherGateway) {
  if (kSanitized) GTEST_SKIP() << "processes end to end; the unit tests cover the gateway's code";
  auto& zk = agent::testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("gw-flow");
  Prometheus prom(dir + "/prom");
  ASSERT_TRUE(prom.ok()) << prom.Stderr();

  const std::string assign = R"({"default": {"processes": [{"name": "gateway", "type": 1}]}})";
  std::filesystem::create_directories(dir + "/gw1");
  std::filesystem::create_directories(dir + "/gw2");
  Gateway gw1 =
      StartGateway(dir + "/gw1", "127.0.0.4", zk.ConnStr(), "/gwf", prom.WriteUrl(), assign);
  Gateway gw2 =
      StartGateway(dir + "/gw2", "127.0.0.5", zk.ConnStr(), "/gwf", prom.WriteUrl(), assign);
  ASSERT_TRUE(WaitChildren(zk, "/gwf/transfer", 2, 30s))
      << gw1.proc->Stderr() << gw2.proc->Stderr();
  ASSERT_TRUE(WaitChildren(zk, "/gwf/heartbeat", 2, 30s));
  // The record is what the agent's name service reads.
  auto rec = zk.Get("/gwf/transfer/127.0.0.4:" + std::to_string(gw1.port));
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(*rec, agent::testing::NameNodeData("127.0.0.4", gw1.port));

  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  const int http_port = agent::testing::FreePort();
  WriteAll(
      agent_dir + "/cfg.json",
      AgentConfig(agent_dir, zk.ConnStr(), "/gwf", http_port,
                  R"({"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": ")" +
                      agent_dir + R"(/data", "datadirgray": ")" + agent_dir + R"(/datagray"})"));
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir);
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
      << agent.Stderr();

  // The host's memory, with the mapped name and the endpoint label.
  EXPECT_TRUE(WaitFor(
      prom, R"(sys_host_memory_used{endpoint="127.0.0.2"})", [](double v) { return v > 0; }, 60s))
      << "no memory value in Prometheus";
  // A pushed value, its tags as labels (a key with a leading digit gets "_").
  const std::string answer = testing::HttpPost("127.0.0.2", http_port, "/api/update",
                                               PushBody("e2e.pushed-value", "app=gw,0bad=x", 42));
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_TRUE(WaitFor(
      prom, R"(e2e_pushed_value{endpoint="127.0.0.2",app="gw",_0bad="x"})",
      [](double v) { return v == 42; }, 30s))
      << "pushed value not in Prometheus";
  // The process the gateway assigned is watched and reported alive.
  EXPECT_TRUE(WaitFor(
      prom, R"(sys_host_process_alive{endpoint="127.0.0.2",process="gateway"})",
      [](double v) { return v == 1; }, 60s))
      << "assigned process not reported";

  // One gateway stops: it leaves ZooKeeper, exits 0, and values keep flowing through the other.
  gw1.proc->Signal(SIGTERM);
  EXPECT_EQ(gw1.proc->Wait(15s), 0) << gw1.proc->Stderr();
  EXPECT_TRUE(WaitChildren(zk, "/gwf/transfer", 1, 5s));
  EXPECT_TRUE(WaitChildren(zk, "/gwf/heartbeat", 1, 5s));
  const int64_t stopped = Now();
  EXPECT_TRUE(WaitFor(
      prom, R"(timestamp(sys_host_memory_used{endpoint="127.0.0.2"}))",
      [stopped](double t) { return t > stopped + 2; }, 60s))
      << "no memory value after the first gateway stopped";
  const std::string again = testing::HttpPost("127.0.0.2", http_port, "/api/update",
                                              PushBody("e2e.pushed-value", "app=gw,0bad=x", 43));
  EXPECT_NE(again.find(" 200 "), std::string::npos) << again;
  EXPECT_TRUE(WaitFor(
      prom, R"(e2e_pushed_value{endpoint="127.0.0.2",app="gw"})", [](double v) { return v == 43; },
      30s));

  // The remaining gateway's own figures.
  const std::string metrics = testing::HttpGet(gw2.ip, gw2.http_port, "/metrics");
  EXPECT_NE(metrics.find("gateway_agents 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("gateway_samples_written_total 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(testing::HttpGet(gw2.ip, gw2.http_port, "/healthz"), "ok\n");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  gw2.proc->Signal(SIGTERM);
  EXPECT_EQ(gw2.proc->Wait(15s), 0) << gw2.proc->Stderr();
}

// Memory sample time stamps (Unix seconds) of 127.0.0.2 that the stand-in recorded.
std::set<int64_t> OracleTimes(const std::string& path) {
  std::set<int64_t> out;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    agent::MetricValue v;
    if (agent::json::Decode(std::string_view(text).substr(start, end - start), v).ok() &&
        v.Endpoint == "127.0.0.2" && v.Metric == "sys.host.memory.used")
      out.insert(v.Timestamp);
    start = end + 1;
  }
  return out;
}

// Prometheus is down for 40 s. The gateway answers UNAVAILABLE meanwhile, the agent spools, and
// once the spool is replayed every memory sample of the outage is in Prometheus. The stand-in,
// registered as the agent's gray cluster, receives the same batches and tells which samples the
// agent produced.
TEST(GatewayE2E, AnOutageOfPrometheusIsCoveredByTheAgentsSpool) {
  if (kSanitized) GTEST_SKIP() << "processes end to end; the unit tests cover the gateway's code";
  auto& zk = agent::testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("gw-outage");
  Prometheus prom(dir + "/prom");
  ASSERT_TRUE(prom.ok()) << prom.Stderr();
  std::filesystem::create_directories(dir + "/gw");
  Gateway gw = StartGateway(dir + "/gw", "127.0.0.4", zk.ConnStr(), "/gwo", prom.WriteUrl(), "{}");
  ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
                     "/gwo/gray", "--out", dir + "/oracle.jsonl"},
                    dir);
  ASSERT_TRUE(WaitChildren(zk, "/gwo/transfer", 1, 30s)) << gw.proc->Stderr();
  ASSERT_TRUE(WaitChildren(zk, "/gwo/gray", 1, 30s)) << sink.Stderr();

  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  WriteAll(agent_dir + "/cfg.json",
           AgentConfig(agent_dir, zk.ConnStr(), "/gwo", 0,
                       R"({"enabled": true, "splittime": 20, "retentiontime": 3600, "datadir": ")" +
                           agent_dir + R"(/data", "datadirgray": ")" + agent_dir + R"(/datagray"})",
                       "/gwo/gray"));
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir);
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
      << agent.Stderr();
  ASSERT_TRUE(WaitFor(
      prom, R"(sys_host_memory_used{endpoint="127.0.0.2"})", [](double v) { return v > 0; }, 60s));
  std::this_thread::sleep_for(8s);  // the window below starts after the agent's first samples

  const int64_t down = Now();
  prom.Stop();
  // 40 s without the store: the gateway answers UNAVAILABLE and the agent's batches go to its
  // spool after their third attempt.
  bool spooled = false;
  for (auto end = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms)) {
    std::error_code ec;
    spooled = spooled || !std::filesystem::is_empty(agent_dir + "/data", ec);
  }
  EXPECT_TRUE(spooled) << "nothing was spooled while Prometheus was down";
  ASSERT_TRUE(prom.Restart()) << prom.Stderr();
  const int64_t up = Now();

  // The agent collects memory once a second: every second of the window should reach Prometheus
  // once its spool is replayed.
  const int64_t first = down - 5, last = up + 5;
  const std::string range =
      R"(sys_host_memory_used{endpoint="127.0.0.2"}[)" + std::to_string(up - down + 30) + "s]";
  std::set<int64_t> missing;
  for (auto end = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1s)) {
    missing.clear();
    for (int64_t t = first; t <= last; ++t) missing.insert(t);
    for (const auto& s : prom.Query(range, static_cast<double>(up + 10)))
      for (const auto& [t, v] : s.points) missing.erase(t / 1000);
    if (missing.empty()) break;
  }
  // A second still missing counts as lost when the agent produced it: the stand-in, registered
  // as the agent's gray cluster, receives the same batches (after the attempts at the main
  // cluster, so it lags). A second it has passed without a sample was a tick the agent skipped.
  const std::set<int64_t> produced = OracleTimes(dir + "/oracle.jsonl");
  const int64_t seen_up_to = produced.empty() ? 0 : *produced.rbegin();
  std::vector<int64_t> lost, skipped, unknown;
  for (int64_t t : missing) {
    if (produced.count(t)) {
      lost.push_back(t);
    } else if (t < seen_up_to) {
      skipped.push_back(t);
    } else {
      unknown.push_back(t);
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " samples of the outage never reached Prometheus, "
                            << "the first at " << lost.front() << " (outage " << down << "-" << up
                            << ")";
  EXPECT_TRUE(unknown.empty()) << unknown.size() << " seconds of the window are in neither "
                               << "Prometheus nor the stand-in, the first " << unknown.front();
  EXPECT_LE(skipped.size(), 2u) << "the agent skipped many collection ticks";
  const std::string metrics = testing::HttpGet(gw.ip, gw.http_port, "/metrics");
  EXPECT_EQ(metrics.find("gateway_write_errors_total 0\n"), std::string::npos) << metrics;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  gw.proc->Signal(SIGTERM);
  EXPECT_EQ(gw.proc->Wait(15s), 0) << gw.proc->Stderr();
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

// SIGTERM: the gateway leaves ZooKeeper at once, still finishes the call that waits for the store,
// takes no new call, and exits 0.
TEST(GatewayE2E, StopLeavesZooKeeperAndFinishesTheCallsInFlight) {
  auto& zk = agent::testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("gw-stop");
  testing::RemoteWriteReceiver rx;
  ASSERT_TRUE(rx.Start().ok());
  std::atomic<int> arrived{0};
  rx.SetPolicy([&arrived](const testing::Received&) {
    ++arrived;
    std::this_thread::sleep_for(1500ms);  // a slow store (within its time limit of 2 s)
    return testing::RemoteWriteReceiver::Answer{};
  });
  Gateway gw = StartGateway(dir, "127.0.0.4", zk.ConnStr(), "/gws", rx.Url(), "{}");
  ASSERT_TRUE(WaitChildren(zk, "/gws/transfer", 1, 30s)) << gw.proc->Stderr();
  ASSERT_TRUE(WaitChildren(zk, "/gws/heartbeat", 1, 30s));

  auto stub = zantor3::Transfer::NewStub(grpc::CreateChannel(gw.ip + ":" + std::to_string(gw.port),
                                                             grpc::InsecureChannelCredentials()));
  zantor3::TransferRequest req;
  req.set_ip("127.0.0.2");
  for (int i = 0; i < 10; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("stop.value");
    v->set_endpoint("127.0.0.2");
    v->set_tags("i=" + std::to_string(i));
    v->set_value(i);
    v->set_timestamp(Now());
  }
  auto call = [&stub, &req](zantor3::TransferResponse* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub->Update(&ctx, req, resp);
  };
  zantor3::TransferResponse resp;
  auto in_flight = std::async(std::launch::async, [&] { return call(&resp); });
  for (int i = 0; i < 200 && arrived == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(arrived, 1) << gw.proc->Stderr();

  gw.proc->Signal(SIGTERM);
  EXPECT_TRUE(WaitChildren(zk, "/gws/transfer", 0, 2s)) << "still registered while stopping";
  EXPECT_TRUE(WaitChildren(zk, "/gws/heartbeat", 0, 2s));
  std::this_thread::sleep_for(300ms);  // the nodes go first, then the listener closes
  zantor3::TransferResponse late;
  EXPECT_FALSE(call(&late).ok()) << "a new call was taken while stopping";
  grpc::Status st = in_flight.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.total(), 10);
  EXPECT_EQ(resp.invalid(), 0);
  EXPECT_EQ(gw.proc->Wait(15s), 0) << gw.proc->Stderr();
  EXPECT_EQ(rx.accepted_samples(), 10);
}

}  // namespace
}  // namespace gateway
