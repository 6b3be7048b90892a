// The agent binary finding its own address and applying its self-limits at start-up: started
// without an "ip" it learns the loopback address from its connection to ZooKeeper and stamps its
// values with it; its self-limits run against a fixture tree (a plain directory, which is refused)
// and an empty thread list, so nothing real is written or re-prioritised.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "metrics/metric_value.h"
#include "support/agent_config.h"
#include "support/process.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using testing::ChildProcess;
using testing::MakeTempDir;
using testing::ReadAll;
using testing::WriteAll;
using namespace std::chrono_literals;

std::string Config(const std::string& dir, const std::string& zk) {
  // No address: the agent learns it from its connection to ZooKeeper. Self-limits switched on (the
  // test points their system files at fixtures).
  return testing::AgentTestConfig(
      dir, zk, "/selfsetup",
      {{"ip", R"("")"},
       {"interval", R"({"cpu": 1, "net": 60, "mem": 1, "load": 1, "diskio": 60, "agent": 60})"},
       {"log", R"({"logdir": ")" + dir + R"(/log", "logprefix": "plinth_", "logsuffix": ".log",
                   "logsize": 50, "logtotalsize": 500, "loglevel": "INFO", "logretention": 86400})"},
       {"limit", R"({"cpu_disable": false, "memory_disable": false, "cpu": 50, "memory": 300})"},
       {"package", R"({"size": 5, "frequency": 1, "queuelen": 1000})"},
       {"resend", R"({"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": ")" + dir +
                      R"(/data", "datadirgray": ""})"}});
}

// Endpoints of the values the sink recorded.
std::set<std::string> Endpoints(const std::string& path) {
  std::set<std::string> out;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    MetricValue v;
    if (json::Decode(std::string_view(text).substr(start, end - start), v).ok()) {
      out.insert(v.Endpoint);
    }
    start = end + 1;
  }
  return out;
}

std::string AgentLog(const std::string& logdir) {
  std::string all;
  if (!std::filesystem::is_directory(logdir)) return all;
  for (const auto& e : std::filesystem::directory_iterator(logdir)) {
    all += ReadAll(e.path().string());
  }
  return all;
}

TEST(SelfSetup, AddressFromZooKeeperAndSelfLimitsOnFixtures) {
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("selfsetup");
  ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
                     "/selfsetup/transfer,/selfsetup/heartbeat", "--out", dir + "/values.jsonl",
                     "--port-file", dir + "/sink.port"},
                    dir);
  auto registered = [&] {
    auto kids = zk.Children("/selfsetup/transfer");
    return kids.ok() && !kids->empty();
  };
  for (int i = 0; i < 600 && !registered(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registered()) << "sink did not register: " << sink.Stderr();

  // The fixture host: a version 1 hierarchy named in the mounts file, on an ordinary directory.
  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir + "/cg/cpu");
  std::filesystem::create_directories(agent_dir + "/cg/memory");
  std::filesystem::create_directories(agent_dir + "/tasks");
  WriteAll(agent_dir + "/mounts", "cgroup " + agent_dir + "/cg/cpu cgroup rw,cpu 0 0\n");
  WriteAll(agent_dir + "/cfg.json", Config(agent_dir, zk.ConnStr()));
  ChildProcess agent(
      {AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir,
      {"AGENT_SELF_LIMITS=on", "AGENT_SSHD_CONFIG=" + agent_dir + "/no_sshd_config",
       "AGENT_CGROUP_MOUNTS=" + agent_dir + "/mounts", "AGENT_TASK_DIR=" + agent_dir + "/tasks"});
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 60s))
      << agent.Stderr();

  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("[INFO][main][main] ip is not configured,resolve it"), std::string::npos);
  EXPECT_NE(err.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[cgroup][SetCGroupSwitch] cgroup is on, release version: "),
            std::string::npos);

  // The address found is the endpoint of every value sent.
  std::set<std::string> endpoints;
  for (int i = 0; i < 300 && endpoints.empty(); ++i) {
    endpoints = Endpoints(dir + "/values.jsonl");
    if (endpoints.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(endpoints, std::set<std::string>{"127.0.0.1"});

  // The self-limits ran on the fixtures: nothing created, every refusal logged.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  EXPECT_NE(agent.Stdout().find("add pid " + std::to_string(agent.pid())), std::string::npos);
  const std::string log = AgentLog(agent_dir + "/log");
  EXPECT_NE(
      log.find("[cgroup][SetPriority] set nice error:no threads listed in " + agent_dir + "/tasks"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[cgroup][LimitCpu] mkdir " + agent_dir + "/cg/cpu/zantor3_agent failed," +
                     agent_dir + "/cg/cpu is not on a control-group file system"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(agent_dir + "/cg/cpu/zantor3_agent"));
  EXPECT_FALSE(std::filesystem::exists(agent_dir + "/cg/memory/zantor3_agent"));
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

}  // namespace
}  // namespace agent
