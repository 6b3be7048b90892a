/*
 * Runs the collectors that report on the agent's own process against a fake /proc tree, a scripted
 * command runner and a simulated clock, so each test decides which processes exist, how much
 * memory they use and how much time has passed. AwaitOn and Started drive the coroutines on an
 * event loop to a value. UpdaterLookup walks the tree for the updater's pid and lets callers close
 * in time share one walk; SelfCollector uses that pid to decide whether the updater's figures are
 * added to the agent's. Because walks are shared, a test that changes the processes has to advance
 * the clock before it can expect the change to show.
 */
#include "collectors/self.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Creates an empty file and returns its path.
std::string Touch(const std::string& path) {
  // The temporary stream creates or empties the file and closes it at the end of the statement, so
  // callers can set its length with resize_file straight away.
  std::ofstream(path).flush();
  return path;
}

TEST(SelfCommands, GetCmdOutBytesOutcomes) {
  testing::LogCapture log;
  EventLoop loop;
  struct Case {
    std::function<void(FakeRunner&)> answer;
    std::string want;  // the text, or "error:<text>"
  };
  // The third case produces output and still counts as failed, so its text is dropped. The last
  // two cases return the same error text: a caller cannot tell a bad ending from output that grew
  // too large.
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
    Result<std::string> got = AwaitOn(loop, GetCmdOutBytes(r, {"du", "-sb", "/x"}));
    // The prefix keeps an error message from passing as command output when both are compared as
    // one string.
    EXPECT_EQ(got.ok() ? *got : "error:" + got.error(), k.want);
    // The runner is new for each case, so a single entry shows that the command ran once, with a
    // limit of three seconds.
    EXPECT_THAT(r.limits, ElementsAre(std::chrono::milliseconds(3000)));
  }
  EXPECT_EQ(log.CountAt("ERROR", "[sys][getCmdOutBytes] exec cmd:du -sb /x timeout, killed"), 1);
  EXPECT_EQ(log.CountAt("ERROR", "[sys][getCmdOutBytes] exec cmd:du -sb /x failed, error:"), 2);
}

// Builds the content of a /proc cmdline file, where a NUL byte ends each argument: "a" and "b"
// become four bytes. The NUL is appended as a counted string because the literal "\0" would be
// taken as empty.
std::string Args(std::initializer_list<std::string> args) {
  std::string out;
  for (const auto& a : args) out += a + std::string(1, '\0');
  return out;
}

// The updater lookup matches as pgrep -f does: the arguments joined by blanks (so the text may
// sit in any argument), the name of a process without a command line, never the agent itself.
TEST(UpdaterLookupTest, MatchesAsPgrepDoes) {
  testing::LogCapture log;
  testing::HostTree tree;
  const std::string root = tree.root() + "/proc";
  tree.Write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  // The default name "x" cannot match, so unless a name is passed, a hit comes from the command
  // line.
  auto proc = [&](int pid, const std::string& cmdline, const std::string& comm = "x") {
    tree.Write("proc/" + std::to_string(pid) + "/cmdline", cmdline);
    tree.Write(
        "proc/" + std::to_string(pid) + "/stat",
        std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 0 1\n");
  };
  // The last argument contains the text looked for. If pid 4000, which the lookup is given as its
  // own, were not left out, the empty case would yield 4000 and each case with one match would
  // report multiple processes.
  proc(4000, Args({"/opt/agent/bin/agent", "-c", "agent-update/bin/agent-update"}));  // the agent
  proc(2, "", "agent-update");  // a kernel thread: its name is matched, and does not contain it
  proc(7, Args({"/bin/bash"}));
  SimEnv env;
  struct Case {
    std::vector<std::pair<int, std::string>> procs;
    std::string want;  // the pid, or "error:<text>"
  };
  // In the fourth case the joined text reads "agent-update/bin/agent- update"; the blank falls
  // inside the name and breaks the match, so no process is found.
  const Case cases[] = {
      {{}, "error:process not exist"},
      {{{4321, Args({"/opt/agent-update/bin/agent-update", "-c", "x.json"})}}, "4321"},
      // Only in an argument, or across two arguments joined by a blank: still a match.
      {{{4321, Args({"tail", "-f", "/var/log/agent-update/bin/agent-update.log"})}}, "4321"},
      {{{4321, Args({"agent-update/bin/agent-", "update"})}}, "error:process not exist"},
      {{{4321, Args({"/opt/agent-update/bin/agent-update"})},
        {4400, Args({"/usr/local/agent-update/bin/agent-update", "-d"})}},
       "error:multiple process"},
  };
  for (const Case& c : cases) {
    for (const auto& [pid, cmd] : c.procs) proc(pid, cmd);
    // The clock stands still in this loop, so a lookup kept from the previous case could answer
    // from its earlier walk. A new one has nothing to share.
    UpdaterLookup lookup(env, nullptr, root, 4000);
    Result<std::string> got = testing::AwaitTask(lookup.GetPid());
    EXPECT_EQ(got.ok() ? *got : "error:" + got.error(), c.want);
    // Leaves just the agent, the kernel thread and the shell for the next case, which would
    // otherwise count these processes too.
    for (const auto& [pid, cmd] : c.procs)
      std::filesystem::remove_all(root + "/" + std::to_string(pid));
  }
  // A process directory that cannot be listed is reported as its own error, distinct from a walk
  // that found no match.
  UpdaterLookup missing(env, nullptr, root + "/nothing", 4000);
  Result<std::string> got = testing::AwaitTask(missing.GetPid());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), ::testing::HasSubstr("list processes failed"));
}

