// The gateway's throughput: build/gateway as a process, fed by an in-process load generator
// (several callers, each sending Update calls of 1000 values over gRPC, waiting for each answer)
// and writing to a remote-write store:
//
//   bench_gateway                 a counting remote-write receiver in this process (the store
//                                 costs next to nothing: the gateway and the load are the bound)
//   bench_gateway --prometheus    a real Prometheus (remote-write receiver on, throwaway storage)
//
// Options: --seconds N (measured, after 3 s of warm-up; default 10), --callers N (default 6),
// --batch N (values per call, default 1000). Prints values per second acknowledged, the
// gateway's peak resident memory and the CPU each process used (in cores).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/receiver.h"
#include "zantor3.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

// Port 0 in the zeroed address makes the kernel choose a free port, and getsockname then tells
// which. The socket is closed before returning so that the child process can bind the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Returns at once with the child's pid, without waiting for the program to come up; a failed exec
// shows only as exit status 127. execv searches no PATH, so argv[0] has to be a path. The kill
// signal follows the thread that forked, so call this from a thread that lives as long as the
// child should.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself hold spaces and parentheses, so parsing starts after
  // the last ')'. Two characters on begins field 3, the state, which is why the loop counts from 3
  // to reach utime at 14 and stime at 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields count clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process: the callers and, without Prometheus, the counting receiver.
double SelfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon and the match at position 0 rule out longer keys. atol skips the blanks and stops at
  // the unit; a process that is gone or a missing key gives 0.
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

