// The agent binary as operators run it: command line, configuration errors, start and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "support/net.h"
#include "support/process.h"

namespace agent {
namespace {

using testing::ChildProcess;
using testing::MakeTempDir;
using testing::ReadAll;
using testing::WriteAll;
using namespace std::chrono_literals;

// Runs the agent binary as a child process and judges it from outside, by exit status, output
// streams and log files. MinimalConfig supplies a configuration with no ZooKeeper address, HTTP
// and transfer switched off, and paths under the test's own directory, so the agent can start
// alone. Tests that need a failure change one thing around it: a broken file, a blocked log
// directory or an unreachable server. The expected statuses are 0 for a normal end, including a
// stop by signal, 2 for a bad command line, 1 for bad configuration or input, and 255 for a logger
// failure. One last test reads the binary's dynamic section instead of running it.
std::string MinimalConfig(const std::string& dir) {
  return R"({
  "ip": "127.0.0.2",
  "zk": "",
  "plugin": {"dir": ")" +
         dir + R"(/plugins", "wget": ""},
  "heartbeat": {"ns": "", "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"ns": "", "enabled": false, "interval": 60, "timeout": 5},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": ")" +
         dir + R"(/log", "logprefix": "plinth_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 86400},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 50, "memory": 200},
  "collector": {"ifaceprefix": ["lo"]},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 100, "frequency": 10, "queuelen": 1000},
  "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600,
             "datadir": ")" +
         dir + R"(/data", "datadirgray": ")" + dir + R"(/datagray"}
})";
}

int CountOf(const std::string& text, const std::string& needle) {
  // The search resumes one character after each hit, so overlapping matches would count too.
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(Startup, VersionWinsOverEverythingElse) {
  std::string dir = MakeTempDir("version");
  // The configuration file is missing and -u asks for an upload, so status 0 and the bare version
  // show that -v is handled before either of them matters.
  ChildProcess p({AGENT_BIN, "-c", dir + "/does-not-exist.json", "-v", "-u"}, dir);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.Stdout(), "2.4.4\n");
}

TEST(Startup, CommandLineErrorsAndHelp) {
  std::string dir = MakeTempDir("cli");
  ChildProcess bad({AGENT_BIN, "-x"}, dir);
  // An unknown option and a request for help both print to stderr; only the exit status, 2 against
  // 0, tells them apart.
  EXPECT_EQ(bad.Wait(10s), 2);
  EXPECT_NE(bad.Stderr().find("Usage of"), std::string::npos);
  ChildProcess help({AGENT_BIN, "-h"}, dir);
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stderr().find("configuration file, json format"), std::string::npos);
}

TEST(Startup, ConfigurationFailuresEndWithStatusOne) {
  std::string dir = MakeTempDir("badcfg");
  const std::string missing = dir + "/none.json";
  const std::string invalid = dir + "/invalid.json";
  const std::string wide = dir + "/wide.json";
  WriteAll(invalid, "{\"ip\": ");
  // This is valid JSON, but 3000000000 is above 2147483647, the largest signed 32-bit number. The
  // load must fail instead of storing a wrapped value.
  WriteAll(wide, R"({"limit": {"memory": 3000000000}})");
  struct Case {
    std::string path, line;
  };
  // The two parse failures are matched only up to "fail: ", so the parser's own wording may change
  // freely.
  const Case cases[] = {
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {invalid, "[ERROR][config][LoadConfig] parse config file: " + invalid + " fail: "},
      {wide, "[ERROR][config][LoadConfig] parse config file: " + wide + " fail: "},
  };
  // Lines of the process logger: date, time, source location, then the message.
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: )");
  for (const auto& c : cases) {
    ChildProcess p({AGENT_BIN, "-c", c.path}, dir);
    EXPECT_EQ(p.Wait(10s), 1) << c.path;
    std::string err = p.Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Time, source file and line number differ between runs, so the prefix is matched by pattern
    // and the message by exact text.
    EXPECT_TRUE(std::regex_search(err, prefix)) << err;
  }
}

TEST(Startup, UploadRejectsShortDocumentWithoutStarting) {
  std::string dir = MakeTempDir("upload");
  WriteAll(dir + "/cfg.json", MinimalConfig(dir));
  ChildProcess p({AGENT_BIN, "-c", dir + "/cfg.json", "-u"}, dir);
  EXPECT_EQ(p.Wait(10s), 1);
  // The blank before the newline is part of the expected output.
  EXPECT_EQ(p.Stdout(), "invalid input \n");
  // Loading for the upload is silent and no log directory is created.
  EXPECT_EQ(p.Stderr().find("read config file"), std::string::npos);
}

