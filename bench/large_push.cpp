// One 30 MiB "/api/update" against the agent binary (with ZooKeeper and the upstream stand-in as
// scripts/run-local starts them), while another connection asks for "/api/version" every 20 ms.
// Reports the worst and median probe latency during the push, the agent's resident memory idle,
// at its peak during the push and 20 s after the answer, and how long the push took.
//   0: values that encode to about 10 MB (the request is forwarded and answered "success");
//   1: 30 MiB of short values (about 420 000), which the agent reads and encodes but whose request
//      is over the transport's 16 MiB bound (answered 400 with that error).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/agent_config.h"
#include "support/net.h"
#include "support/process.h"
#include "support/zk_server.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The kernel gives VmRSS in kB; stod skips the blanks after the colon and stops at the unit, so
// "204800 kB" gives 200. A process that has gone, or has no such line, gives 0.
double RssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Objects are added until the text reaches 30 MiB, so it overshoots by less than one object plus
// the bracket. The 256 spare bytes hold that, and the string never has to grow. The number of
// values goes out through `count`.
std::string Body(bool compact, int* count) {
  std::string body = "[";
  body.reserve((size_t{30} << 20) + 256);
  int n = 0;
  while (body.size() < (size_t{30} << 20)) {
    if (n > 0) body += ',';
    const std::string i = std::to_string(n);
    if (compact) {
      body += R"({"metric":"app.m.v)" + i + R"(","endpoint":"h1","value":)" + i +
              R"(,"timestamp":1700000000})";
    } else {
      body += R"({"Metric":"bench.push.v)" + i + R"(","Endpoint":"127.0.0.2","Value":)" + i +
              R"(,"Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60,)"
              R"("Comment":"pushed by the large-push benchmark"})";
    }
    ++n;
  }
  body += ']';
  *count = n;
  return body;
}

std::string Request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void BM_LargePush(benchmark::State& state) {
  auto& zk = testing::ZkServer::Shared();
  if (!zk.ok()) {
    state.SkipWithError("no ZooKeeper");
    return;
  }
  const std::string dir = testing::MakeTempDir("large-push");
  testing::ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(),
                              "--register", "/benchpush/transfer,/benchpush/heartbeat", "--out",
                              "/dev/null", "--port-file", dir + "/sink.port"},
                             dir);
  // The agent is started only after the sink has registered itself in ZooKeeper, or after about 30
  // s (600 waits of 50 ms).
  for (int i = 0; i < 600; ++i) {
    auto kids = zk.Children("/benchpush/transfer");
    if (kids.ok() && !kids->empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  const int port = testing::FreePort();
  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  {
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // completely on disk before the agent starts.
    std::ofstream(agent_dir + "/cfg.json") << testing::AgentTestConfig(
        agent_dir, zk.ConnStr(), "/benchpush",
        {{"transfer",
          R"({"ns": "/benchpush/transfer", "enabled": true, "interval": 10, "timeout": 60})"},
         {"interval",
          R"({"cpu": 10, "net": 10, "mem": 10, "load": 10, "diskio": 10, "agent": 10})"},
         {"http", R"({"enabled": true, "listen_port": )" + std::to_string(port) + "}"},
         {"log", R"({"logdir": ")" + agent_dir + R"(/log", "loglevel": "INFO"})"}});
  }
  testing::ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir);
  const std::string probe = Request("GET", "/api/version", "");
  auto probe_ok = [&] {
    return testing::TcpExchange("127.0.0.1", port, probe, 30000ms).rfind("HTTP/1.1 200", 0) == 0;
  };
  bool up = false;
  // The assignment inside the condition ends the loop at the first 200 answer; failed probes are
  // 100 ms apart, up to 300 of them.
  for (int i = 0; i < 300 && !(up = probe_ok()); ++i) std::this_thread::sleep_for(100ms);
  if (!up) {
    state.SkipWithError("the agent did not come up");
    return;
  }
  int count = 0;
  // The body is built before the idle reading and outside the timed loop; it lives in this
  // process, so it does not count in the agent's memory.
  const std::string request = Request("POST", "/api/update", Body(state.range(0) == 1, &count));
  std::this_thread::sleep_for(10s);  // past start-up: the first collections, connections
  const double idle = RssMiB(agent.pid());

  std::vector<double> latencies;
  double peak = idle;
  double push_ms = 0;
  std::string answer;
  for (auto _ : state) {
    std::atomic<bool> pushing{true};
    std::thread sampler([&] {
      while (pushing) {
        // While the push runs only this thread touches `peak`, and it is read after the join. A
        // spike shorter than the 5 ms pause can be missed.
        peak = std::max(peak, RssMiB(agent.pid()));
        std::this_thread::sleep_for(5ms);
      }
    });
    std::thread pusher([&] {
      const auto t0 = Clock::now();
      answer = testing::TcpExchange("127.0.0.1", port, request, 120000ms);
      push_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // Cleared last, after `answer` and `push_ms` are set, as it ends both the sampler and the
      // probe loop.
      pushing = false;
    });
    // Probes run one after another, each starting 20 ms after the previous answer. A stall of 2 s
    // therefore appears as one slow probe, not as a hundred, which is why the worst value is
    // reported beside the median.
    while (pushing) {
      const auto t0 = Clock::now();
      // The loop goes on after a failed probe so that both threads are still joined below.
      if (!probe_ok()) state.SkipWithError("a probe went unanswered");
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(20ms);
    }
    pusher.join();
    sampler.join();
  }
  std::this_thread::sleep_for(20s);
  const double after = RssMiB(agent.pid());
  std::sort(latencies.begin(), latencies.end());
  state.counters["values"] = count;
  // The three digits follow the 9 characters of "HTTP/1.1 "; 0 stands for no usable answer.
  state.counters["answer_status"] = answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  state.counters["push_ms"] = push_ms;
  state.counters["probes"] = static_cast<double>(latencies.size());
  state.counters["probe_worst_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["probe_median_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["rss_idle_MiB"] = idle;
  // `peak` starts at `idle`, so this cannot be negative, while the figure 20 s after can be if the
  // agent has shrunk.
  state.counters["rss_peak_over_idle_MiB"] = peak - idle;
  state.counters["rss_20s_after_over_idle_MiB"] = after - idle;
  // The agent goes first, so that its upstream is still there while it shuts down.
  agent.Signal(SIGTERM);
  agent.Wait(15s);
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}
// One iteration is fixed because each run starts its own processes and sleeps for 30 s in all
// besides the push.
BENCHMARK(BM_LargePush)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
