// Large pushes against the agent binary: while a 30 MiB body is read, decoded, encoded, logged
// and forwarded, another caller probing "/api/version" every 20 ms gets every answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/agent_config.h"
#include "support/net.h"
#include "support/process.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using testing::ChildProcess;
using testing::MakeTempDir;
using testing::ReadAll;
using testing::WriteAll;
using namespace std::chrono_literals;

// About `bytes` of "/api/update" body: numeric values with a key the agent ignores, so that the
// encoded request stays well under the transport's bound while the body is large. `body` may
// hold a start already ("/api/upload").
std::string LargeBody(size_t bytes, int* count, std::string body = "") {
  // The array follows whatever start the caller passed. A caller that opened an object there has
  // to close it after this function returns.
  body += "[";
  // The extra 256 bytes hold the value that crosses the limit, about 170 bytes long, and the
  // closing bracket, so the string need not grow again.
  body.reserve(bytes + 256);
  int n = 0;
  // The size is tested before a value is added, so the body ends slightly above the limit. At 30
  // MiB this makes about 187,000 values, named v0 to v(count - 1).
  while (body.size() < bytes) {
    // The comma depends on the number of values, not on the body being empty, since the body may
    // hold a start already.
    if (n > 0) body += ',';
    body += R"({"Metric":"e2e.push.v)" + std::to_string(n) +
            R"(","Endpoint":"127.0.0.2","Value":)" + std::to_string(n) +
            R"(,"Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60,)"
            R"("Comment":"pushed by the end-to-end test"})";
    ++n;
  }
  body += ']';
  *count = n;
  return body;
}

// Content-Length is the body's size in bytes and is 0 for the GET probes. "Connection: close" asks
// the server to hang up after its answer.
std::string Request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The log text of every file in `dir`.
std::string ReadLogs(const std::string& dir) {
  std::string out;
  // The iterator gives the files in no fixed order, so only text within a single line can be
  // relied on.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out += ReadAll(e.path());
  return out;
}

