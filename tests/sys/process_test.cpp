// The process-information reader on text samples, a fixture proc root and this machine's /proc.
#include "sys/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "base/cmd.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

const std::string kProc = std::string(FIXTURE_DIR) + "/procs/proc";
const std::string kGone = "no such file or directory";

// Columns after the name, up to rss: state ppid pgrp session tty tpgid flags minflt cminflt
// majflt cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime vsize
// rss.
const std::string kTail = " S 7 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 333 0 55";

TEST(ProcessStat, ParsesNamesWithBlanksAndParentheses) {
  struct Case {
    std::string line;
    std::string comm;
  };
  const Case cases[] = {
      {"9 (bash)" + kTail + "\n", "bash"},
      {"9 (a) (b c)" + kTail, "a) (b c"},
      {"9 (x ) y)" + kTail + " 1 2 3", "x ) y"},
      {"9 ()" + kTail, ""},
      {"9 (  )" + kTail, "  "},
  };
  for (const Case& c : cases) {
    auto st = ParseProcessStat(c.line);
    ASSERT_TRUE(st.ok()) << c.line << ": " << st.error();
    EXPECT_EQ(*st, (ProcessStat{9, c.comm, 'S', 7, 11, 22, 4, 333, 55})) << c.line;
  }
}

TEST(ProcessStat, RejectsMalformedLines) {
  const std::string cases[] = {
      "",
      "9 bash S 7",                                                      // no parentheses
      "9 )bash(" + kTail,                                                // ')' before '('
      "x (bash)" + kTail,                                                // pid not a number
      "0 (bash)" + kTail,                                                // pid 0
      "9 (bash) S 7 1 1 0 -1 0 0 0 0 0 11",                              // too few fields
      "9 (bash) SS 7 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 333 0 55",    // state of two letters
      "9 (bash) S 7 1 1 0 -1 0 0 0 0 0 x 22 0 0 20 0 4 0 333 0 55",      // utime
      "9 (bash) S -7 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 333 0 55",    // ppid
      "9 (bash) S 7 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 four 0 333 0 55",  // threads
      "9 (bash) S 7 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 -333 0 55",    // starttime
      "9 (bash) S 7 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 333 0 5.5",    // rss
  };
  for (const std::string& line : cases) {
    auto st = ParseProcessStat(line);
    EXPECT_FALSE(st.ok()) << "accepted: " << line;
  }
}

TEST(ProcessStatus, ParsesNameStateAndRss) {
  auto st = ParseProcessStatus(
      "Name:\ta) (b c \nUmask:\t0022\nState:\tD (disk sleep)\nVmRSS:\t  1200 kB\nThreads:\t3\n");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(*st, (ProcessStatus{"a) (b c ", 'D', true, 1200}));

  auto kthread = ParseProcessStatus("Name:\tkworker/0:1\nState:\tI (idle)\n");
  ASSERT_TRUE(kthread.ok()) << kthread.error();
  EXPECT_EQ(*kthread, (ProcessStatus{"kworker/0:1", 'I', false, 0}));

  for (const char* bad : {"State:\tS (sleeping)\n", "Name:\tx\n", "Name:\tx\nState:\t\n",
                          "Name:\tx\nState:\tS\nVmRSS:\tlots kB\n"}) {
    EXPECT_FALSE(ParseProcessStatus(bad).ok()) << bad;
  }
}

TEST(Statm, ResidentIsTheSecondField) {
  EXPECT_EQ(ParseStatmResident("2000 320 100 12 0 400 0\n").value(), 320u);
  for (const char* bad : {"", "2000", "2000 -1 3", "2000 x 3"}) {
    EXPECT_FALSE(ParseStatmResident(bad).ok()) << bad;
  }
}

