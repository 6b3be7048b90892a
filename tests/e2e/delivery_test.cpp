// Durable delivery with real processes: a transfer outage ended by kill -9 and a restart loses
// nothing collected before the last second, plugin values are kept through the outage like
// built-in ones, an unreadable entry of the spool does not block the files behind it, and a
// ZooKeeper that comes up after the agent is followed within seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <map>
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

// Spool replay without its random pauses.
const std::vector<std::string> kEnv = {"AGENT_REPLAY_PAUSE=1"};

// Every value the sink recorded for endpoint 127.0.0.2.
std::vector<MetricValue> Received(const std::string& path) {
  std::vector<MetricValue> out;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    MetricValue v;
    if (json::Decode(std::string_view(text).substr(start, end - start), v).ok() &&
        v.Endpoint == "127.0.0.2")
      out.push_back(std::move(v));
    start = end + 1;
  }
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

bool Registered(testing::ZkServer& zk, const std::string& path) {
  auto kids = zk.Children(path);
  return kids.ok() && !kids->empty();
}

std::string DeliveryConfig(const std::string& dir, const std::string& zk, const std::string& ns,
                           int splittime) {
  return testing::AgentTestConfig(
      dir, zk, ns,
      {{"plugin", R"({"dir": ")" + dir + R"(/plugins", "wget": ""})"},
       {"heartbeat",
        R"({"ns": ")" + ns + R"(/heartbeat", "interval": 1, "timeout": 5, "alive_interval": 60})"},
       {"transfer",
        R"({"ns": ")" + ns + R"(/transfer", "enabled": true, "interval": 60, "timeout": 2})"},
       {"interval", R"({"cpu": 60, "net": 60, "mem": 60, "load": 1, "diskio": 60, "agent": 60})"},
       {"resend", R"({"enabled": true, "splittime": )" + std::to_string(splittime) +
                      R"(, "retentiontime": 3600, "datadir": ")" + dir +
                      R"(/data", "datadirgray": ")" + dir + R"(/datagray"})"}});
}