TEST(UpdaterLookupTest, CallersOfOneSecondShareOneWalk) {
  testing::HostTree tree;
  tree.Write("proc/4321/cmdline", Args({"/opt/agent-update/bin/agent-update"}));
  SimEnv env;
  EventLoop loop{env};
  WorkPool pool(loop, 1);
  UpdaterLookup lookup(env, &pool, tree.root() + "/proc", 4000);
  // Two callers while the walk runs on the pool, and one right after it: one walk.
  testing::Started<Result<int>> a(loop, lookup.Pid());
  // Started before the loop runs, so both lookups are pending together and have to be served by
  // the same walk.
  testing::Started<Result<int>> b(loop, lookup.Pid());
  ASSERT_TRUE(loop.RunUntil([&] { return a.done() && b.done(); }, std::chrono::seconds(5)));
  // The outer value is what the finished task returned, the inner one the pid inside that Result.
  EXPECT_EQ(a.value().value(), 4321);
  EXPECT_EQ(b.value().value(), 4321);
  EXPECT_EQ(AwaitOn(loop, lookup.Pid()).value(), 4321);
  EXPECT_EQ(lookup.Walks(), 1);
  // A second later the next caller walks again and sees the change.
  std::filesystem::remove_all(tree.root() + "/proc/4321");
  // Advancing by the window itself is enough to end the sharing.
  env.Advance(UpdaterLookup::kShareWindow);
  Result<int> gone = AwaitOn(loop, lookup.Pid());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "process not exist");
  EXPECT_EQ(lookup.Walks(), 2);
}

// The sampler's lookup takes the answer of a walk started within its window (AgentMetrics' walk
// of the same cadence) and walks again once that answer is older.
TEST(UpdaterLookupTest, SamplerTakesARecentWalkAndWalksAgainWhenItIsOlder) {
  testing::HostTree tree;
  tree.Write("proc/4321/cmdline", Args({"/opt/agent-update/bin/agent-update"}));
  SimEnv env;
  EventLoop loop{env};
  WorkPool pool(loop, 1);
  UpdaterLookup lookup(env, &pool, tree.root() + "/proc", 4000);
  const auto window = std::chrono::seconds(10);
  EXPECT_EQ(AwaitOn(loop, lookup.RecentPid(window)).value(), 4321) << "nothing to take: a walk";
  EXPECT_EQ(lookup.Walks(), 1);

  // The updater gets a new pid, so the number returned tells which walk an answer came from.
  std::filesystem::remove_all(tree.root() + "/proc/4321");
  tree.Write("proc/4400/cmdline", Args({"/opt/agent-update/bin/agent-update"}));
  // Three seconds are past the span in which Pid shares a walk, but well inside the ten seconds
  // given to RecentPid.
  env.Advance(std::chrono::seconds(3));
  // AgentMetrics' lookup is its own walk: the change shows there at once.
  EXPECT_EQ(AwaitOn(loop, lookup.Pid()).value(), 4400);
  EXPECT_EQ(lookup.Walks(), 2);
  env.Advance(std::chrono::seconds(9));
  // The clock is at 12 s. The first walk, at 0 s, would be too old; the one Pid made at 3 s is 9 s
  // old and is taken, although RecentPid did not start it.
  EXPECT_EQ(AwaitOn(loop, lookup.RecentPid(window)).value(), 4400) << "the walk of 9 s ago";
  EXPECT_EQ(lookup.Walks(), 2);

  // With the process gone, an answer taken from the old walk would still be 4400, so the error
  // below proves that a new walk was made.
  std::filesystem::remove_all(tree.root() + "/proc/4400");
  env.Advance(std::chrono::seconds(1));
  Result<int> gone = AwaitOn(loop, lookup.RecentPid(window));
  ASSERT_FALSE(gone.ok()) << "a walk 10 s old is not taken";
  EXPECT_EQ(gone.error(), "process not exist");
  EXPECT_EQ(lookup.Walks(), 3);
}