TEST(Cmdline, SplitsOnNul) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string text;
    Args args;
  };
  const Case cases[] = {
      {std::string("/bin/sh\0-c\0echo a b\0", 21), {"/bin/sh", "-c", "echo a b"}},
      {std::string("/bin/sh\0-c", 10), {"/bin/sh", "-c"}},
      {"nginx: worker process", {"nginx: worker process"}},
      {std::string("title\0\0\0\0", 9), {"title"}},
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {"", {}},
      {std::string("\0", 1), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCmdline(c.text), c.args) << c.text;
}

TEST(HostFigures, PidMaxBootTimeAndCreationTime) {
  EXPECT_EQ(ParsePidMax("4194304\n").value(), 4194304);
  for (const char* bad : {"0\n", "-1", "", "abc"}) EXPECT_FALSE(ParsePidMax(bad).ok()) << bad;

  EXPECT_EQ(ParseBootTime("cpu 1 2\nbtime 1700000000\nprocesses 3\n").value(), 1700000000);
  for (const char* bad : {"cpu 1 2\nprocesses 3\n", "btime x\n", "btime\n", ""}) {
    EXPECT_FALSE(ParseBootTime(bad).ok()) << bad;
  }

  // 250 ticks at 100 Hz = 2.5 s after boot; 7 ticks at 3 Hz = 2333 ms (rounded down).
  EXPECT_EQ(CreateTimeMs(250, 1700000000, 100).value(), 1700000002500);
  EXPECT_EQ(CreateTimeMs(7, 10, 3).value(), 12333);
  EXPECT_EQ(CreateTimeMs(0, 10, 100).value(), 10000);
  EXPECT_FALSE(CreateTimeMs(250, 1700000000, 0).ok());
  // Boot times and tick counts a file may claim, however large, give an error, not an overflow.
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(CreateTimeMs(0, kMax64 / 100, 100).ok());
  EXPECT_FALSE(CreateTimeMs(std::numeric_limits<uint64_t>::max(), 1, 1).ok());
  EXPECT_EQ(CreateTimeMs(std::numeric_limits<uint64_t>::max(), 1, kMax64).value(), 3000);

  EXPECT_EQ(PidMax(kProc).value(), 32768);
  EXPECT_EQ(BootTime(kProc).value(), 1700000000);
  auto missing = PidMax("/nonexistent-proc");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent-proc/sys/kernel/pid_max"), std::string::npos);
  EXPECT_FALSE(BootTime("/nonexistent-proc").ok());
}

