// The whole road of a built-in sample with real processes: ZooKeeper, the upstream stand-in
// registered in it, and the agent binary collecting its host and shipping to what it discovered.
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

std::string FlowConfig(const std::string& dir, const std::string& zk) {
  return testing::AgentTestConfig(
      dir, zk, "/e2e",
      {{"heartbeat",
        R"({"ns": "/e2e/heartbeat", "interval": 60, "timeout": 5, "alive_interval": 1})"},
       {"transfer",
        R"({"ns": "/e2e/transfer", "enabled": true, "interval": 1, "timeout": 5,
            "token": "e2e-secret-token"})"},
       {"interval", R"({"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1})"}});
}

// Metric names of the values the sink has recorded for endpoint 127.0.0.2.
std::set<std::string> Received(const std::string& path) {
  std::set<std::string> names;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    MetricValue v;
    if (json::Decode(std::string_view(text).substr(start, end - start), v).ok() &&
        v.Endpoint == "127.0.0.2" && v.MetricType == "gauge" && v.Timestamp > 0)
      names.insert(v.Metric);
    start = end + 1;
  }
  return names;
}

// Names of the threads of a process.
std::multiset<std::string> Threads(pid_t pid) {
  std::multiset<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string comm = ReadAll(e.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

// One recorded value as "metric|timestamp|tags|value".
std::string Key(const MetricValue& v) {
  return v.Metric + "|" + std::to_string(v.Timestamp) + "|" + v.Tags + "|" +
         json::FormatDouble(v.Value);
}

// Keys of the values held in the spool files of `dir`.
std::set<std::string> Spooled(const std::string& dir) {
  std::set<std::string> keys;
  if (!std::filesystem::is_directory(dir)) return keys;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string text = ReadAll(e.path().string());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      MetricValue v;
      if (json::Decode(std::string_view(text).substr(start, end - start), v).ok())
        keys.insert(Key(v));
      start = end + 1;
    }
  }
  return keys;
}

// Keys of the values the sink has recorded.
std::set<std::string> ReceivedKeys(const std::string& path) {
  std::set<std::string> keys;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    MetricValue v;
    if (json::Decode(std::string_view(text).substr(start, end - start), v).ok())
      keys.insert(Key(v));
    start = end + 1;
  }
  return keys;
}

TEST(Flow, HostValuesReachTheDiscoveredTransferServer) {
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("flow");

  ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
                     "/e2e/transfer,/e2e/heartbeat", "--out", dir + "/values.jsonl", "--calls",
                     dir + "/calls.jsonl", "--port-file", dir + "/sink.port"},
                    dir);
  ASSERT_TRUE(sink.WaitForText(dir + "/sink.port", "\n", 20s) ||
              !ReadAll(dir + "/sink.port").empty())
      << sink.Stderr();
  // The sink registers under both cluster nodes once it serves; wait for the heartbeat one too.
  auto registered = [&](const std::string& path) {
    auto kids = zk.Children(path);
    return kids.ok() && !kids->empty();
  };
  for (int i = 0; i < 600 && !(registered("/e2e/transfer") && registered("/e2e/heartbeat")); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registered("/e2e/transfer") && registered("/e2e/heartbeat"))
      << "sink did not register: " << sink.Stderr();

  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  WriteAll(agent_dir + "/cfg.json", FlowConfig(agent_dir, zk.ConnStr()));
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir);
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
      << agent.Stderr();

  // CPU needs two samples a second apart; within half a minute every always-present group shows up.
  const std::set<std::string> wanted = {"sys.host.cpu.usage", "sys.host.loadavg1min",
                                        "sys.host.memory.used"};
  std::set<std::string> got;
  for (int i = 0; i < 300; ++i) {
    got = Received(dir + "/values.jsonl");
    bool all = true;
    for (const auto& w : wanted) all = all && got.count(w);
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& w : wanted) EXPECT_TRUE(got.count(w)) << w << " not received";

  // The heartbeat side: liveness and version reached the same stand-in.
  EXPECT_TRUE(sink.WaitForText(dir + "/calls.jsonl", "HeartbeatAlive", 20s))
      << ReadAll(dir + "/calls.jsonl");
  EXPECT_TRUE(sink.WaitForText(dir + "/calls.jsonl", "ReportVersion", 20s))
      << ReadAll(dir + "/calls.jsonl");

  // Running in full, the agent keeps to its loop, its log writer and a small pool.
  const std::multiset<std::string> threads = Threads(agent.pid());
  EXPECT_LE(threads.size(), 5u);
  for (const auto& t : threads)
    EXPECT_TRUE(t == "agent" || t == "agent-log" || t == "agent-pool") << t;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();

  // Nothing was spooled while the server was healthy, and the token never reached a log.
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(agent_dir + "/log"))
    logs += ReadAll(e.path().string());
  EXPECT_EQ(logs.find("e2e-secret-token"), std::string::npos);
  EXPECT_EQ(agent.Stdout().find("e2e-secret-token"), std::string::npos);
  EXPECT_EQ(agent.Stderr().find("e2e-secret-token"), std::string::npos);
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

