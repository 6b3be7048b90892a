// A kernel alarm end to end: the upstream stand-in assigns a keyword, a kernel line is appended
// to the file the agent follows, and the alarm value reaches the stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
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

// Runs the agent binary beside a ZooKeeper server and a sink process, and follows one kernel line
// from the log file to the values the sink writes out. The sink registers in ZooKeeper first, then
// the agent starts with a log file that already holds two lines. The helpers only read files:
// OomValues boils the sink's output down to a string of 0s and 1s, AgentLog joins the agent's
// logs, and Eventually repeats such a check until a deadline. The new line is appended only after
// the log shows the old ones as seen, so a "1" can be put down to it.
std::string KlogConfig(const std::string& dir, const std::string& zk) {
  return testing::AgentTestConfig(
      dir, zk, "/e2eklog",
      {{"transfer",
        R"({"ns": "/e2eklog/transfer", "enabled": true, "interval": 1, "timeout": 5, "token": "t"})"}});
}

// Values of "sys.host.kernel.log" tagged type=oom that the sink recorded, as "0"/"1" in order.
std::string OomValues(const std::string& path) {
  std::string out;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Text after the last newline may still be half written by the sink. It is left for the next
    // poll, which reads the file from the start again.
    if (end == std::string::npos) break;
    MetricValue v;
    // Lines that don't decode or belong to another metric, tag or endpoint add nothing. Matching
    // values 0, 0, 1 give "001", and a value other than 1 counts as "0".
    if (json::Decode(std::string_view(text).substr(start, end - start), v).ok() &&
        v.Metric == "sys.host.kernel.log" && v.Tags == "type=oom" && v.Endpoint == "127.0.0.2")
      out += v.Value == 1 ? '1' : '0';
    start = end + 1;
  }
  return out;
}

std::string AgentLog(const std::string& dir) {
  std::string text;
  // Polling can begin before the agent has made its log directory, and the iterator below would
  // throw on a missing one.
  if (!std::filesystem::is_directory(dir)) return text;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("plinth_", 0) == 0) text += ReadAll(e.path().string());
  return text;
}

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  // Only the pauses are counted, not the time spent in done(), so the real wait can exceed the
  // limit. A limit of 30s gives up to 300 checks here.
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One more check after the last pause, so a condition met during that pause still counts.
  return done();
}

TEST(KernelLogAlarm, AppendedKernelLineArrivesAsAlarm) {
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("klog");
  // Port 0 lets the system choose a free port. The name before "=" in the keyword comes back as
  // the tag type=oom, which OomValues filters on.
  ChildProcess sink(
      {SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
       "/e2eklog/transfer,/e2eklog/heartbeat", "--out", dir + "/values.jsonl", "--klog",
       "oom=Out of memory: Killed process \\d+", "--port-file", dir + "/sink.port"},
      dir);
  // A failed lookup counts as not registered, so polling simply goes on.
  auto registered = [&](const std::string& path) {
    auto kids = zk.Children(path);
    return kids.ok() && !kids->empty();
  };
  ASSERT_TRUE(Eventually(
      [&] { return registered("/e2eklog/transfer") && registered("/e2eklog/heartbeat"); }, 30s))
      << "sink did not register: " << sink.Stderr();

  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  WriteAll(agent_dir + "/cfg.json", KlogConfig(agent_dir, zk.ConnStr()));
  const std::string messages = agent_dir + "/messages";
  // The first line matches the keyword on purpose: if the agent read the file from its beginning,
  // this line would raise an alarm.
  WriteAll(messages,
           "Mar 15 08:01:00 host1 kernel: Out of memory: Killed process 1 (old)\n"
           "Mar 15 08:01:01 host1 systemd[1]: Started Session 7 of user root.\n");
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir,
                     {"AGENT_KERNEL_LOG=" + messages});
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
      << agent.Stderr();

  // The follower starts once the keyword has arrived and takes the two lines as seen.
  ASSERT_TRUE(Eventually(
      [&] {
        // The 2 matches the lines already in the file. Appending before this point could make the
        // new line count as seen too, and no alarm would follow.
        return AgentLog(agent_dir + "/log").find("not found kernel.record file offset: 2") !=
               std::string::npos;
      },
      30s))
      << AgentLog(agent_dir + "/log");
  // The next check also passes on an empty string, so at least one value must be there first.
  ASSERT_TRUE(Eventually([&] { return !OomValues(dir + "/values.jsonl").empty(); }, 30s))
      << "no kernel-log values";
  EXPECT_EQ(OomValues(dir + "/values.jsonl").find('1'), std::string::npos)
      << "old lines raised an alarm";

  const std::string line =
      "Mar 15 08:02:00 host1 kernel: [ 5387.123456] Out of memory: Killed process 4242 (java)";
  {
    // Append mode keeps the two old lines in place, and fclose pushes the buffered line out to the
    // file.
    FILE* f = std::fopen(messages.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
  EXPECT_TRUE(Eventually(
      [&] { return OomValues(dir + "/values.jsonl").find('1') != std::string::npos; }, 30s))
      << OomValues(dir + "/values.jsonl") << "\n"
      << AgentLog(agent_dir + "/log");
  // The exact comparison shows that the record holds the newest line alone, without its newline.
  EXPECT_EQ(ReadAll(agent_dir + "/log/kernel.record"), line);

  // The agent stops first, while its sink is still up.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

}  // namespace
}  // namespace agent