TEST(FixtureRoot, WalkSkipsTheProcessThatWentAway) {
  auto pids = ListPids(kProc);
  ASSERT_TRUE(pids.ok()) << pids.error();
  EXPECT_EQ(*pids, (std::vector<int>{1, 2, 42, 300}));

  struct Seen {
    int pid;
    std::vector<std::string> args;
    ProcessStat stat;
    ProcessStatus status;
    std::vector<int> tasks;
  };
  std::vector<Seen> seen;
  std::vector<int> gone;
  for (int pid : *pids) {
    auto args = ReadCmdline(pid, kProc);
    auto stat = ReadProcessStat(pid, kProc);
    auto status = ReadProcessStatus(pid, kProc);
    auto tasks = TaskIds(pid, kProc);
    if (args.gone() || stat.gone() || status.gone() || tasks.gone()) {
      for (const std::string& e : {args.error(), stat.error(), status.error(), tasks.error()}) {
        EXPECT_NE(e.find(kGone), std::string::npos) << e;
      }
      gone.push_back(pid);
      continue;
    }
    ASSERT_TRUE(args.ok() && stat.ok() && status.ok() && tasks.ok()) << pid;
    seen.push_back({pid, *args, *stat, *status, *tasks});
  }
  EXPECT_EQ(gone, std::vector<int>{300});
  ASSERT_EQ(seen.size(), 3u);

  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"/sbin/init", "splash"}));
  EXPECT_EQ(seen[0].stat, (ProcessStat{1, "systemd", 'S', 0, 150, 75, 1, 12, 2500}));
  EXPECT_EQ(seen[0].status, (ProcessStatus{"systemd", 'S', true, 10000}));
  EXPECT_EQ(seen[0].tasks, std::vector<int>{1});

  EXPECT_TRUE(seen[1].args.empty());
  EXPECT_EQ(seen[1].status, (ProcessStatus{"kthreadd", 'S', false, 0}));

  EXPECT_EQ(seen[2].args, std::vector<std::string>{"my worker: a b"});
  EXPECT_EQ(seen[2].stat, (ProcessStat{42, "a) (b c", 'R', 1, 1234, 567, 3, 250, 300}));
  EXPECT_EQ(seen[2].status.Name, seen[2].stat.Comm);
  EXPECT_EQ(seen[2].tasks, (std::vector<int>{42, 43, 44}));

  EXPECT_EQ(CountOpenFds(1, kProc).value(), 3);
  EXPECT_EQ(CountOpenFds(42, kProc).value(), 5);
  auto fds = CountOpenFds(300, kProc);
  ASSERT_FALSE(fds.ok());
  EXPECT_TRUE(fds.gone());
  EXPECT_NE(fds.error().find(kGone), std::string::npos) << fds.error();

  // The resident size is statm's, not the stat file's lagging 300 pages.
  EXPECT_EQ(ReadResidentBytes(42, kProc, 4096).value(), 320u * 4096);
  EXPECT_TRUE(ReadResidentBytes(300, kProc, 4096).gone());

  EXPECT_EQ(ProcessCreateTimeMs(42, kProc, 100).value(), 1700000002500);
  auto created = ProcessCreateTimeMs(300, kProc, 100);
  EXPECT_TRUE(created.gone());
  EXPECT_FALSE(ProcessCreateTimeMs(42, kProc, 0).ok());
  EXPECT_FALSE(ProcessCreateTimeMs(42, kProc, 0).gone());
}

TEST(FixtureRoot, ThreadCountSkipsTheProcessThatWentAway) {
  // Tasks 1, 2 and 42 43 44; 300 has no task directory any more. pid_max 32768.
  auto n = ProcessPercentThread(kProc);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->Count, 5);
  EXPECT_DOUBLE_EQ(n->UsedPercent, 5 * 100.0 / 32768);
  EXPECT_FALSE(ProcessPercentThread(kProc + "/nothing").ok());
}

TEST(FixtureRoot, ParseFailuresAreNotGone) {
  // A missing root is an error of the listing; a stat file that does not parse is not "gone".
  EXPECT_FALSE(ListPids("/nonexistent-proc").ok());
  auto st = ReadProcessStat(1, std::string(FIXTURE_DIR) + "/procs/proc/1/task");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.gone());
  EXPECT_NE(st.error().find("fields after the name"), std::string::npos) << st.error();
}

TEST(RealProc, OwnProcessHasTheExpectedShape) {
  const int self = static_cast<int>(::getpid());
  auto pids = ListPids();
  ASSERT_TRUE(pids.ok()) << pids.error();
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), self));

  auto args = ReadCmdline(self);
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_FALSE(args->empty());

  auto st = ReadProcessStat(self);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->Pid, self);
  EXPECT_GE(st->NumThreads, 1);
  auto status = ReadProcessStatus(self);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->Name, st->Comm);
  // statm and VmRSS are the same exact count (read a moment apart: within a few pages).
  auto rss = ReadResidentBytes(self);
  ASSERT_TRUE(rss.ok()) << rss.error();
  EXPECT_NEAR(static_cast<double>(*rss), static_cast<double>(status->VmRssKiB * 1024), 64 << 10);

  auto tasks = TaskIds(self);
  ASSERT_TRUE(tasks.ok()) << tasks.error();
  EXPECT_TRUE(std::binary_search(tasks->begin(), tasks->end(), self));
  auto fds = CountOpenFds(self);
  ASSERT_TRUE(fds.ok()) << fds.error();
  EXPECT_GE(*fds, 1);
  EXPECT_TRUE(PidMax().ok());
  EXPECT_TRUE(ProcessCreateTimeMs(self).ok());
}