bool HttpReady(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char req[] = "GET /-/ready HTTP/1.0\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
      // The buffer is zeroed and its last byte is never filled, so strstr finds a terminator. The
      // status line is expected within the first 63 bytes.
      char buf[64] = {};
      ok = ::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::strstr(buf, " 200 ") != nullptr;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool prometheus = false;
  int seconds = 10;
  int callers = 6;
  int batch = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--prometheus")
      prometheus = true;
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (a == "--callers" && i + 1 < argc)
      callers = std::atoi(argv[++i]);
    else if (a == "--batch" && i + 1 < argc)
      batch = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: bench_gateway [--prometheus] [--seconds N] [--callers N] "
                   "[--batch N]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/bench-gateway-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  gateway::testing::RemoteWriteReceiver rx(/*counting=*/true);
  std::string url;
  pid_t prom = -1;
  if (prometheus) {
    const int port = FreePort();
    // The temporary stream is closed at the end of the statement, so the file is written out
    // before the child is started to read it.
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1h\nstorage:\n  tsdb:\n    out_of_order_time_window: 1h\n";
    prom = Spawn({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                  "--storage.tsdb.path=" + dir + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--web.enable-remote-write-receiver", "--log.level=warn"},
                 dir + "/prometheus.log");
    for (int i = 0; i < 300 && !HttpReady(port); ++i) std::this_thread::sleep_for(100ms);
    url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/write";
  } else {
    if (!rx.Start().ok()) return 1;
    url = rx.Url();
  }

  const int port = FreePort();
  std::ofstream(dir + "/gateway.json")
      << R"({"listen": "127.0.0.1:)" << port << R"(", "remote_write": {"url": ")" << url
      << R"(", "timeout_s": 5}, "log": {"dir": ")" << dir << R"(", "level": "WARN"}})";
  const pid_t gw = Spawn({GATEWAY_BIN, "-c", dir + "/gateway.json"}, dir + "/gateway.out");
  // This channel only shows that the gateway accepts connections; the callers dial their own.
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
    std::fprintf(stderr, "gateway did not start (see %s/gateway.out)\n", dir.c_str());
    return 1;
  }

  // Each caller its own series: 100 hosts x 10 metrics with two tags, time stamps a second apart
  // from call to call (so a real store sees every sample as new).
  std::atomic<int64_t> acked{0};
  std::atomic<int64_t> failed{0};
  std::atomic<bool> stop{false};
  // Starts two hours back, and each call moves a caller on by one second, so the time stamps stay
  // in the past for at least 7200 calls.
  const int64_t base = static_cast<int64_t>(std::time(nullptr)) - 7200;
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    // c is copied because the loop changes it while the thread runs; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, c] {
      auto stub = zantor3::Transfer::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), [c] {
            // gRPC can share a connection between channels with the same target and arguments; a
            // differing argument keeps them apart.
            grpc::ChannelArguments args;
            args.SetInt("bench.caller", c);  // a connection of its own
            return args;
          }()));
      zantor3::TransferRequest req;
      req.set_ip("10.9." + std::to_string(c) + ".1");
      req.set_token("bench");
      for (int i = 0; i < batch; ++i) {
        auto* v = req.add_metricvalues();
        v->set_metric("sys.host.bench.m" + std::to_string(i % 10));
        v->set_endpoint("10." + std::to_string(c) + "." + std::to_string(i / 10 % 256) + ".1");
        v->set_tags("cpu=cpu" + std::to_string(i % 8) + ",mount=/data" + std::to_string(i / 2560));
        v->set_metrictype("gauge");
        v->set_frequency(60);
      }
      // stop is looked at only between calls, so each caller first finishes the call it is in,
      // which its deadline limits to about 10 s.
      for (int64_t round = 0; !stop; ++round) {
        for (auto& v : *req.mutable_metricvalues()) {
          v.set_timestamp(base + round);
          v.set_value(static_cast<double>(round % 97));
        }
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        zantor3::TransferResponse resp;
        grpc::Status st = stub->Update(&ctx, req, &resp);
        if (st.ok()) {
          acked.fetch_add(resp.total() - resp.invalid());
          failed.fetch_add(resp.invalid());
        } else {
          failed.fetch_add(batch);
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);
  // The warm-up is left out by taking differences against these first readings; failed has no such
  // reading, so it covers the whole run.
  const int64_t a0 = acked.load();
  const double g0 = CpuSeconds(gw), p0 = prom > 0 ? CpuSeconds(prom) : 0, s0 = SelfCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t a1 = acked.load();
  const double g1 = CpuSeconds(gw), p1 = prom > 0 ? CpuSeconds(prom) : 0, s1 = SelfCpuSeconds();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read while the gateway still runs: the memory lines vanish from its status once it exits.
  // VmHWM is the peak since its start, warm-up included.
  const long hwm = StatusKiB(gw, "VmHWM");
  const long rss = StatusKiB(gw, "VmRSS");
  stop = true;
  for (auto& t : threads) t.join();

  std::printf("store:                 %s\n", prometheus ? "Prometheus 2.42 (remote-write receiver)"
                                                        : "counting receiver (in process)");
  std::printf("callers x batch:       %d x %d values\n", callers, batch);
  std::printf("values/s acknowledged: %.0f\n", (a1 - a0) / secs);
  std::printf("values not written:    %lld\n", static_cast<long long>(failed.load()));
  // CPU seconds over elapsed seconds: 15 s of CPU in 10 s are 1.50 cores.
  std::printf("gateway CPU:           %.2f cores\n", (g1 - g0) / secs);
  if (prom > 0) std::printf("Prometheus CPU:        %.2f cores\n", (p1 - p0) / secs);
  std::printf("load + receiver CPU:   %.2f cores (this process)\n", (s1 - s0) / secs);
  std::printf("gateway memory:        %.1f MiB resident, %.1f MiB peak\n", rss / 1024.0,
              hwm / 1024.0);
  ::kill(gw, SIGTERM);
  int st = 0;
  ::waitpid(gw, &st, 0);
  // -1 stands for an end by signal instead of a normal exit.
  std::printf("gateway exit status:   %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  if (prom > 0) {
    ::kill(prom, SIGTERM);
    ::waitpid(prom, nullptr, 0);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 0;
}