// Holds what a SelfCollector works on: the lookup and the two retry counters live here and must
// outlive the collectors that Make returns. The constructor writes memory figures but no command
// lines, so no updater is found until Updaters adds one.
class SelfTest : public testing::CollectorTest {
 protected:
  SelfTest() {
    tree.Write("proc/4000/status", Status("agent", 51200));        // 52428800 bytes
    tree.Write("proc/4321/status", Status("agent-update", 3072));  // 3 MiB
  }
  // Memory is read from the VmRSS line in KiB and reported in MiB: 51200 gives 50 and 3072 gives
  // 3.
  static std::string Status(const std::string& name, int rss_kib) {
    return "Name:\t" + name + "\nState:\tS (sleeping)\nVmRSS:\t   " + std::to_string(rss_kib) +
           " kB\n";
  }
  // The pid set here must equal the one given to updater, so that the lookup leaves out the same
  // process the collector measures. A null function will do where the metric under test does not
  // call it.
  SelfCollector Make(ProcessCpuFn cpu, CheckAddrFn check = nullptr, WorkPool* pool = nullptr) {
    SelfOptions o;
    o.proc_root = tree.root() + "/proc";
    o.pid = 4000;
    o.pool = pool;
    return SelfCollector(config, updater, std::move(cpu), std::move(check), retry, gray_retry, o);
  }
  // Puts `n` updater processes (4321, 4400, ...) into the tree.
  void Updaters(int n) {
    // Both command lines go first, so going from two updaters to one leaves no stale match. The
    // status files stay, and remove_all accepts a path that does not exist.
    for (int pid : {4321, 4400})
      std::filesystem::remove_all(tree.root() + "/proc/" + std::to_string(pid) + "/cmdline");
    for (int i = 0; i < n; ++i) {
      tree.Write("proc/" + std::to_string(i == 0 ? 4321 : 4400) + "/cmdline",
                 Args({"/opt/agent-update/bin/agent-update"}));
    }
  }
  EventLoop loop;
  UpdaterLookup updater{clock, nullptr, tree.root() + "/proc", 4000};
  int64_t retry = 0, gray_retry = 0;
};

