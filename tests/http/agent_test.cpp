// The agent binary's local interface: a fresh agent's statistics and exposition (checked by
// promtool and scraped by a real Prometheus), and the listener cases at start.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "http/client.h"
#include "support/net.h"
#include "support/process.h"

namespace agent {
namespace {

using testing::ChildProcess;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::MakeTempDir;
using testing::ReadAll;
using testing::WriteAll;
using namespace std::chrono_literals;

const char* kSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

std::string Config(const std::string& dir, const std::string& ip, int port) {
  return R"({
  "ip": ")" +
         ip + R"(", "zk": "",
  "plugin": {"dir": ")" +
         dir + R"(/plugins", "wget": ""},
  "heartbeat": {"ns": "", "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"ns": "", "enabled": false, "interval": 60, "timeout": 5},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": ")" +
         dir + R"(/log", "logprefix": "plinth_", "logsuffix": ".log",
          "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 86400},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 50, "memory": 200},
  "collector": {"ifaceprefix": ["lo"]},
  "http": {"enabled": true, "listen_port": )" +
         std::to_string(port) + R"(},
  "package": {"size": 100, "frequency": 10, "queuelen": 1000},
  "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600,
             "datadir": ")" +
         dir + R"(/data", "datadirgray": ")" + dir + R"(/datagray"}
})";
}

struct Agent {
  std::string dir;
  int port = 0;
  std::unique_ptr<ChildProcess> proc;
  Agent(const std::string& tag, const std::string& ip, const std::string& baremetal_ip,
        int use_port = 0) {
    dir = MakeTempDir(tag);
    port = use_port ? use_port : testing::FreePort();
    WriteAll(dir + "/cfg.json", Config(dir, ip, port));
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{AGENT_BIN, "-c", dir + "/cfg.json"}, dir,
        std::vector<std::string>{"AGENT_BAREMETAL_IP=" + baremetal_ip});
  }
  bool Started() {
    return proc->WaitForText(proc->stdout_path(), "[main] start agent success", 30s);
  }
  std::string Log() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/log"))
      if (e.path().extension() == ".log") all += ReadAll(e.path().string());
    return all;
  }
};

TEST(AgentHttp, FreshAgentStatisticsAndExposition) {
  Agent a("fresh", "127.0.0.2", "127.0.0.9");
  ASSERT_TRUE(a.Started()) << a.proc->Stderr();
  EXPECT_THAT(a.proc->Stderr(),
              HasSubstr("[INFO][http][StartHttp] http listening 127.0.0.2:" +
                        std::to_string(a.port) + " 127.0.0.1:" + std::to_string(a.port)));

  testing::Reply stats = Fetch("127.0.0.2", a.port, "GET", "/api/stats");
  ASSERT_EQ(stats.status, 200);
  Result<json::Value> doc = json::Parse(stats.body);
  ASSERT_TRUE(doc.ok()) << stats.body;
  std::vector<std::string> sections;
  for (const auto& [k, v] : doc->members) sections.push_back(k);
  EXPECT_EQ(sections, (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc",
                                                "thirdpart", "transfer", "transferconninfo"}));
  EXPECT_THAT(stats.body,
              HasSubstr(std::string("\"zantor3.collect.LastUploadTime") + kSuffix + "\":0"));
  EXPECT_THAT(stats.body,
              HasSubstr(std::string("\"zantor3.collect.plugin.failed.num") + kSuffix + "\":{}"));
  EXPECT_THAT(stats.body, HasSubstr(std::string("\"zantor3.collect.memUsage(m)") + kSuffix));
  EXPECT_THAT(stats.body, HasSubstr(std::string("\"loopLag") + kSuffix + "\":"));

  // The exposition passes promtool; the only lint allowed is the empty help text of the process
  // gauge.
  testing::Reply metrics = Fetch("127.0.0.1", a.port, "GET", "/api/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("# TYPE process_cpu_seconds_total counter"));
  EXPECT_THAT(metrics.body, HasSubstr("agent_build_info{commit=\""));
  EXPECT_THAT(
      metrics.body,
      HasSubstr("# TYPE agent_event_loop_lag_seconds gauge\nagent_event_loop_lag_seconds "));
  const std::string file = a.dir + "/metrics.txt";
  WriteAll(file, metrics.body);
  ChildProcess promtool({"/bin/sh", "-c", "promtool check metrics < " + file}, a.dir);
  const int rc = promtool.Wait(30s);
  std::istringstream lines(promtool.Stdout() + promtool.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_THAT(line, HasSubstr("sys_host_process_alive no help text")) << line;
  }
  EXPECT_TRUE(rc == 0 || rc == 3) << rc;

  // The debug switches refuse on the host address.
  EXPECT_EQ(Fetch("127.0.0.2", a.port, "GET", "/debug/zk?addr=x").status, 403);
  EXPECT_EQ(Fetch("127.0.0.2", a.port, "GET", "/debug/pprof/cmdline").status, 403);
  EXPECT_EQ(Fetch("127.0.0.1", a.port, "GET", "/debug/pprof/cmdline").body,
            std::string(AGENT_BIN) + '\0' + "-c" + '\0' + a.dir + "/cfg.json");

  a.proc->Signal(SIGTERM);
  EXPECT_EQ(a.proc->Wait(10s), 0);
}

