#include "collectors/self.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/pool.h"
#include "collectors/collectors_testing.h"
#include "collectors/fake_runner.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

using testing::AwaitOn;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::ValueOf;

const std::string kPgrep = "pgrep -f agent-update/bin/agent-update";

// Creates an empty file and returns its path.
std::string Touch(const std::string& path) {
  std::ofstream(path).flush();
  return path;
}

TEST(SelfCommands, GetCmdOutBytesAndGetPidOutcomes) {
  testing::LogCapture log;
  EventLoop loop;
  struct Case {
    std::function<void(FakeRunner&)> answer;
    std::string want;  // the text, or "error:<text>"
  };
  const Case out_cases[] = {
      {[](FakeRunner& r) { r.Answer("du -sb /x", "1024\t/x\n"); }, "1024\t/x\n"},
      {[](FakeRunner& r) { r.TimeOut("du -sb /x", "10"); },
       "error:[sys][getCmdOutBytes] exec cmd timeout, killed."},
      {[](FakeRunner& r) { r.Answer("du -sb /x", "12\n", 1); },
       "error:[sys][getCmdOutBytes] exec cmd failed, error."},
      {[](FakeRunner& r) { r.Fail("du -sb /x", "output exceeds 16777216 bytes"); },
       "error:[sys][getCmdOutBytes] exec cmd failed, error."},
  };
  for (const auto& k : out_cases) {
    FakeRunner r;
    k.answer(r);
    Result<std::string> got = AwaitOn(loop, getCmdOutBytes(r, {"du", "-sb", "/x"}));
    EXPECT_EQ(got.ok() ? *got : "error:" + got.error(), k.want);
    EXPECT_THAT(r.limits, ElementsAre(std::chrono::milliseconds(3000)));
  }
  EXPECT_EQ(log.CountAt("ERROR", "[sys][getCmdOutBytes] exec cmd:du -sb /x timeout, killed"), 1);
  EXPECT_EQ(log.CountAt("ERROR", "[sys][getCmdOutBytes] exec cmd:du -sb /x failed, error:"), 2);

  const Case pid_cases[] = {
      {[](FakeRunner& r) { r.Answer(kPgrep, "4321\n"); }, "4321"},
      {[](FakeRunner& r) { r.Answer(kPgrep, "", 1); }, "error:process not exist"},
      {[](FakeRunner& r) { r.Answer(kPgrep, "4321\n4322\n"); }, "error:multiple process"},
      {[](FakeRunner& r) { r.Answer(kPgrep, "", 2); }, "error:pgrep failed: exit status 2"},
      {[](FakeRunner& r) { r.TimeOut(kPgrep); }, "error:pgrep failed: timeout, killed"},
  };
  for (const auto& k : pid_cases) {
    FakeRunner r;
    k.answer(r);
    Result<std::string> got = AwaitOn(loop, getPid(r));
    EXPECT_EQ(got.ok() ? *got : "error:" + got.error(), k.want);
    EXPECT_THAT(r.calls, ElementsAre(kPgrep)) << "run directly, not through a shell";
  }
}

class SelfTest : public testing::CollectorTest {
 protected:
  SelfTest() {
    tree.Write("proc/4000/status", Status("agent", 51200));        // 52428800 bytes
    tree.Write("proc/4321/status", Status("agent-update", 3072));  // 3 MiB
  }
  static std::string Status(const std::string& name, int rss_kib) {
    return "Name:\t" + name + "\nState:\tS (sleeping)\nVmRSS:\t   " + std::to_string(rss_kib) +
           " kB\n";
  }
  SelfCollector Make(ProcessCpuFn cpu, CheckAddrFn check = nullptr, WorkPool* pool = nullptr) {
    SelfOptions o;
    o.proc_root = tree.root() + "/proc";
    o.pid = 4000;
    o.pool = pool;
    return SelfCollector(config, runner, std::move(cpu), std::move(check), retry, gray_retry, o);
  }
  EventLoop loop;
  FakeRunner runner;
  std::atomic<int64_t> retry{0}, gray_retry{0};
};

TEST_F(SelfTest, AgentMetricsWithNoneOneOrTwoUpdaters) {
  ProcessCpuFn cpu = [](int pid) -> Result<double> {
    if (pid == 4000) return 12.34;
    if (pid == 4321) return 1.5;
    return Error{"no measurement"};
  };
  struct Case {
    std::function<void(FakeRunner&)> answer;
    size_t values;
    std::string logged;
  };
  const Case cases[] = {
      {[](FakeRunner& r) { r.Answer(kPgrep, "", 1); }, 3, "update pid failed: process not exist"},
      {[](FakeRunner& r) { r.Answer(kPgrep, "4321\n4400\n"); }, 3,
       "update pid failed: multiple process"},
      {[](FakeRunner& r) { r.Answer(kPgrep, "4321\n"); }, 5, ""},
  };
  for (const auto& k : cases) {
    runner = FakeRunner();
    k.answer(runner);
    SelfCollector self = Make(cpu);
    const int before = log.CountAt("ERROR", "[funcs][AgentMetrics] get agent " + k.logged);
    CollectorResult got = AwaitOn(loop, self.AgentMetrics());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), k.values) << k.logged;
    EXPECT_EQ((*got)[0]->Metric, "sys.host.agent.alive");
    EXPECT_EQ(ValueOf(*got, "sys.host.agent.alive", ""), 1);
    EXPECT_EQ(ValueOf(*got, "sys.host.agent.cpu.usage", ""), 12.3);
    EXPECT_EQ(ValueOf(*got, "sys.host.agent.memory.used", ""), 50);
    if (k.values == 5) {
      EXPECT_EQ(ValueOf(*got, "sys.host.agentupdate.cpu.usage", ""), 1.5);
      EXPECT_EQ(ValueOf(*got, "sys.host.agentupdate.memory.used", ""), 3);
    } else {
      EXPECT_EQ(log.CountAt("ERROR", "[funcs][AgentMetrics] get agent " + k.logged), before + 1);
    }
  }
}

