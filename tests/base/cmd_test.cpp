#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cmd.h"
#include "base/file.h"
#include "support/temp_dir.h"
#include "log/log.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short limits keep the suite fast; the commands that must finish do so in milliseconds.
constexpr auto kLimit = 300ms;
constexpr auto kPlenty = 10s;

std::string ErrOf(const Result<CmdResult>& r) { return r.ok() ? std::string("<ok>") : r.error(); }

size_t OpenFdCount() {
  auto names = ListDir("/proc/self/fd");
  return names.ok() ? names->size() : 0;
}

// One-letter process state from /proc, or 0 when the process does not exist.
char ProcState(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

// Makes this process the reaper of orphaned descendants for one test, so the test can see how
// they died; on the way out reaps whatever is left and stops being a reaper.
class SubreaperScope {
 public:
  SubreaperScope() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~SubreaperScope() {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t p = ::waitpid(-1, nullptr, WNOHANG);
      if (p < 0) break;  // no children left
      if (p == 0) std::this_thread::sleep_for(2ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class CmdRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_dir_ = new testing::TempDir();
    log::InitLogger(log_dir_->path(), "cmdtest_", ".log", 10, "DEBUG");
  }
  static void TearDownTestSuite() {
    delete log_dir_;
    log_dir_ = nullptr;
  }

  // All log text written so far, once it contains `needle` or after a bounded wait.
  static std::string LogText(const std::string& needle) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      all.clear();
      auto names = ListDir(log_dir_->path());
      if (names.ok()) {
        for (const auto& n : *names) {
          auto text = ReadFile(*log_dir_ / n);
          if (text.ok()) all += *text;
        }
      }
      if (all.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return all;
  }

  // The log line that ends with `msg` (which ends with a line feed), or all log text when none.
  static std::string LogLine(const std::string& msg) {
    std::string all = LogText(msg);
    auto end = all.find(msg);
    if (end == std::string::npos) return "no line ending in \"" + msg + "\" in:\n" + all;
    auto begin = all.rfind('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return all.substr(begin, end + msg.size() - begin);
  }

  static testing::TempDir* log_dir_;
};
testing::TempDir* CmdRun::log_dir_ = nullptr;

TEST_F(CmdRun, CapturesBothOutputsInFull) {
  struct Case {
    std::string cmd, out, err;
  };
  const Case cases[] = {
      {"echo hello", "hello\n", ""},
      {"echo oops >&2", "", "oops\n"},
      {"printf 'a\\000b'; printf 'x' >&2", std::string("a\0b", 3), "x"},
      {"true", "", ""},
      // Reads standard input: it is /dev/null, so this ends at once instead of hanging.
      {"cat; echo done", "done\n", ""},
      {"echo \"$0\" \"$1\"", "sh \n", ""},
  };
  for (const auto& c : cases) {
    auto r = CmdRunWithTimeout(c.cmd, kPlenty, 1);
    ASSERT_TRUE(r.ok()) << c.cmd << ": " << r.error();
    EXPECT_EQ(r->out, c.out) << c.cmd;
    EXPECT_EQ(r->err, c.err) << c.cmd;
    EXPECT_EQ(r->exit_status, 0) << c.cmd;
    EXPECT_FALSE(r->timed_out) << c.cmd;
  }
}

TEST_F(CmdRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  auto r = CmdRunWithTimeout(
      "i=0; while [ $i -lt 4 ]; do head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2; "
      "i=$((i+1)); done",
      kPlenty, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 800000u);
  EXPECT_EQ(r->err.size(), 1200000u);
  EXPECT_FALSE(r->timed_out);
}

TEST_F(CmdRun, FailuresAreErrorsWithTheirStatusText) {
  struct Case {
    std::string cmd, error;
  };
  const Case cases[] = {
      {"exit 2", "exit status 2"},
      {"echo partial; exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      // A command that does not exist: the shell reports it with status 127.
      {"no-such-command-4f2a9", "exit status 127"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrOf(CmdRunWithTimeout(c.cmd, kPlenty, 3)), c.error) << c.cmd;
  }
}

TEST_F(CmdRun, ExpiryKeepsOutputSoFarAndLogsTheKill) {
  auto start = std::chrono::steady_clock::now();
  auto r = CmdRunWithTimeout("echo partial; echo half >&2; sleep 30", kLimit, 417);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_status, -1);
  EXPECT_EQ(r->out, "partial\n");
  EXPECT_EQ(r->err, "half\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
  const std::string msg =
      "[plugins][CmdRunWithTimeout] timeout, process:echo partial; echo half >&2; "
      "sleep 30 will be killed,jobid:417\n";
  EXPECT_THAT(LogLine(msg), HasSubstr("[WARN]"));
}

TEST_F(CmdRun, ExpiryKillsTheWholeGroupAndReapsTheShell) {
  SubreaperScope reaper;
  ASSERT_TRUE(reaper.ok());
  auto r = CmdRunWithTimeout("echo $$; sleep 30 & echo $!; sleep 30", kLimit, 5);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  std::istringstream lines(r->out);
  pid_t shell = 0, grandchild = 0;
  lines >> shell >> grandchild;
  ASSERT_GT(shell, 0) << r->out;
  ASSERT_GT(grandchild, 0) << r->out;

  // The shell was reaped by the runner: no zombie, no process at all.
  EXPECT_EQ(ProcState(shell), 0) << "shell " << shell << " still exists";
  // The background grandchild was killed with the group. It is reaped either here (it was
  // re-parented to this process) or by the shell itself if it died first; either way it is gone.
  int status = 0;
  pid_t got = -1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    got = ::waitpid(grandchild, &status, WNOHANG);
    if (got != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  if (got == grandchild) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  } else {
    EXPECT_EQ(got, -1);
    EXPECT_EQ(ProcState(grandchild), 0) << "grandchild " << grandchild << " still exists";
  }
}

TEST_F(CmdRun, OutputHeldOpenByABackgroundChildCountsAsRunning) {
  // The shell exits at once, but its background child keeps standard output open: the run lasts
  // until the outputs close, so the limit applies and the group is killed.
  auto r = CmdRunWithTimeout("echo started; sleep 30 &", kLimit, 6);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");

  // With its outputs redirected a background child does not hold the run.
  auto quick = CmdRunWithTimeout("sleep 0.2 >/dev/null 2>&1 & echo ok", kPlenty, 7);
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "ok\n");
}

TEST_F(CmdRun, ShellThatClosedItsOutputsIsStillTimed) {
  auto r = CmdRunWithTimeout("exec >/dev/null 2>&1; sleep 30", kLimit, 8);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
}

TEST_F(CmdRun, NoDescriptorLeaksAndNoZombies) {
  // Warm-up run so lazily opened descriptors (the log file) are counted in the baseline.
  ASSERT_TRUE(CmdRunWithTimeout("true", kPlenty, 9).ok());
  size_t before = OpenFdCount();
  for (int i = 0; i < 3; ++i) {
    (void)CmdRunWithTimeout("echo x", kPlenty, 9);
    (void)CmdRunWithTimeout("exit 3", kPlenty, 9);
    (void)CmdRunWithTimeout("sleep 30", 50ms, 9);
  }
  EXPECT_EQ(OpenFdCount(), before);
  // Every child was reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(CmdRun, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        auto r = CmdRunWithTimeout("echo " + want, kPlenty, t);
        if (!r.ok() || r->out != want + "\n") wrong.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CmdRun, ChildGetsDefaultSignalHandling) {
  // A caller that blocks or ignores signals (as the agent's main thread does for its stop
  // signals) must not pass that on to the commands it runs.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto prev = ::signal(SIGINT, SIG_IGN);
  auto r = CmdRunWithTimeout("kill -TERM $$; sleep 5", kPlenty, 10);
  auto r2 = CmdRunWithTimeout("kill -INT $$; sleep 5", kPlenty, 10);
  ::signal(SIGINT, prev);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(ErrOf(r), "signal: terminated");
  EXPECT_EQ(ErrOf(r2), "signal: interrupt");
}

TEST_F(CmdRun, ArgvFormPassesArgumentsWithoutAShell) {
  auto r = CmdRunArgsWithTimeout({"printf", "%s|", "a b", "$(id)", ";x"}, kPlenty, 11);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a b|$(id)|;x|");

  EXPECT_EQ(ErrOf(CmdRunArgsWithTimeout({"/no/such/program"}, kPlenty, 12)),
            "fork/exec /no/such/program: no such file or directory");
  EXPECT_EQ(ErrOf(CmdRunArgsWithTimeout({}, kPlenty, 12)), "exec: no command");
  EXPECT_EQ(ErrOf(CmdRunArgsWithTimeout({"sh", "-c", "exit 4"}, kPlenty, 12)), "exit status 4");

  auto t = CmdRunArgsWithTimeout({"sleep", "30"}, 100ms, 13);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->timed_out);
  EXPECT_THAT(LogLine("[plugins][CmdRunWithTimeout] timeout, process:sleep will be killed,jobid:13\n"),
              HasSubstr("[WARN]"));
}

TEST_F(CmdRun, ZeroLimitExpiresAtOnce) {
  auto r = CmdRunWithTimeout("sleep 30", 0ms, 14);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
}

}  // namespace
}  // namespace agent