TEST(AgentHttp, ScrapedByPrometheus) {
  Agent a("scrape", "127.0.0.2", "127.0.0.9");
  ASSERT_TRUE(a.Started()) << a.proc->Stderr();
  const int prom_port = testing::FreePort();
  WriteAll(a.dir + "/prometheus.yml",
           "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: agent\n"
           "    metrics_path: /api/metrics\n    static_configs:\n      - targets: ['127.0.0.1:" +
               std::to_string(a.port) + "']\n");
  ChildProcess prom({"/usr/bin/prometheus", "--config.file=" + a.dir + "/prometheus.yml",
                     "--storage.tsdb.path=" + a.dir + "/tsdb",
                     "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                    a.dir);
  // Until the target reports up with the agent's own series in the database.
  std::string body;
  for (int i = 0; i < 300; ++i) {
    testing::Reply r = Fetch("127.0.0.1", prom_port, "GET",
                             "/api/v1/query?query=agent_build_info%7Bjob%3D%22agent%22%7D");
    body = r.body;
    if (r.status == 200 && body.find("\"version\":\"2.4.4\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(body, HasSubstr("\"version\":\"2.4.4\""));
  testing::Reply up = Fetch("127.0.0.1", prom_port, "GET", "/api/v1/query?query=up");
  EXPECT_THAT(up.body, HasSubstr("\"value\":["));
  EXPECT_THAT(up.body, HasSubstr(",\"1\"]"));
  prom.Signal(SIGTERM);
  prom.Wait(10s);
}

TEST(AgentHttp, ListenerCases) {
  {  // 127.0.0.1 as the host address: served once, the agent runs.
    Agent a("lo", "127.0.0.1", "127.0.0.9");
    ASSERT_TRUE(a.Started()) << a.proc->Stderr();
    EXPECT_EQ(Fetch("127.0.0.1", a.port, "GET", "/api").status, 200);
    a.proc->Signal(SIGTERM);
    EXPECT_EQ(a.proc->Wait(10s), 0);
  }
  {  // The host address is the bare-metal address: no relay, logged.
    Agent a("bm", "127.0.0.2", "127.0.0.2");
    ASSERT_TRUE(a.Started()) << a.proc->Stderr();
    EXPECT_EQ(Fetch("127.0.0.2", a.port, "GET", "/api").status, 200);
    a.proc->Signal(SIGTERM);
    EXPECT_EQ(a.proc->Wait(10s), 0);
    EXPECT_THAT(a.Log(), HasSubstr("the host address 127.0.0.2 is the bare-metal address"));
  }
  {  // An address in use ends the process with status 1, also when the holder shares ports.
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
    Agent a("busy", "127.0.0.2", "127.0.0.9", port);
    EXPECT_EQ(a.proc->Wait(30s), 1);
    EXPECT_THAT(a.proc->Stderr(),
                HasSubstr("[ERROR][http][StartHttp] listen tcp 127.0.0.2:" + std::to_string(port) +
                          ": bind: address already in use"));
    close(other);
  }
}

}  // namespace
}  // namespace agent