TEST_F(SelfTest, AgentMetricsWithoutAStoredMeasurementReadsZero) {
  runner.Answer(kPgrep, "", 1);
  SelfCollector self = Make([](int) -> Result<double> { return Error{"no cpu figure of pid"}; });
  CollectorResult got = AwaitOn(loop, self.AgentMetrics());
  ASSERT_TRUE(got);
  EXPECT_EQ(ValueOf(*got, "sys.host.agent.cpu.usage", ""), 0);
  EXPECT_EQ(ValueOf(*got, "sys.host.agent.memory.used", ""), 50);
  EXPECT_EQ(log.CountAt("ERROR",
                        "[funcs][AgentMetrics] get agent cpu by pid failed: no cpu figure of pid"),
            1);
  EXPECT_EQ(GetMemUsage(4000, tree.root() + "/proc").value(), 50);
  EXPECT_FALSE(GetMemUsage(4999, tree.root() + "/proc").ok());
}

TEST_F(SelfTest, AddressReachabilityAndRetryCounters) {
  GlobalConfig cfg;
  cfg.Plugin.Wget = "http://127.0.0.1:1/plugins/";
  config.Publish(cfg);
  std::vector<std::string> asked;
  for (bool answers : {true, false}) {
    CheckAddrFn check = [&asked, answers](std::string url) -> Task<bool> {
      asked.push_back(url);
      co_return answers;
    };
    SelfCollector self = Make(nullptr, check);
    CollectorResult got = AwaitOn(loop, self.AgentAddrResolution());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(ValueOf(*got, "sys.host.agent.addr.resolution", ""), answers ? 0 : 1);
  }
  EXPECT_THAT(asked, ElementsAre(cfg.Plugin.Wget, cfg.Plugin.Wget));

  SelfCollector self = Make(nullptr);
  retry = 3;
  gray_retry = 7;
  CollectorResult first = self.AgentRetry();
  retry += 2;
  CollectorResult second = self.AgentRetry();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ValueOf(*first, "sys.host.agent.retry", ""), 3);
  EXPECT_EQ(ValueOf(*first, "sys.host.agent.gray.retry", ""), 7);
  EXPECT_EQ(ValueOf(*second, "sys.host.agent.retry", ""), 5) << "cumulative, never reset";
  EXPECT_EQ(retry.load(), 5);
}

TEST_F(SelfTest, FilledDataVolumeInWholeMebibytes) {
  testing::TempDir dir;
  testing::TempDir outside;
  WorkPool pool(loop, 1);
  const std::string spool = dir / "spool";
  GlobalConfig cfg;
  cfg.Resender.Datadir = spool;
  config.Publish(cfg);

  // Missing directory: 0, nothing run, nothing wrong.
  SelfCollector self = Make(nullptr, nullptr, &pool);
  CollectorResult got = AwaitOn(loop, self.FilledDataMetrics());
  ASSERT_TRUE(got);
  EXPECT_EQ(ValueOf(*got, "sys.host.filled.data.volume", ""), 0);

  // 1 MiB + 512 KiB in two files, one in a subdirectory; a link to a large file elsewhere and a
  // name with shell characters do not count or matter.
  std::filesystem::create_directories(spool + "/sub $(x)");
  std::filesystem::resize_file(Touch(spool + "/a"), 1 << 20);
  std::filesystem::resize_file(Touch(spool + "/sub $(x)/b;c"), 512 << 10);
  std::filesystem::resize_file(Touch(outside / "big"), 8 << 20);
  std::filesystem::create_symlink(outside / "big", spool + "/link");
  for (WorkPool* p : {&pool, static_cast<WorkPool*>(nullptr)}) {
    SelfCollector s = Make(nullptr, nullptr, p);
    got = AwaitOn(loop, s.FilledDataMetrics());
    ASSERT_TRUE(got);
    EXPECT_EQ(ValueOf(*got, "sys.host.filled.data.volume", ""), 1);
  }
  EXPECT_EQ(DirBytes(spool).value(), 1572864u);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(log.CountAt("ERROR", "[funcs]"), 0) << log.Text();
}

}  // namespace
}  // namespace agent::collectors