TEST_F(SelfTest, AgentMetricsWithNoneOneOrTwoUpdaters) {
  ProcessCpuFn cpu = [](int pid) -> Result<double> {
    if (pid == 4000) return 12.34;
    if (pid == 4321) return 1.5;
    return Error{"no measurement"};
  };
  struct Case {
    int updaters;
    size_t values;
    std::string logged;
  };
  // The agent itself always accounts for three values: alive, CPU and memory. Exactly one updater
  // adds its CPU and memory, making five; with none or two the pid is unknown or ambiguous, and a
  // logged error takes their place.
  const Case cases[] = {
      {0, 3, "update pid failed: process not exist"},
      {2, 3, "update pid failed: multiple process"},
      {1, 5, ""},
  };
  for (const auto& k : cases) {
    Updaters(k.updaters);
    // All cases use the fixture's one lookup. Without this step the second case could be answered
    // with the first case's "process not exist".
    clock.Advance(UpdaterLookup::kShareWindow);  // past the previous walk
    SelfCollector self = Make(cpu);
    // The log is shared by all cases, so the check below compares with the count before the call.
    const int before = log.CountAt("ERROR", "[funcs][AgentMetrics] get agent " + k.logged);
    CollectorResult got = AwaitOn(loop, self.AgentMetrics());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), k.values) << k.logged;
    EXPECT_EQ((*got)[0]->Metric, "sys.host.agent.alive");
    EXPECT_EQ(ValueOf(*got, "sys.host.agent.alive", ""), 1);
    // The measured 12.34 is rounded to one decimal.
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
  // A failed CPU reading is reported as 0 and logged, not left out, and the memory value does not
  // depend on it.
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
    // This lambda is a coroutine, so its captures stay in the function object and are not copied
    // into the coroutine. The object has to live until the awaited call has ended; the url is
    // taken by value and has no such tie.
    CheckAddrFn check = [&asked, answers](std::string url) -> Task<bool> {
      asked.push_back(url);
      co_return answers;
    };
    SelfCollector self = Make(nullptr, check);
    CollectorResult got = AwaitOn(loop, self.AgentAddrResolution());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    // The value flags a problem: 0 when the address answers, 1 when it does not.
    EXPECT_EQ(ValueOf(*got, "sys.host.agent.addr.resolution", ""), answers ? 0 : 1);
  }
  EXPECT_THAT(asked, ElementsAre(cfg.Plugin.Wget, cfg.Plugin.Wget));

  SelfCollector self = Make(nullptr);
  // Set after the collector was made, yet the first reading gives 3: the collector reads the
  // fixture's counters at each call and keeps no copy from its construction.
  retry = 3;
  gray_retry = 7;
  CollectorResult first = self.AgentRetry();
  retry += 2;
  CollectorResult second = self.AgentRetry();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ValueOf(*first, "sys.host.agent.retry", ""), 3);
  EXPECT_EQ(ValueOf(*first, "sys.host.agent.gray.retry", ""), 7);
  EXPECT_EQ(ValueOf(*second, "sys.host.agent.retry", ""), 5) << "cumulative, never reset";
  EXPECT_EQ(retry, 5);
}

TEST_F(SelfTest, FilledDataVolumeInWholeMebibytes) {
  testing::TempDir dir;
  testing::TempDir outside;
  WorkPool pool(loop, 1);
  // Just a path at this point; the directory is created after the first reading, which needs it
  // missing.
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
  // 1048576 + 524288 = 1572864 bytes are 1.5 MiB, reported as 1: the fraction is cut off, since
  // rounding would give 2. Following the link would add 8 MiB and give 9.
  std::filesystem::resize_file(Touch(spool + "/a"), 1 << 20);
  std::filesystem::resize_file(Touch(spool + "/sub $(x)/b;c"), 512 << 10);
  std::filesystem::resize_file(Touch(outside / "big"), 8 << 20);
  std::filesystem::create_symlink(outside / "big", spool + "/link");
  // The result has to be the same with a worker pool and without one.
  for (WorkPool* p : {&pool, static_cast<WorkPool*>(nullptr)}) {
    SelfCollector s = Make(nullptr, nullptr, p);
    got = AwaitOn(loop, s.FilledDataMetrics());
    ASSERT_TRUE(got);
    EXPECT_EQ(ValueOf(*got, "sys.host.filled.data.volume", ""), 1);
  }
  EXPECT_EQ(DirBytes(spool).value(), 1572864u);

  // Deeper levels count; a link to a directory is not followed; empty directories add nothing.
  std::filesystem::create_directories(spool + "/sub $(x)/d1/d2/empty");
  // 3000 is no multiple of a disk block, so the exact total shows that file lengths are added up,
  // not the space allocated.
  std::filesystem::resize_file(Touch(spool + "/sub $(x)/d1/d2/c"), 3000);
  std::filesystem::resize_file(Touch(outside / "in_linked_dir"), 4 << 20);
  std::filesystem::create_directory_symlink(outside.path(), spool + "/dirlink");
  // Points back to the spool itself; a walk that followed it would count the same files again.
  std::filesystem::create_directory_symlink(spool, spool + "/sub $(x)/loop");
  EXPECT_EQ(DirBytes(spool).value(), 1572864u + 3000u);

  // DirBytes reports a missing directory as an error, whereas FilledDataMetrics above turned the
  // same situation into a plain 0 without logging an error.
  Result<uint64_t> missing = DirBytes(spool + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "read dir " + spool + "/none: No such file or directory");
  EXPECT_EQ(log.CountAt("ERROR", "[funcs]"), 0) << log.Text();
}

}  // namespace
}  // namespace agent::collectors