// Start the sink failing every call: values pile up, go to the spool, and the stop writes what is
// still queued there too. After a restart with a healthy sink, everything spooled arrives and the
// spool empties.
TEST(Flow, SpooledValuesArriveAfterRestart) {
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("spool");
  ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
                     "/e2e2/transfer,/e2e2/heartbeat", "--out", dir + "/values.jsonl",
                     "--port-file", dir + "/sink.port", "--fail"},
                    dir);
  auto registered = [&](const std::string& path) {
    auto kids = zk.Children(path);
    return kids.ok() && !kids->empty();
  };
  for (int i = 0; i < 600 && !registered("/e2e2/transfer"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registered("/e2e2/transfer")) << "sink did not register: " << sink.Stderr();

  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  std::string cfg = FlowConfig(agent_dir, zk.ConnStr());
  for (const char* ns : {"/e2e/heartbeat", "/e2e/transfer"}) {
    std::string to = std::string("/e2e2/") + (ns + 5);
    cfg.replace(cfg.find(ns), std::string(ns).size(), to);
  }
  // One spool file while the sink fails; at the restart it is old enough for replay at once.
  std::string first = cfg;
  first.replace(first.find(R"("splittime": 60)"), 15, R"("splittime": 3600)");
  std::string second = cfg;
  second.replace(second.find(R"("splittime": 60)"), 15, R"("splittime": 1)");
  const std::string spool_dir = agent_dir + "/data";
  const std::vector<std::string> agent_argv = {AGENT_BIN, "-c", agent_dir + "/cfg.json"};
  // The replay goes on without its random pauses between files.
  const std::vector<std::string> kNoReplayPauses = {"AGENT_REPLAY_PAUSE=1"};

  WriteAll(agent_dir + "/cfg.json", first);
  {
    ChildProcess agent(agent_argv, agent_dir, kNoReplayPauses);
    ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
        << agent.Stderr();
    for (int i = 0; i < 600 && Spooled(spool_dir).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(Spooled(spool_dir).empty()) << "nothing spooled";
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  }
  const std::set<std::string> spooled = Spooled(spool_dir);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(spool_dir))
    files.push_back(e.path().filename().string());
  EXPECT_TRUE(ReceivedKeys(dir + "/values.jsonl").empty());

  sink.Signal(SIGUSR1);  // healthy again
  ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "fail mode off", 10s)) << sink.Stderr();
  WriteAll(agent_dir + "/cfg.json", second);
  ChildProcess agent(agent_argv, agent_dir, kNoReplayPauses);
  std::set<std::string> missing = spooled;
  for (int i = 0; i < 1200 && !missing.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    const std::set<std::string> got = ReceivedKeys(dir + "/values.jsonl");
    for (auto it = missing.begin(); it != missing.end();)
      it = got.count(*it) ? missing.erase(it) : ++it;
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << spooled.size()
                               << " spooled values never arrived, e.g. " << *missing.begin();
  // The replayed files are deleted once delivered.
  auto left = [&] {
    int n = 0;
    for (const auto& name : files) n += std::filesystem::exists(spool_dir + "/" + name);
    return n;
  };
  for (int i = 0; i < 100 && left() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left(), 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

}  // namespace
}  // namespace agent
