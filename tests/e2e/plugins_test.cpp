// Plugins with real processes: the stand-in assigns two scripts it serves itself, the agent binary
// downloads them, checks their digests, runs them and ships their values back to the stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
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

// Has the agent fetch two shell scripts from a sink, run them, and send what they print back to
// that sink. The scripts and the assignment are written before the sink starts, and the sink is
// registered in ZooKeeper before the agent starts. The sink leaves two files to read: the values,
// which Received turns into a set of keys, and the calls, which show how often each script was
// fetched. The calls are read only after the wait for the values, when the downloads lie behind.
std::string PluginConfig(const std::string& dir, const std::string& zk) {
  // A plugin directory given with its trailing slash, as operators often write it.
  return testing::AgentTestConfig(
      dir, zk, "/e2eplug",
      {{"plugin", R"({"dir": ")" + dir + R"(/plugins/", "wget": ""})"},
       {"heartbeat",
        R"({"ns": "/e2eplug/heartbeat", "interval": 1, "timeout": 5, "alive_interval": 60})"},
       {"transfer", R"({"ns": "/e2eplug/transfer", "enabled": false, "interval": 60, "timeout": 5})"},
       {"package", R"({"size": 100, "frequency": 10, "queuelen": 1000})"}});
}

// "metric|tags|value" of every value line the sink recorded for endpoint 127.0.0.2.
std::set<std::string> Received(const std::string& path) {
  // The scripts run again and again and repeat their values; a set folds the repeats into one key.
  std::set<std::string> keys;
  const std::string text = ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    Result<json::Value> v = json::Parse(std::string_view(text).substr(start, end - start));
    // Moved on before the checks below, because each "continue" would otherwise read the same line
    // forever.
    start = end + 1;
    if (!v.ok()) continue;
    const json::Value* metric = v->Find("Metric");
    const json::Value* endpoint = v->Find("Endpoint");
    const json::Value* tags = v->Find("Tags");
    const json::Value* value = v->Find("Value");
    // Tags may be missing and then leave an empty middle part, while the other three fields are
    // required. A number and a string both go in as text, such as "e2e.num|disk=sda|5" and
    // "e2e.str|svc=web|up".
    if (!metric || !endpoint || endpoint->text != "127.0.0.2" || !value) continue;
    keys.insert(metric->text + "|" + (tags ? tags->text : "") + "|" + value->text);
  }
  return keys;
}

TEST(PluginsE2E, AssignedScriptsAreDownloadedRunAndTheirValuesArrive) {
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("plugins");
  std::filesystem::create_directories(dir + "/scripts");
  // The script names its metric "ignored", yet the test waits for "e2e.num": the MetricName of the
  // assignment has to win over what the script prints.
  WriteAll(dir + "/scripts/num.sh",
           "#!/bin/sh\necho '[{\"Metric\":\"ignored\",\"Tags\":\"disk=sda\",\"Value\":5}]'\n");
  WriteAll(dir + "/scripts/str.sh",
           "#!/bin/sh\necho '[{\"Tags\":\"svc=web\",\"Value\":\"up\"}]'\n");
  // Digests and the download base are left to the sink, which fills them from what it serves.
  WriteAll(dir + "/assign.json", R"({"plugins":[
    {"Id":1,"Frequency":1,"ScriptName":"num.sh","MetricName":"e2e.num","ReportType":0,
     "ScriptTimeout":5},
    {"Id":2,"Frequency":1,"ScriptName":"str.sh","MetricName":"e2e.str","ReportType":1,
     "ScriptTimeout":5}],
    "processes":[],"ports":[],"klog":[]})");

  // The calls file records requests with their outcome, which is what the download count at the
  // end relies on.
  ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
                     "/e2eplug/transfer,/e2eplug/heartbeat", "--out", dir + "/values.jsonl",
                     "--calls", dir + "/calls.jsonl", "--assign", dir + "/assign.json", "--scripts",
                     dir + "/scripts", "--port-file", dir + "/sink.port"},
                    dir);
  auto registered = [&](const std::string& path) {
    auto kids = zk.Children(path);
    return kids.ok() && !kids->empty();
  };
  // Up to 600 pauses of 50 ms, about 30 seconds. The loop also ends when time runs out, so the
  // condition is asserted again after it.
  for (int i = 0; i < 600 && !(registered("/e2eplug/transfer") && registered("/e2eplug/heartbeat"));
       ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registered("/e2eplug/transfer") && registered("/e2eplug/heartbeat"))
      << "sink did not register: " << sink.Stderr();

  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  WriteAll(agent_dir + "/cfg.json", PluginConfig(agent_dir, zk.ConnStr()));
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir);
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
      << agent.Stderr();

  // The first and third keys come from the scripts' output. Neither script prints the second; it
  // carries the assigned metric name as its plugin tag.
  const std::set<std::string> wanted = {
      "e2e.num|disk=sda|5", "sys.host.plugin.timeout|plugin=e2e.num|1", "e2e.str|svc=web|up"};
  std::set<std::string> got;
  for (int i = 0; i < 300; ++i) {
    // Each pass reads the whole file again, so replacing the earlier set loses nothing.
    got = Received(dir + "/values.jsonl");
    bool all = true;
    for (const auto& w : wanted) all = all && got.count(w);
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  // Checked one by one so that a failure names the missing key.
  for (const auto& w : wanted) EXPECT_TRUE(got.count(w)) << w << " not received";

  // Each script was downloaded once (later runs find it with the right digest) and is executable.
  const std::string calls = ReadAll(dir + "/calls.jsonl");
  for (const char* name : {"num.sh", "str.sh"}) {
    // Matches the start of a successful request, such as
    // "Outcome":"200","Request":{"Path":"/num.sh. It depends on the key order and spacing of the
    // calls file, and requests with another outcome are not counted.
    const std::string line = std::string("\"Outcome\":\"200\",\"Request\":{\"Path\":\"/") + name;
    size_t first = calls.find(line);
    EXPECT_NE(first, std::string::npos) << calls;
    // The first and last hit are the same only when there is a single one. With no hit at all both
    // are npos and equal, so the check above is needed as well.
    EXPECT_EQ(first, calls.rfind(line)) << name << " downloaded more than once";
    struct stat sb;
    // A failed stat leaves sb unset, so the test must stop here instead of reading the mode.
    ASSERT_EQ(::stat((agent_dir + "/plugins/" + name).c_str(), &sb), 0) << name;
    // The mask drops the file type bits. 0755 lets the owner write and everybody read and run the
    // script.
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  sink.Signal(SIGTERM);
  sink.Wait(10s);
}

}  // namespace
}  // namespace agent