// The sink fails every call for 30 s; the agent is killed with SIGKILL in the middle of it and
// started again once the sink is healthy. Every load average collected up to a second before the
// kill, every plugin run before it, and every value of the spool files that sat behind a directory
// with a spool file's name arrive.
TEST(DeliveryE2E, KillDuringAnOutageLosesNothingCollectedBeforeTheLastSecond) {
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("delivery");
  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(dir + "/scripts");
  std::filesystem::create_directories(agent_dir + "/data");

  // A plugin that counts its runs and reports the run number.
  WriteAll(dir + "/scripts/count.sh",
           "#!/bin/sh\nf='" + dir +
               "/count'\nn=$(cat \"$f\" 2>/dev/null || echo 0)\n"
               "n=$((n+1))\necho $n > \"$f\"\n"
               "echo \"[{\\\"Tags\\\":\\\"run=$n\\\",\\\"Value\\\":$n}]\"\n");
  WriteAll(dir + "/assign.json", R"({"plugins":[
    {"Id":1,"Frequency":1,"ScriptName":"count.sh","MetricName":"e2e.run","ReportType":0,
     "ScriptTimeout":5}],"processes":[],"ports":[],"klog":[]})");

  // Three spool files from an earlier run, and a newer entry with a spool name that is a
  // directory.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::set<std::string> spooled;
  for (int f = 0; f < 3; ++f) {
    std::string body;
    for (int i = 0; i < 4; ++i) {
      MetricValue v;
      v.Metric = "e2e.spooled";
      v.Endpoint = "127.0.0.2";
      v.Tags = "file=" + std::to_string(f) + ",i=" + std::to_string(i);
      v.Value = i;
      v.Timestamp = now - 900 + f;
      v.MetricType = "gauge";
      body += json::Encode(v) + "\n";
      spooled.insert(v.Tags);
    }
    WriteAll(agent_dir + "/data/" + std::to_string(now - 900 + 100 * f), body);
  }
  std::filesystem::create_directories(agent_dir + "/data/" + std::to_string(now - 500) + "/x");

  ChildProcess sink(
      {SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
       "/e2edel/transfer,/e2edel/heartbeat", "--out", dir + "/values.jsonl", "--assign",
       dir + "/assign.json", "--scripts", dir + "/scripts", "--port-file", dir + "/sink.port"},
      dir);
  ASSERT_TRUE(WaitFor(
      [&] { return Registered(zk, "/e2edel/transfer") && Registered(zk, "/e2edel/heartbeat"); },
      30s))
      << sink.Stderr();

  WriteAll(agent_dir + "/cfg.json", DeliveryConfig(agent_dir, zk.ConnStr(), "/e2edel", 60));
  auto agent = std::make_unique<ChildProcess>(
      std::vector<std::string>{AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir, kEnv);
  ASSERT_TRUE(agent->WaitForText(agent->stdout_path(), "[main] start agent success", 30s))
      << agent->Stderr();

  auto loads = [&] {
    std::set<int64_t> ts;
    for (const auto& v : Received(dir + "/values.jsonl"))
      if (v.Metric == "sys.host.loadavg1min") ts.insert(v.Timestamp);
    return ts;
  };
  auto runs = [&] {
    std::set<int64_t> n;
    for (const auto& v : Received(dir + "/values.jsonl"))
      if (v.Metric == "e2e.run") n.insert(static_cast<int64_t>(v.Value));
    return n;
  };
  auto spooled_missing = [&] {
    std::set<std::string> left = spooled;
    for (const auto& v : Received(dir + "/values.jsonl"))
      if (v.Metric == "e2e.spooled") left.erase(v.Tags);
    return left.size();
  };
  // Healthy: live values and plugin runs flow, and the old spool files are replayed past the
  // directory (which stays, reported once).
  ASSERT_TRUE(WaitFor([&] { return loads().size() >= 3 && runs().size() >= 2; }, 40s))
      << agent->Stderr();
  EXPECT_TRUE(WaitFor([&] { return spooled_missing() == 0; }, 30s))
      << spooled_missing() << " spooled values never arrived";
  EXPECT_TRUE(std::filesystem::is_directory(agent_dir + "/data/" + std::to_string(now - 500)));

  // The outage; the kill comes in the middle of it.
  sink.Signal(SIGUSR1);
  ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "fail mode on", 10s)) << sink.Stderr();
  std::this_thread::sleep_for(20s);
  const int64_t killed_at = static_cast<int64_t>(std::time(nullptr));
  const int64_t runs_at_kill = std::stoll("0" + ReadAll(dir + "/count"));
  agent->Signal(SIGKILL);
  agent->Wait(10s);
  agent.reset();
  std::this_thread::sleep_for(10s);  // the outage goes on while the agent is down
  sink.Signal(SIGUSR1);
  ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "fail mode off", 10s)) << sink.Stderr();

  // Restarted with a short split time: the journal's values and the spool files go out at once.
  WriteAll(agent_dir + "/cfg.json", DeliveryConfig(agent_dir, zk.ConnStr(), "/e2edel", 1));
  agent = std::make_unique<ChildProcess>(
      std::vector<std::string>{AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir, kEnv);
  const int64_t first = *loads().begin();
  auto loads_missing = [&] {
    std::set<int64_t> got = loads();
    std::vector<int64_t> gaps;
    for (int64_t t = first; t < killed_at; ++t)
      if (!got.count(t)) gaps.push_back(t);
    return gaps;
  };
  auto runs_missing = [&] {
    std::set<int64_t> got = runs();
    std::vector<int64_t> gaps;
    for (int64_t n = 1; n < runs_at_kill; ++n)
      if (!got.count(n)) gaps.push_back(n);
    return gaps;
  };
  EXPECT_TRUE(WaitFor([&] { return loads_missing().empty() && runs_missing().empty(); }, 60s));
  std::vector<int64_t> gaps = loads_missing();
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " load averages lost of " << killed_at - first
                            << ", first at " << gaps.front() << " (killed at " << killed_at << ")";
  gaps = runs_missing();
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " plugin runs lost of " << runs_at_kill - 1
                            << ", first " << gaps.front();
  EXPECT_NE(ReadAll(agent->stdout_path()).find("[main] start agent success"), std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << agent->Stderr();
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

// ZooKeeper comes up well after the agent: values reach a server within seconds of its
// registration, and a server that replaces it in ZooKeeper takes the traffic.
TEST(DeliveryE2E, LateZooKeeperAndASwappedServerAreFollowed) {
  testing::ZkServer zk;
  ASSERT_TRUE(zk.ok()) << zk.error();
  zk.Stop();
  const std::string dir = MakeTempDir("latezk");
  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  WriteAll(agent_dir + "/cfg.json", DeliveryConfig(agent_dir, zk.ConnStr(), "/e2elate", 60));
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir, kEnv);
  // Past the start-up fetch of the first cluster (three attempts of about ten seconds).
  std::this_thread::sleep_for(35s);
  ASSERT_TRUE(zk.Restart()) << zk.error();

  auto start_sink = [&](const std::string& name) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(),
                                 "--register", "/e2elate/transfer,/e2elate/heartbeat", "--out",
                                 dir + "/" + name + ".jsonl", "--port-file",
                                 dir + "/" + name + ".port"},
        dir + "/" + name);
  };
  std::filesystem::create_directories(dir + "/one");
  std::filesystem::create_directories(dir + "/two");
  auto one = start_sink("one");
  ASSERT_TRUE(WaitFor([&] { return Registered(zk, "/e2elate/transfer"); }, 30s)) << one->Stderr();
  auto loads_in = [&](const std::string& name) {
    size_t n = 0;
    for (const auto& v : Received(dir + "/" + name + ".jsonl"))
      n += v.Metric == "sys.host.loadavg1min";
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return loads_in("one") > 0; }, 40s)) << agent.Stderr();

  // The second server registers, the first goes away.
  auto two = start_sink("two");
  ASSERT_TRUE(WaitFor(
      [&] {
        return zk.Children("/e2elate/transfer").ok() &&
               zk.Children("/e2elate/transfer")->size() == 2;
      },
      30s))
      << two->Stderr();
  one->Signal(SIGTERM);
  one->Wait(10s);
  EXPECT_TRUE(WaitFor([&] { return loads_in("two") > 0; }, 40s)) << agent.Stderr();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  two->Signal(SIGTERM);
  two->Wait(10s);
}

}  // namespace
}  // namespace agent
