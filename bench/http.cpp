// GET "/api/metrics" over one kept-alive loopback connection: the agent's registry with 500
// labelled samples plus the process metrics, served by the local interface on its own loop
// thread. Reports the median and 99th percentile of the request latency.
//
// GET "/api/version" on a fresh connection each time while the listener is flooded: `stalled`
// connections that sent half their headers and wait, and two threads that open, use and close
// connections as fast as they can. Reports the latency percentiles and the share of 200 answers
// (the rest are 503 once more connections are open than the listener serves).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "collectors/process_metrics.h"
#include "http/interface.h"

namespace {

using namespace agent;

// The caller owns the returned blocking socket and must close it; on a refused connection it is
// closed here and -1 comes back.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request and its whole answer on the kept-alive connection; the body size, or -1.
long Exchange(int fd, const std::string& req, std::string& buf) {
  // A short send counts as a failure, as the rest of the request is not retried. MSG_NOSIGNAL
  // turns a write to a connection the server has closed into an error return; otherwise SIGPIPE
  // would end the whole benchmark.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  buf.clear();
  char chunk[65536];
  size_t head_end = std::string::npos;
  long length = -1;
  while (true) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
    // The header is parsed once, in the round where its blank line first shows up; later rounds
    // only compare sizes. A Content-Length match beyond head_end lies in the body and is refused,
    // so an answer without that header gives -1.
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return -1;
      // 16 is the length of "Content-Length: ", so atol starts at the first digit.
      length = std::atol(buf.c_str() + cl + 16);
    }
    // The 4 covers the blank line itself: with head_end 120 and length 5000 the answer is complete
    // at 5124 bytes. Reading exactly to the end matters, since leftover bytes would be taken for
    // the start of the next answer on this connection.
    if (buf.size() >= head_end + 4 + static_cast<size_t>(length)) return length;
  }
}

void BM_MetricsRoute(benchmark::State& state) {
  EventLoop loop;
  metrics::Registry registry;
  registry.SetOrder(metrics::AgentGaugeOrder());
  std::vector<std::shared_ptr<metrics::GaugeVec>> vecs;
  for (const auto& name : metrics::AgentGaugeOrder()) {
    if (name.find("load") != std::string::npos || name.find("memory") != std::string::npos)
      continue;
    auto g = std::make_shared<metrics::GaugeVec>(metrics::Opts{"", "", name, "help"},
                                                 std::vector<std::string>{"l"});
    metrics::RegisterOrLog(registry, g);
    vecs.push_back(g);
  }
  // The samples go round robin over the gauges kept above, and each has its own label value, so no
  // Set overwrites an earlier one.
  for (int i = 0; i < 500; ++i)
    vecs[static_cast<size_t>(i) % vecs.size()]->Set({"label" + std::to_string(i)}, i * 1.37);
  collectors::RegisterProcessMetrics(registry, static_cast<int>(getpid()), "/proc", "2.4.4",
                                     "bench");

  GlobalConfig cfg;
  cfg.Ip = "127.0.0.1";
  cfg.Http.Enabled = true;
  // Port 0 lets the kernel pick a free port, which is read back with api.port() once StartHttp has
  // succeeded.
  cfg.Http.ListenPort = 0;
  ConfigHolder config(cfg);
  http::ApiSources src;
  src.registry = &registry;
  http::HttpOptions opts;
  opts.baremetal_ip = "127.0.0.1";  // no relay
  http::HttpInterface api(loop, config, src, opts);
  if (!api.StartHttp().ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  const int port = api.port();
  // The loop needs its own thread because the client below blocks in send and recv on this one.
  std::thread t([&] { loop.Run(); });
  const bool gzip = state.range(0) != 0;
  const std::string req = std::string("GET /api/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                          (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
  int fd = Connect(port);
  std::string buf;
  std::vector<double> us;
  long bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = Exchange(fd, req, buf);
    auto t1 = std::chrono::steady_clock::now();
    if (bytes < 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  close(fd);
  // The thread uses `loop` by reference, so it is stopped and joined before the locals go out of
  // scope.
  loop.Stop();
  t.join();
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // With 5000 sorted samples the median is element 2500 and the 99th percentile element 4950.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    // This is the Content-Length of the last answer, hence the compressed size when gzip was used.
    state.counters["body_bytes"] = static_cast<double>(bytes);
  }
}
// Real time is used because the server's share of the work runs on another thread, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_MetricsRoute)->Arg(0)->Arg(1)->ArgNames({"gzip"})->Iterations(5000)->UseRealTime();

// One request on a fresh connection, read until the server closes it; the status, or 0.
int FreshRequest(int port, const std::string& req) {
  // The connection is part of what callers time. The read loop ends only when the server closes or
  // the connection fails, so `req` has to ask for "Connection: close".
  int fd = Connect(port);
  if (fd < 0) return 0;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return 0;
  }
  std::string got;
  char chunk[4096];
  ssize_t n;
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) got.append(chunk, static_cast<size_t>(n));
  close(fd);
  // "HTTP/1.1 " takes 9 characters, so the status starts at offset 9, and more than 12 bytes means
  // all three digits have arrived: "HTTP/1.1 503 ..." gives 503.
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

void BM_VersionUnderFlood(benchmark::State& state) {
  EventLoop loop;
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.1";
  cfg.Http.Enabled = true;
  cfg.Http.ListenPort = 0;
  ConfigHolder config(cfg);
  http::HttpOptions opts;
  opts.baremetal_ip = "127.0.0.1";  // no relay
  http::HttpInterface api(loop, config, http::ApiSources{}, opts);
  if (!api.StartHttp().ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  const int port = api.port();
  std::thread t([&] { loop.Run(); });
  const std::string req =
      "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  std::vector<int> stalled;
  // The text stops inside a header value, without the blank line that ends the headers, so the
  // server cannot treat the request as complete.
  const std::string half = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int64_t i = 0; i < state.range(0); ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i) {
    // Every attempt is counted, whatever its status, so `churned` shows the pressure applied and
    // not the requests served.
    churn.emplace_back([&] {
      while (!stop.load()) {
        FreshRequest(port, req);
        churned.fetch_add(1);
      }
    });
  }
  std::vector<double> us;
  long ok = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const int status = FreshRequest(port, req);
    auto t1 = std::chrono::steady_clock::now();
    // A 503 is a valid answer here and its latency is kept; only a request with no readable status
    // ends the run.
    if (status == 0) {
      state.SkipWithError("a request was closed without an answer");
      break;
    }
    ok += status == 200;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The churn threads are joined while the loop still runs: they may be blocked in recv, and only
  // a working server answers or closes their connections.
  stop = true;
  for (auto& c : churn) c.join();
  for (int fd : stalled) close(fd);
  loop.Stop();
  t.join();
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
    // The latencies cover 200 and 503 answers alike, so they are to be read with this share: 1500
    // answers of 200 in 2000 requests give 0.75.
    state.counters["ok_share"] = static_cast<double>(ok) / static_cast<double>(us.size());
    state.counters["churned"] = static_cast<double>(churned.load());
  }
}
BENCHMARK(BM_VersionUnderFlood)
    ->Arg(0)
    ->Arg(500)
    ->Arg(1000)
    ->ArgNames({"stalled"})
    ->Iterations(2000)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
