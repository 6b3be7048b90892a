// Self-limits on fixture trees: the version 1 and version 2 write sequences in their order, the
// quota and memory formulas, the every-thread priority, and the refusals that keep the agent
// alive and the host's real tree untouched. No test writes a real control group or changes a
// real priority: the file-system check, the kernel release, the process id, the resident size
// and the priority setter are replaced.
#include "cgroup/cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/env.h"
#include "base/event_loop.h"
#include "support/log_capture.h"
#include "support/loop_testing.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::cgroup {
namespace {

using agent::testing::ReadAll;
using agent::testing::TempDir;
using agent::testing::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The environment under test: real files below a temporary directory, every operation on them
// recorded in order, and fakes for everything that would reach the host.
class FixtureEnv : public CgroupEnv {
 public:
  // All four input paths point below the temporary root, so parsing runs against files the test
  // writes itself. The root is also kept, because IsCgroupFs and Rel both compare paths with it.
  explicit FixtureEnv(const std::string& root)
      : CgroupEnv(
            CgroupPaths{root + "/mounts", root + "/self_cgroup", root + "/task", root + "/statm"}),
        root_(root) {}

  // This and the two overrides below record the operation first and then call the base class,
  // which performs it for real. A failed operation therefore still appears in ops: the lists show
  // what was attempted, and the tests look at the tree or the log to learn what succeeded.
  Status MakeDir(const std::string& path) override {
    ops.push_back("mkdir " + Rel(path));
    return CgroupEnv::MakeDir(path);
  }
  Status WriteFile(const std::string& path, const std::string& data) override {
    // The data is recorded exactly as passed, so the expectations fix the written text as well,
    // for example "150000 100000" for cpu.max.
    ops.push_back("write " + Rel(path) + "=" + data);
    return CgroupEnv::WriteFile(path, data);
  }
  Status RemoveDir(const std::string& path) override {
    ops.push_back("rmdir " + Rel(path));
    return CgroupEnv::RemoveDir(path);
  }
  bool IsCgroupFs(const std::string& path) override {
    // The replacement accepts each path that starts with the root, whether or not it exists. With
    // real_fs_check set, the base class inspects the actual file system and refuses the same tree.
    return real_fs_check ? CgroupEnv::IsCgroupFs(path) : path.starts_with(root_);
  }
  Result<std::string> KernelRelease() override {
    // An empty release stands for a failing uname, so a test picks the error path just by clearing
    // the string.
    if (release.empty()) return Error{"uname: operation not permitted"};
    return release;
  }
  // The fixed number makes the cgroup.procs writes and the printed "add pid 4242" predictable.
  pid_t Pid() override { return 4242; }
  Status SetNice(pid_t tid, int nice) override {
    // The call is recorded before the failure check, so a refused thread still counts in niced.
    // The priority test needs this to show that the threads after it were also tried.
    niced.push_back({tid, nice});
    if (tid == failing_tid) return Error{"setpriority thread " + std::to_string(tid) + ": denied"};
    return Status::Ok();
  }
  Result<int64_t> ResidentBytes() override { return resident; }

  // Strips the root and its slash, so the expected lists do not depend on the name of the
  // temporary directory. A path outside the root is returned whole and would stand out in a
  // comparison.
  std::string Rel(const std::string& p) const {
    return p.starts_with(root_ + "/") ? p.substr(root_.size() + 1) : p;
  }

  std::vector<std::string> ops;
  std::vector<std::pair<pid_t, int>> niced;
  std::string release = "5.15.0-91-generic";
  bool real_fs_check = false;
  // -1 matches none of the thread ids in the fixture, so by default no thread refuses.
  pid_t failing_tid = -1;
  // 6 MiB, that is 6291456 bytes. With the margin of 33554432 a memory limit has to reach 39845888
  // bytes to be applied; the usual setting of 200 gives 209715200 and passes, while 0 gives
  // 1048576 and does not.
  int64_t resident = 6 << 20;