// Pushes `body` to `path` while probing; returns the agent's log text after it ended.
// `answer_text` is expected in the push's answer.
void PushWhileProbing(const std::string& path, const std::string& body, int count,
                      const std::string& answer_text, std::string* log_text) {
  auto& zk = testing::ZkServer::Shared();
  // ASSERT macros return without a value, so this function must be void and hands the log back
  // through a pointer. After a failed assertion *log_text stays as the caller set it.
  ASSERT_TRUE(zk.ok()) << zk.error();
  const std::string dir = MakeTempDir("push");
  ChildProcess sink({SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
                     "/e2epush/transfer,/e2epush/heartbeat", "--out", dir + "/values.jsonl",
                     "--port-file", dir + "/sink.port"},
                    dir);
  auto registered = [&](const std::string& path) {
    auto kids = zk.Children(path);
    return kids.ok() && !kids->empty();
  };
  for (int i = 0; i < 600 && !registered("/e2epush/transfer"); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registered("/e2epush/transfer")) << "sink did not register: " << sink.Stderr();

  // The agent's port is written into its configuration and used by the probes, so it has to be
  // known before the start.
  const int port = testing::FreePort();
  const std::string agent_dir = dir + "/agent";
  std::filesystem::create_directories(agent_dir);
  // The log level matters: the upload test looks for an INFO line.
  WriteAll(agent_dir + "/cfg.json",
           testing::AgentTestConfig(
               agent_dir, zk.ConnStr(), "/e2epush",
               {{"transfer", R"({"ns": "/e2epush/transfer", "enabled": false, "timeout": 30})"},
                {"http", R"({"enabled": true, "listen_port": )" + std::to_string(port) + "}"},
                {"log", R"({"logdir": ")" + agent_dir + R"(/log", "loglevel": "INFO"})"}}));
  ChildProcess agent({AGENT_BIN, "-c", agent_dir + "/cfg.json"}, agent_dir);
  ASSERT_TRUE(agent.WaitForText(agent.stdout_path(), "[main] start agent success", 30s))
      << agent.Stderr();
  // A probe counts only when the status is 200 and the body reports "running"; rfind with position
  // 0 tests the start of the text.
  auto version_ok = [&] {
    const std::string r =
        testing::TcpExchange("127.0.0.1", port, Request("GET", "/api/version", ""), 10000ms);
    return r.rfind("HTTP/1.1 200", 0) == 0 && r.find(R"("status":"running")") != std::string::npos;
  };
  bool up = false;
  // The assignment inside the condition keeps the last result for the assertion below. The success
  // line alone is not taken as proof that HTTP answers.
  for (int i = 0; i < 100 && !(up = version_ok()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(up) << agent.Stderr();

  // The flag is atomic because two threads use it. The answer is a plain string: only the pusher
  // writes it, and it is read after join().
  std::atomic<bool> pushing{true};
  std::string answer;
  std::thread pusher([&] {
    answer = testing::TcpExchange("127.0.0.1", port, Request("POST", path, body), 120000ms);
    pushing = false;
  });
  int probes = 0;
  int answered = 0;
  // Probes run one after another, with the pause after each answer, so slow answers mean fewer
  // probes. The loop ends once the push returns, whether it succeeded or not.
  while (pushing) {
    ++probes;
    if (version_ok()) ++answered;
    std::this_thread::sleep_for(20ms);
  }
  pusher.join();
  ::testing::Test::RecordProperty("probes", probes);
  ::testing::Test::RecordProperty("values", count);
  // A second probe means the push was still going after the first one and its pause. Without it,
  // equal counts would prove little.
  EXPECT_GT(probes, 1);
  EXPECT_EQ(answered, probes);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find(answer_text), std::string::npos) << answer.substr(0, 300);

  // Every value arrived.
  const std::string last = "\"e2e.push.v" + std::to_string(count - 1) + "\"";
  std::string got;
  for (int i = 0; i < 300; ++i) {
    got = ReadAll(dir + "/values.jsonl");
    // The closing quote keeps a longer number from matching: "e2e.push.v12" is not found in
    // "e2e.push.v123".
    if (got.find(last) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  size_t lines = 0;
  // Counts the name prefix over the whole file, so both lost and doubled values make the total
  // differ from count.
  for (size_t p = got.find("e2e.push.v"); p != std::string::npos; p = got.find("e2e.push.v", p + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(count));

  agent.Signal(SIGTERM);
  // The logs are collected only after the agent has exited, when it can write no more.
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  sink.Signal(SIGTERM);
  sink.Wait(10s);
  *log_text = ReadLogs(agent_dir + "/log");
}

TEST(PushE2E, ProbesAreAnsweredWhileALargeUpdateIsHandled) {
  int count = 0;
  // 30 shifted left by 20 bits is 31,457,280 bytes.
  const std::string body = LargeBody(size_t{30} << 20, &count);
  std::string logs;
  PushWhileProbing("/api/update", body, count, "success", &logs);
}

// The whole request goes into the INFO line of the forwarded upload, built off the loop.
TEST(PushE2E, ProbesAreAnsweredWhileALargeUploadIsLoggedWhole) {
  int count = 0;
  std::string body = LargeBody(size_t{30} << 20, &count,
                               R"({"SessionId":"e2e-upload","Ip":"127.0.0.9","MetricValues":)");
  // Closes the object opened by the start text. The token comes after the values, and the last
  // check of this test looks for it in the log line.
  body += R"(,"Token":"e2e-token"})";
  std::string logs;
  PushWhileProbing("/api/upload", body, count, R"("RetCode":0)", &logs);
  const size_t at = logs.find(
      "[INFO][grpc][ThirdPartUpdate] request to transfer: 127.0.0.3:");
  ASSERT_NE(at, std::string::npos);
  const size_t end = logs.find('\n', at);
  // Without a newline the length computed below would be meaningless.
  ASSERT_NE(end, std::string::npos);
  // A view avoids copying a line of many megabytes; it points into logs, which must stay unchanged
  // while the view is used.
  const std::string_view line(logs.data() + at, end - at);
  // The first value is 0, and the protobuf text form leaves out a plain number field holding its
  // default. That is why no "Value:" is expected here, while the last entry below has one.
  EXPECT_NE(line.find(R"(,body: SessionId: "e2e-upload" Ip: "127.0.0.9" MetricValues { Metric: "e2e.push.v0" Endpoint: "127.0.0.2" Timestamp: 1700000000 MetricType: "GAUGE" Frequency: 60 })"),
            std::string_view::npos)
      << line.substr(0, 300);
  const std::string last = "MetricValues { Metric: \"e2e.push.v" + std::to_string(count - 1) +
                           "\" Endpoint: \"127.0.0.2\" Value: " + std::to_string(count - 1) +
                           " Timestamp: 1700000000 MetricType: \"GAUGE\" Frequency: 60 }";
  // Nothing may follow the last value, so a shortened line fails. The min keeps the position from
  // wrapping below zero when the line has fewer than 300 characters.
  EXPECT_TRUE(line.ends_with(last)) << line.substr(line.size() - std::min<size_t>(300, line.size()));
  EXPECT_EQ(line.find("e2e-token"), std::string_view::npos);
}

}  // namespace
}  // namespace agent