// The thread count read from the stat files is the count of the task directories: for this
// process while it runs extra threads (exact), and for the whole host (between two listings of
// the task directories taken before and after, give or take the threads that came and went).
TEST(RealProc, ThreadCountFromStatMatchesTheTaskDirectories) {
  auto tasks_of_all = [] {
    int64_t n = 0;
    auto pids = ListPids();
    if (!pids.ok()) return n;
    for (int pid : *pids) {
      auto t = TaskIds(pid);
      if (t.ok()) n += static_cast<int64_t>(t->size());
    }
    return n;
  };
  const int self = static_cast<int>(::getpid());
  std::atomic<bool> release{false};
  std::vector<std::thread> extra;
  for (int i = 0; i < 3; ++i) {
    extra.emplace_back([&release] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  auto st = ReadProcessStat(self);
  auto tasks = TaskIds(self);
  const int64_t before = tasks_of_all();
  auto counted = ProcessPercentThread();
  const int64_t after = tasks_of_all();
  release = true;
  for (auto& t : extra) t.join();

  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_TRUE(tasks.ok()) << tasks.error();
  EXPECT_GE(st->NumThreads, 4);
  EXPECT_EQ(st->NumThreads, static_cast<int64_t>(tasks->size()));
  ASSERT_TRUE(counted.ok()) << counted.error();
  const double churn = 8 + 0.05 * static_cast<double>(std::max(before, after));
  EXPECT_GE(counted->Count, static_cast<double>(std::min(before, after)) - churn);
  EXPECT_LE(counted->Count, static_cast<double>(std::max(before, after)) + churn);
}

// The in-process search finds what pgrep -f finds on this machine, at the same moment: two shells
// that carry the text only as an argument (one in its script, one as $0), not their sleeping
// children, not this process.
TEST(RealProc, CommandLineSearchFindsWhatPgrepFinds) {
  const std::string marker = "agent-search-marker-" + std::to_string(::getpid());
  testing::TempDir dir;
  testing::ChildProcess a({"/bin/sh", "-c", "sleep 30; : " + marker}, dir.path());
  testing::ChildProcess b({"/bin/sh", "-c", "sleep 30; :", marker}, dir.path());
  ASSERT_TRUE(a.started() && b.started());
  // Until each shell's child runs sleep: between its fork and its exec a child still carries the
  // shell's command line, and would be a match that lasts only that long.
  const std::string parents = std::to_string(a.pid()) + "," + std::to_string(b.pid());
  bool settled = false;
  for (int attempt = 0; attempt < 250 && !settled; ++attempt) {
    auto children = CmdRunArgsWithTimeout({"pgrep", "-P", parents, "-x", "sleep"},
                                          std::chrono::seconds(5));
    settled = children.ok() && std::count(children->out.begin(), children->out.end(), '\n') == 2;
    if (!settled) ::usleep(20000);
  }
  ASSERT_TRUE(settled) << "the shells' sleep children did not start";
  auto found = FindProcessesByCmdline(marker, "/proc", static_cast<int>(::getpid()));
  ASSERT_TRUE(found.ok()) << found.error();
  const std::vector<int> ours = *found;
  Result<CmdResult> pgrep = CmdRunArgsWithTimeout({"pgrep", "-f", marker}, std::chrono::seconds(5));
  ASSERT_TRUE(pgrep.ok()) << pgrep.error();
  std::vector<int> theirs;
  ForEachLine(pgrep->out, [&](std::string_view line) {
    if (auto v = ParseUint64(Trim(line))) theirs.push_back(static_cast<int>(*v));
  });
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours, (std::vector<int>{std::min(a.pid(), b.pid()), std::max(a.pid(), b.pid())}));
}

}  // namespace
}  // namespace agent::sys