 private:
  std::string root_;
};

LimitConfig Limits(bool cpu_disable, bool mem_disable, double cpu, int32_t memory) {
  LimitConfig l;
  l.CpuDisable = cpu_disable;
  l.MemoryDisable = mem_disable;
  l.Cpu = cpu;
  l.Memory = memory;
  return l;
}

class CgroupTest : public ::testing::Test {
 protected:
  // The log capture is shared between tests, so the mark taken here is what limits Logged() to
  // lines of the current test. The root must be known before the environment is built from it.
  void SetUp() override {
    log_ = &agent::testing::LogCapture::Shared();
    mark_ = log_->Mark();
    root_ = dir_.path();
    env_ = std::make_unique<FixtureEnv>(root_);
    fs::create_directories(root_ + "/task");
    // Three entries are numeric thread ids and the last is not. The priority test expects exactly
    // the three, so the reader of this directory has to skip names that are not numbers.
    for (const char* tid : {"100", "101", "102", "not-a-thread"}) {
      fs::create_directories(root_ + "/task/" + tid);
    }
  }

  // A version 1 host: the cpu and memory hierarchies mounted below <root>/cg.
  void V1Tree() {
    // The real directory carries the combined name and "cpu" is a link to it. The code under test
    // works through cg/cpu, and the tests can read the result back through cg/cpu,cpuacct. Call
    // this once per test at most: creating the link a second time throws.
    fs::create_directories(root_ + "/cg/cpu,cpuacct");
    fs::create_directories(root_ + "/cg/memory");
    fs::create_directory_symlink(root_ + "/cg/cpu,cpuacct", root_ + "/cg/cpu");
    // The proc and tmpfs lines come first, so the search has to pass over other mounts, including
    // the parent directory of the hierarchies, before it reaches a cgroup line.
    WriteAll(root_ + "/mounts",
             "proc /proc proc rw 0 0\n"
             "tmpfs " +
                 root_ +
                 "/cg tmpfs ro 0 0\n"
                 "cgroup " +
                 root_ +
                 "/cg/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
                 "cgroup " +
                 root_ + "/cg/memory cgroup rw,memory 0 0\n");
  }

  // A unified-only host: the agent runs in /system.slice/agent.service.
  void V2Tree() {
    // Rewrites the mounts file, so after an earlier V1Tree() in the same test only the unified
    // hierarchy is found, although the version 1 directories still lie on disk. The tests that
    // loop over both layouts depend on this.
    fs::create_directories(root_ + "/unified/system.slice/agent.service");
    WriteAll(root_ + "/mounts", "cgroup2 " + root_ + "/unified cgroup2 rw,nsdelegate 0 0\n");
    WriteAll(root_ + "/self_cgroup", "0::/system.slice/agent.service\n");
  }

  // Runs one of the coroutines on simulated time.
  void Run(Task<void> task) {
    // The two seconds are measured on the simulated clock. Every coroutine passed in here has to
    // have paused that long, even one that then finds nothing to do, such as a start on an old
    // kernel or without a usable hierarchy.
    const MonoTime before = sim_.Mono();
    ASSERT_TRUE(agent::testing::RunTask(loop_, std::move(task), std::chrono::seconds(10)));
    EXPECT_GE(sim_.Mono() - before, std::chrono::seconds(2));  // the pause before the step
  }

  std::string Logged() { return log_->Since(mark_); }