TEST(Startup, StartsAndStopsOnSignalAppendingOneStartLine) {
  std::string dir = MakeTempDir("start");
  WriteAll(dir + "/cfg.json", MinimalConfig(dir));
  // Both rounds share one directory. The second start must add to the files left by the first, so
  // fatal.log should hold one start line after round 1 and two after round 2.
  for (int round = 1; round <= 2; ++round) {
    ChildProcess p({AGENT_BIN, "-c", dir + "/cfg.json"}, dir);
    ASSERT_TRUE(p.WaitForText(p.stdout_path(), "[main] start agent success", 30s)) << p.Stderr();
    // fatal.log is written right after the success line.
    for (int i = 0;
         i < 400 && CountOf(ReadAll(dir + "/log/fatal.log"), "agent start time: ") < round; ++i)
      std::this_thread::sleep_for(25ms);
    // Each round tries another signal, and the agent logs it by name: SIGTERM as "terminated",
    // SIGINT as "interrupt".
    p.Signal(round == 1 ? SIGTERM : SIGINT);
    EXPECT_EQ(p.Wait(10s), 0);
    const std::string err = p.Stderr();
    const std::string name = round == 1 ? "terminated" : "interrupt";
    EXPECT_NE(err.find("[main] stop begin.Signal: " + name), std::string::npos) << err;
    EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO][config][LoadConfig] read config file: " + dir + "/cfg.json success"),
              std::string::npos);
    const std::string fatal = ReadAll(dir + "/log/fatal.log");
    // An agent that overwrote the file would leave a count of 1 in round 2, and one that wrote
    // twice would exceed the round number.
    EXPECT_EQ(CountOf(fatal, "agent start time: "), round) << fatal;
    // The pattern ends at the end of the text, so the start line must also be the last one. The
    // fraction of the second may be absent, but the final counter needs nine decimals, as in
    // m=+0.012345678.
    EXPECT_TRUE(std::regex_search(
        fatal,
        std::regex(
            R"(agent start time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n$)")))
        << fatal;
  }
  // The agent log carries the start and stop lines.
  std::string logs;
  // The prefix leaves out fatal.log. The joined text covers both rounds, and the "terminated" line
  // searched for below belongs to the first.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/log"))
    if (e.path().filename().string().rfind("plinth_", 0) == 0) logs += ReadAll(e.path().string());
  EXPECT_NE(logs.find("[INFO][main] start agent success"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[INFO][main] stop agent.Signal: terminated"), std::string::npos) << logs;
}

TEST(Startup, StopSignalWhileZooKeeperIsUnreachableEndsPromptly) {
  std::string dir = MakeTempDir("zkdown");
  std::string cfg = MinimalConfig(dir);
  // Nothing listens on this loopback port: the agent stays in its start-up.
  const std::string zk = "127.0.0.1:" + std::to_string(testing::FreePort());
  // The 8 is the length of the text being replaced, "zk": "" with its quotes. Changing the spacing
  // in MinimalConfig breaks this search.
  cfg.replace(cfg.find(R"("zk": "")"), 8, R"("zk": ")" + zk + R"(")");
  // Only the transfer section has "enabled" right after "ns", so the heartbeat section stays as it
  // is. The replaced text is 26 characters long.
  cfg.replace(cfg.find(R"("ns": "", "enabled": false)"), 26, R"("ns": "/t", "enabled": true)");
  WriteAll(dir + "/cfg.json", cfg);
  ChildProcess p({AGENT_BIN, "-c", dir + "/cfg.json"}, dir);
  // Waits on stderr because the success line on stdout must not appear in this test.
  ASSERT_TRUE(p.WaitForText(p.stderr_path(), "read config file", 30s)) << p.Stderr();
  // Gives the agent time to get from reading its configuration to trying the unreachable server,
  // so that the signal arrives during that phase.
  std::this_thread::sleep_for(1500ms);
  p.Signal(SIGTERM);
  // A stop during start-up counts as a normal end: status 0 within ten seconds, with the usual
  // stop lines logged.
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_EQ(p.Stdout().find("start agent success"), std::string::npos) << p.Stdout();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[main] stop begin.Signal: terminated"), std::string::npos) << err;
  EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;
}

TEST(Startup, LoggerFailureEndsWithStatus255) {
  std::string dir = MakeTempDir("nolog");
  WriteAll(dir + "/cfg.json", MinimalConfig(dir));
  // The log directory's place is taken by a plain file.
  WriteAll(dir + "/log", "not a directory");
  ChildProcess p({AGENT_BIN, "-c", dir + "/cfg.json"}, dir);
  // An exit status keeps only eight bits, so an exit code of -1 would show up as 255 too.
  EXPECT_EQ(p.Wait(10s), 255) << p.Stderr();
  // The message is expected at the very start of stdout, not on stderr like the configuration
  // errors.
  EXPECT_EQ(p.Stdout().rfind("Init Logger fail: ", 0), 0u) << p.Stdout();
  EXPECT_EQ(p.Stdout().find("start agent success"), std::string::npos);
}

// The agent binary links its libraries statically: at run time it needs the C library and nothing
// else (no gRPC, protobuf, C++ runtime, TLS or HTTP client library is mapped into the daemon).
TEST(Startup, NeedsOnlyTheCLibraryAtRunTime) {
  // readelf -d prints the dynamic section of the file, where each library the loader must find has
  // a NEEDED entry. The agent itself does not run here.
  ChildProcess p({"/usr/bin/readelf", "-d", AGENT_BIN}, MakeTempDir("readelf"));
  ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
  const std::string needed = p.Stdout();
  // With no such entry the loop below would have nothing to check.
  ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  std::smatch m;
  std::string rest = needed;
  const std::regex lib(R"(Shared library: \[([^\]]+)\])");
  // Names must match in full, version suffix included. The loader's name is the one for x86-64
  // Linux.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};
  int count = 0;
  while (std::regex_search(rest, m, lib)) {
    // Copied out because m points into rest, which is replaced at the end of each pass.
    const std::string name = m[1];
    // Sanitizer builds (scripts/test --asan/--tsan) add their runtimes.
    const bool sanitizer = name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0 ||
                           name.rfind("libtsan", 0) == 0;
    EXPECT_TRUE(allowed.count(name) || sanitizer) << name;
    ++count;
    rest = m.suffix();
  }
  // Guards the pattern itself: if it no longer fitted readelf's output, the loop would end at once
  // and the test would pass unnoticed.
  EXPECT_GE(count, 1);
}

}  // namespace
}  // namespace agent