  TempDir dir_;
  std::string root_;
  std::unique_ptr<FixtureEnv> env_;
  // The order of these three members matters: the loop is built from the simulated environment and
  // the scope from the loop, and they are destroyed in reverse.
  SimEnv sim_;
  EventLoop loop_{sim_};
  Scope scope_{loop_};
  agent::testing::LogCapture* log_ = nullptr;
  size_t mark_ = 0;
};

// The setting is a percentage of one CPU. Its integer part, at least 1, is multiplied by 1000 to
// give microseconds per period of 100000: 150.9 becomes 150, then 150000, which is one and a half
// CPUs. Zero, negative and NaN settings all end at the minimum of 1000. The huge and infinite
// cases need the clamp before the conversion, because converting an out-of-range double to an
// integer is undefined.
TEST(CgroupFormula, CpuQuota) {
  struct Case {
    double cpu;
    int64_t quota;
  };
  const Case cases[] = {
      {10, 10000},
      {0.5, 1000},  // integer part 0 counts as 1
      {150, 150000},
      {150.9, 150000},
      {0, 1000},
      {-20, 1000},
      {std::nan(""), 1000},
      {1e300, 1000000000},  // clamped to 10000 CPUs before conversion
      {std::numeric_limits<double>::infinity(), 1000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuQuota(c.cpu), c.quota) << c.cpu;
}

// The setting counts MiB and is raised to at least 1: 200 gives 200 * 1048576 = 209715200 bytes.
// The host total is in KiB, and above 127 * 1048576 = 133169152 the setting is ignored in favour
// of 1073741824 bytes. The last case needs the product in 64 bits, since 2147483647 * 1048576 lies
// just below 2 to the power of 51.
TEST(CgroupFormula, MemoryLimit) {
  struct Case {
    int32_t memory;
    int64_t total_kb;
    int64_t limit;
  };
  const Case cases[] = {
      {0, 0, 1048576},
      {-3, 0, 1048576},
      {200, 8388608, 209715200},          // 8 GiB host: the configured limit
      {200, 133169152, 209715200},        // exactly 127 GiB: still the configured limit
      {200, 133169153, 1073741824},       // above: fixed 1 GiB
      {5000, 268435456, 1073741824},      // whatever "memory" says
      {2147483647, 0, 2251799812636672},  // the widest setting does not overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryLimit(c.memory, c.total_kb), c.limit) << c.memory << " " << c.total_kb;
  }
}

// Each switch is the opposite of its disable flag, except that a 2.6 release turns both off. The
// "is on" line speaks of the kernel only: the 3.10.0 case prints it although configuration has
// disabled both limits.
TEST_F(CgroupTest, SwitchesFollowConfigurationAndKernelRelease) {
  struct Case {
    std::string release;
    bool cpu_disable, mem_disable;
    bool cpu, mem;
    std::string line;
  };
  const Case cases[] = {
      {"2.6.32-754.el6.x86_64", false, false, false, false,
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64"},
      {"5.15.0-91-generic", true, false, false, true,
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 5.15.0-91-generic"},
      {"3.10.0", true, true, false, false,
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 3.10.0"},
      {"2.6", false, false, false, false, "cgroup is off, release version: 2.6\n"},
      {"", false, true, true, false, ""},  // uname failed: switches as configured
  };
  for (const auto& c : cases) {
    env_->release = c.release;
    // A new object for each case keeps the switches of the previous case from showing through.
    SelfLimits limits(*env_);
    ::testing::internal::CaptureStderr();
    limits.SetCGroupSwitch(Limits(c.cpu_disable, c.mem_disable, 50, 200));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(limits.CGroupCpuSwitch(), c.cpu) << c.release;
    EXPECT_EQ(limits.CGroupMemSwitch(), c.mem) << c.release;
    // A failing uname prints nothing to stderr and is reported in the log instead. There is no
    // release to compare then, so ReleaseVersion() is checked in the other branch alone.
    if (c.release.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_THAT(Logged(), HasSubstr("[ERROR][cgroup][SetCGroupSwitch] Get uname info error: "
                                      "uname: operation not permitted"));
    } else {
      EXPECT_THAT(err, HasSubstr(c.line));
      EXPECT_EQ(ReleaseVersion(), c.release);
    }
  }
}

// On version 1 both directories come from the parent of whichever hierarchy is mounted: a lone
// cg/memory line still yields cg/cpu/zantor3_agent. On version 2 the path is the mount point, the
// agent's own group from the "0::" line, and the leaf name, which is not added twice when the
// agent already sits in that leaf. The mounts table writes a space as \040, so it must be decoded
// before the path is used. A group path that climbs out with ".." is refused.
TEST_F(CgroupTest, FindsTheHierarchy) {
  struct Case {
    std::string mounts;
    std::string self;
    Layout layout;
    std::string cpu_dir, mem_dir, error;
  };
  const std::string r = root_;
  const Case cases[] = {
      {"cgroup " + r + "/cg/cpu,cpuacct cgroup rw 0 0\n", "", Layout::kV1,
       r + "/cg/cpu/zantor3_agent", r + "/cg/memory/zantor3_agent", ""},
      // Hybrid host: the version 1 hierarchies win.
      {"cgroup2 " + r + "/cg/unified cgroup2 rw 0 0\ncgroup " + r + "/cg/memory cgroup rw 0 0\n",
       "0::/x\n", Layout::kV1, r + "/cg/cpu/zantor3_agent", r + "/cg/memory/zantor3_agent", ""},
      {"cgroup2 " + r + "/u cgroup2 rw 0 0\n", "1:name=systemd:/\n0::/a/b.service\n", Layout::kV2,
       r + "/u/a/b.service/zantor3_agent", r + "/u/a/b.service/zantor3_agent", ""},
      {"cgroup2 " + r + "/u cgroup2 rw 0 0\n", "0::/\n", Layout::kV2, r + "/u/zantor3_agent",
       r + "/u/zantor3_agent", ""},
      {"cgroup2 " + r + "/u cgroup2 rw 0 0\n", "0::/a/zantor3_agent\n", Layout::kV2,
       r + "/u/a/zantor3_agent", r + "/u/a/zantor3_agent", ""},
      {"cgroup2 " + r + "/my\\040dir cgroup2 rw 0 0\n", "0::/s\n", Layout::kV2,
       r + "/my dir/s/zantor3_agent", r + "/my dir/s/zantor3_agent", ""},
      {"cgroup2 " + r + "/u cgroup2 rw 0 0\n", "0::/../../other\n", Layout::kNone, "", "",
       "is outside the agent's view"},
      {"cgroup2 " + r + "/u cgroup2 rw 0 0\n", "1:cpu:/\n", Layout::kNone, "", "",
       "no unified group in"},
      {"proc /proc proc rw 0 0\nshort line\n", "", Layout::kNone, "", "", "cgroup is not mount"},
  };
  // None of the directories in the cases exist. The search works on the text of the two files
  // alone, so comparing the resulting strings is enough.
  for (const auto& c : cases) {
    WriteAll(root_ + "/mounts", c.mounts);
    WriteAll(root_ + "/self_cgroup", c.self);
    SelfLimits limits(*env_);
    Status st = limits.FindCgroupsMountPoint();
    EXPECT_EQ(limits.layout(), c.layout) << c.mounts;
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(limits.CGroupDirCpu(), c.cpu_dir);
      EXPECT_EQ(limits.CGroupDirMem(), c.mem_dir);
    } else {
      ASSERT_FALSE(st.ok()) << c.mounts;
      EXPECT_THAT(st.error(), HasSubstr(c.error));
    }
  }
  // With the mounts file gone the search has to return an error. The log line has a fixed prefix
  // naming /proc/self/mounts and then the path that was actually opened, here the one below the
  // root.
  fs::remove(root_ + "/mounts");
  SelfLimits limits(*env_);
  EXPECT_FALSE(limits.FindCgroupsMountPoint().ok());
  EXPECT_THAT(Logged(), HasSubstr("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: "
                                  "open " +
                                  root_ + "/mounts"));
}

TEST_F(CgroupTest, PriorityIsSetForEveryThreadWithOneLine) {
  SelfLimits limits(*env_);
  EXPECT_TRUE(limits.SetPriority(kAgentNice).ok());
  // kAgentNice is -5, and the numeric task entries arrive in ascending order. A fourth pair would
  // mean that "not-a-thread" had been taken for a thread.
  EXPECT_THAT(env_->niced, ElementsAre(std::pair{100, -5}, std::pair{101, -5}, std::pair{102, -5}));
  EXPECT_THAT(Logged(), HasSubstr("[INFO][cgroup][SetPriority] succeed to set nice: -5"));

  // One thread refuses: the others are still set, and one error line tells.
  env_->niced.clear();
  env_->failing_tid = 101;
  // A new mark is needed because Logged() still holds the success line of the first call, and the
  // check for its absence below would fail on it.
  const size_t mark = log_->Mark();
  EXPECT_FALSE(limits.SetPriority(kAgentNice).ok());
  // Three calls show that the refusal of thread 101 did not keep 102 from being set; the overall
  // result is still an error.
  EXPECT_EQ(env_->niced.size(), 3u);
  const std::string text = log_->Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR][cgroup][SetPriority] set nice error:setpriority thread "
                              "101: denied"));
  EXPECT_THAT(text, Not(HasSubstr("succeed to set nice")));
}

// Uses the base class with its default paths, so it covers the reading code that FixtureEnv
// redirects or replaces. It only reads, and the checks hold on whatever host runs it: the calling
// thread is listed and the resident size is positive.
TEST(CgroupEnvReal, ThreadsAreTheTaskDirectoryEntries) {
  // Reading the process's own task directory is harmless; it lists this thread.
  CgroupEnv env;
  auto tids = env.Threads();
  ASSERT_TRUE(tids.ok()) << tids.error();
  EXPECT_THAT(*tids, ::testing::Contains(static_cast<pid_t>(::gettid())));
  auto rss = env.ResidentBytes();
  ASSERT_TRUE(rss.ok()) << rss.error();
  EXPECT_GT(*rss, 0);
  TempDir plain;
  EXPECT_FALSE(OnCgroupFs(plain.path()));  // a plain directory is no control-group tree
}

// Both limits are in place before the process joins either group, so it never runs in a group
// whose limit is still unset. The setting 50 becomes a quota of 50000 in a period of 100000, half
// a CPU, and 200 becomes 209715200 bytes. The priority is set in the same start.
TEST_F(CgroupTest, V1WritesLimitsThenJoinsInOrder) {
  V1Tree();
  SelfLimits limits(*env_);
  limits.SetCGroupSwitch(Limits(false, false, 50, 200));
  ::testing::internal::CaptureStdout();
  Run(limits.StartCGroup(scope_, Limits(false, false, 50, 200), 8388608));
  // The line is printed once, although the process id is written to two groups.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add pid 4242\n");
  EXPECT_THAT(env_->ops,
              ElementsAre("mkdir cg/cpu/zantor3_agent",
                          "write cg/cpu/zantor3_agent/cpu.cfs_period_us=100000",
                          "write cg/cpu/zantor3_agent/cpu.cfs_quota_us=50000",
                          "mkdir cg/memory/zantor3_agent",
                          "write cg/memory/zantor3_agent/memory.limit_in_bytes=209715200",
                          "write cg/cpu/zantor3_agent/cgroup.procs=4242",
                          "write cg/memory/zantor3_agent/cgroup.procs=4242"));
  // Reading through the combined name shows that the write made through the cpu link landed in the
  // real directory.
  EXPECT_EQ(ReadAll(root_ + "/cg/cpu,cpuacct/zantor3_agent/cpu.cfs_quota_us"), "50000");
  EXPECT_EQ(env_->niced.size(), 3u);
  const std::string text = Logged();
  EXPECT_THAT(text, HasSubstr("[cgroup][StartCGroup] Memory <= 1TB, 8388608, set cgroup limit "
                              "memory as 209715200"));
  EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
}

// 268435456 KiB is 256 GiB, above the 127 GiB threshold, so the configured 200 is replaced by
// 1073741824 bytes. A disabled limit leaves no trace: its directory is not created and the process
// does not join it.
TEST_F(CgroupTest, V1OnlyMemoryWhenCpuIsDisabledAndBigHostGetsOneGiB) {
  V1Tree();
  SelfLimits limits(*env_);
  limits.SetCGroupSwitch(Limits(true, false, 50, 200));
  Run(limits.StartCGroup(scope_, Limits(true, false, 50, 200), 268435456));
  EXPECT_THAT(env_->ops,
              ElementsAre("mkdir cg/memory/zantor3_agent",
                          "write cg/memory/zantor3_agent/memory.limit_in_bytes=1073741824",
                          "write cg/memory/zantor3_agent/cgroup.procs=4242"));
  EXPECT_FALSE(fs::exists(root_ + "/cg/cpu/zantor3_agent"));
  EXPECT_THAT(Logged(), HasSubstr("[cgroup][StartCGroup] Memory > 1TB, 268435456, set cgroup "
                                  "limit memory as 1GB"));
}

// The kernel does not let a group other than the root enable these controllers for its children
// while it holds processes itself, so the agent has to move into the leaf first. The limit files
// appear in the leaf only after the parent has enabled the controllers, so the limits come last.
// Plain fixture files would accept any order; the ops list is what guards it. Here 150 gives
// 150000 per 100000, and 300 gives 314572800 bytes.
TEST_F(CgroupTest, V2JoinsLeafFirstThenEnablesControllersThenLimits) {
  V2Tree();
  SelfLimits limits(*env_);
  limits.SetCGroupSwitch(Limits(false, false, 150, 300));
  ::testing::internal::CaptureStdout();
  Run(limits.StartCGroup(scope_, Limits(false, false, 150, 300), 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add pid 4242\n");
  const std::string svc = "unified/system.slice/agent.service";
  EXPECT_THAT(env_->ops, ElementsAre("mkdir " + svc + "/zantor3_agent",
                                     "write " + svc + "/zantor3_agent/cgroup.procs=4242",
                                     "write " + svc + "/cgroup.subtree_control=+cpu",
                                     "write " + svc + "/cgroup.subtree_control=+memory",
                                     "write " + svc + "/zantor3_agent/cpu.max=150000 100000",
                                     "write " + svc + "/zantor3_agent/memory.max=314572800"));
  EXPECT_EQ(ReadAll(root_ + "/" + svc + "/zantor3_agent/memory.max"), "314572800");
  EXPECT_THAT(Logged(), Not(HasSubstr("[ERROR]")));

  // Only the memory limit: only that controller is enabled.
  env_->ops.clear();
  // The leaf directory is left over from the first run. The mkdir is attempted again and the
  // sequence goes on, so a group that already exists does not stop a start.
  SelfLimits mem_only(*env_);
  mem_only.SetCGroupSwitch(Limits(true, false, 150, 300));
  Run(mem_only.StartCGroup(scope_, Limits(true, false, 150, 300), 0));
  EXPECT_THAT(env_->ops, ElementsAre("mkdir " + svc + "/zantor3_agent",
                                     "write " + svc + "/zantor3_agent/cgroup.procs=4242",
                                     "write " + svc + "/cgroup.subtree_control=+memory",
                                     "write " + svc + "/zantor3_agent/memory.max=314572800"));
}

// The limit of 1048576 is compared with 6291456 + 33554432 = 39845888 and dropped. What belongs to
// it goes too: on version 1 the memory group is neither created nor joined, and on version 2 the
// memory controller is not enabled. The CPU limit is still applied, with 10 giving a quota of
// 10000.
TEST_F(CgroupTest, MemoryLimitBelowResidentSizeIsNotApplied) {
  struct Case {
    bool v2;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {false,
       {"mkdir cg/cpu/zantor3_agent", "write cg/cpu/zantor3_agent/cpu.cfs_period_us=100000",
        "write cg/cpu/zantor3_agent/cpu.cfs_quota_us=10000",
        "write cg/cpu/zantor3_agent/cgroup.procs=4242"}},
      {true,
       {"mkdir unified/system.slice/agent.service/zantor3_agent",
        "write unified/system.slice/agent.service/zantor3_agent/cgroup.procs=4242",
        "write unified/system.slice/agent.service/cgroup.subtree_control=+cpu",
        "write unified/system.slice/agent.service/zantor3_agent/cpu.max=10000 100000"}},
  };
  for (const auto& c : cases) {
    if (c.v2) {
      V2Tree();
    } else {
      V1Tree();
    }
    env_->ops.clear();
    // Taken anew for each layout, so the error found below must come from this run and not from
    // the previous one.
    const size_t mark = log_->Mark();
    // "memory" 0 gives 1 MiB; the agent holds 6 MiB and needs a margin above that.
    SelfLimits limits(*env_);
    limits.SetCGroupSwitch(Limits(false, false, 10, 0));
    Run(limits.StartCGroup(scope_, Limits(false, false, 10, 0), 8388608));
    EXPECT_EQ(env_->ops, c.ops);
    EXPECT_THAT(log_->Since(mark),
                HasSubstr("[ERROR][cgroup][LimitMem] memory limit 1048576 is below the agent's "
                          "resident size 6291456 plus a margin of 33554432, not applied"));
  }
  // The directory of the version 1 case is checked after the loop, since the version 2 tree does
  // not remove it.
  EXPECT_FALSE(fs::exists(root_ + "/cg/memory/zantor3_agent"));
}

TEST_F(CgroupTest, PlainDirectoryIsRefused) {
  // The fixture tree lies on an ordinary file system: with the real check nothing is created or
  // written, and every refusal is logged.
  env_->real_fs_check = true;
  struct Case {
    bool v2;
    std::string line;
  };
  const Case cases[] = {
      {false, "[cgroup][LimitCpu] mkdir " + root_ + "/cg/cpu/zantor3_agent failed," + root_ +
                  "/cg/cpu is not on a control-group file system"},
      {true, "[cgroup][StartCGroup] mkdir " + root_ +
                 "/unified/system.slice/agent.service/zantor3_agent failed," + root_ +
                 "/unified/system.slice/agent.service is not on a control-group file system"},
  };
  for (const auto& c : cases) {
    if (c.v2) {
      V2Tree();
    } else {
      V1Tree();
    }
    env_->ops.clear();
    const size_t mark = log_->Mark();
    SelfLimits limits(*env_);
    limits.SetCGroupSwitch(Limits(false, false, 10, 200));
    Run(limits.StartCGroup(scope_, Limits(false, false, 10, 200), 0));
    // MakeDir and WriteFile record before they act, so an empty list proves that the check comes
    // before either is called, not that the calls failed.
    EXPECT_THAT(env_->ops, ::testing::IsEmpty());
    const std::string text = log_->Since(mark);
    EXPECT_THAT(text, HasSubstr(c.line));
    // Version 1 has a separate group per hierarchy, so the refusal shows up for the cpu directory,
    // for the memory directory and again when the process should join. Version 2 has a single
    // leaf, and the refusal is reported for its creation.
    if (!c.v2) {
      EXPECT_THAT(text, HasSubstr("[cgroup][LimitMem] mkdir " + root_ +
                                  "/cg/memory/zantor3_agent failed,"));
      EXPECT_THAT(text, HasSubstr("[cgroup][AddTask] failed to add cpu tasks, " + root_ +
                                  "/cg/cpu/zantor3_agent is not on a control-group file system"));
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/cg/cpu/zantor3_agent"));
  EXPECT_FALSE(fs::exists(root_ + "/unified/system.slice/agent.service/zantor3_agent"));
}

TEST_F(CgroupTest, OnlyTheGroupDirectoryIsCreated) {
  // The memory hierarchy is named but missing: its directory is not made up along the way.
  V1Tree();
  // The mounts file still names the hierarchy, and the replaced file-system check looks only at
  // the path prefix, so the code gets as far as the mkdir. CPU is disabled to keep the list to the
  // memory group.
  fs::remove(root_ + "/cg/memory");
  SelfLimits limits(*env_);
  limits.SetCGroupSwitch(Limits(true, false, 10, 200));
  Run(limits.StartCGroup(scope_, Limits(true, false, 10, 200), 0));
  // Both operations were attempted and both failed. The join is still tried after the failed
  // mkdir, and writing the file must not create the missing directories.
  EXPECT_THAT(env_->ops, ElementsAre("mkdir cg/memory/zantor3_agent",
                                     "write cg/memory/zantor3_agent/cgroup.procs=4242"));
  EXPECT_FALSE(fs::exists(root_ + "/cg/memory"));
  EXPECT_THAT(Logged(), HasSubstr("[cgroup][LimitMem] mkdir " + root_ +
                                  "/cg/memory/zantor3_agent failed,mkdir " + root_ +
                                  "/cg/memory/zantor3_agent: no such file or directory"));
}

// The version 1 tree is complete here, so the empty list is due to the kernel release and not to a
// missing hierarchy. The three priority calls show that this step does not depend on the switches.
TEST_F(CgroupTest, OldKernelSetsOnlyThePriority) {
  V1Tree();
  env_->release = "2.6.32-754.el6.x86_64";
  SelfLimits limits(*env_);
  limits.SetCGroupSwitch(Limits(false, false, 10, 200));
  Run(limits.StartCGroup(scope_, Limits(false, false, 10, 200), 0));
  EXPECT_THAT(env_->ops, ::testing::IsEmpty());
  EXPECT_EQ(env_->niced.size(), 3u);
}

// Deletion runs without SetCGroupSwitch, so it does not need the switches to be set. It uses a
// plain rmdir, which fails on a directory that still has content; the file "busy" plays that part
// and has to survive.
TEST_F(CgroupTest, DeleteRemovesLeftoverGroupsOnly) {
  V1Tree();
  fs::create_directories(root_ + "/cg/cpu/zantor3_agent");
  fs::create_directories(root_ + "/cg/memory/zantor3_agent");
  WriteAll(root_ + "/cg/memory/zantor3_agent/busy", "");  // like a group that still has members
  SelfLimits limits(*env_);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Run(limits.DeleteCGroupsMountPoint(scope_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(env_->ops,
              ElementsAre("rmdir cg/cpu/zantor3_agent", "rmdir cg/memory/zantor3_agent"));
  // The removal went through the cpu link, and the directory is gone under its real name too.
  EXPECT_FALSE(fs::exists(root_ + "/cg/cpu,cpuacct/zantor3_agent"));
  EXPECT_TRUE(fs::exists(root_ + "/cg/memory/zantor3_agent/busy"));
  // The two outcomes are reported in different places: a removal on stderr, a failure on stdout
  // and also in the log.
  EXPECT_THAT(err,
              HasSubstr("[cgroup][removeFile] remove file: " + root_ + "/cg/cpu/zantor3_agent"));
  EXPECT_THAT(out, HasSubstr("[cgroup] remove file err: remove " + root_ +
                             "/cg/memory/zantor3_agent: directory not empty"));
  EXPECT_THAT(Logged(), HasSubstr("[cgroup][removeFile]  remove file err: remove " + root_ +
                                  "/cg/memory/zantor3_agent: directory not empty"));

  // Nothing left: nothing is done. A plain directory is never removed.
  fs::remove_all(root_ + "/cg/memory/zantor3_agent");
  // The list is cleared once for both runs that follow. The first finds no group directory; the
  // second finds one, but the real file-system check refuses it, so not even an rmdir is
  // attempted.
  env_->ops.clear();
  Run(limits.DeleteCGroupsMountPoint(scope_));
  fs::create_directories(root_ + "/cg/cpu/zantor3_agent");
  env_->real_fs_check = true;
  Run(limits.DeleteCGroupsMountPoint(scope_));
  EXPECT_THAT(env_->ops, ::testing::IsEmpty());
  EXPECT_TRUE(fs::exists(root_ + "/cg/cpu/zantor3_agent"));
}

// A unified mount is present but the agent's own group file is empty, so no "0::" line says where
// the leaf belongs. Start and delete each search for the hierarchy themselves, and each logs the
// failure under its own name without touching the tree.
TEST_F(CgroupTest, MissingHierarchyIsLoggedAndNothingElseHappens) {
  WriteAll(root_ + "/mounts", "cgroup2 " + root_ + "/u cgroup2 rw 0 0\n");
  WriteAll(root_ + "/self_cgroup", "");
  SelfLimits limits(*env_);
  limits.SetCGroupSwitch(Limits(false, false, 10, 200));
  Run(limits.StartCGroup(scope_, Limits(false, false, 10, 200), 0));
  Run(limits.DeleteCGroupsMountPoint(scope_));
  EXPECT_THAT(env_->ops, ::testing::IsEmpty());
  const std::string text = Logged();
  EXPECT_THAT(text,
              HasSubstr("[ERROR][cgroup][StartCGroup] start cgroup failed, no unified group"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, no"));
}

}  // namespace
}  // namespace agent::cgroup
