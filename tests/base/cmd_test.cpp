#include "base/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/file.h"
#include "base/task.h"
#include "support/temp_dir.h"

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

class CmdRun : public ::testing::Test {};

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
    auto r = CmdRunWithTimeout(c.cmd, kPlenty);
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
      kPlenty);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 800000u);
  EXPECT_EQ(r->err.size(), 1200000u);
  EXPECT_FALSE(r->timed_out);
}

TEST_F(CmdRun, BoundedOutputsKeepTheirHeadAndDrainTheRest) {
  CommandSpec cmd = ShellCommand(
      "head -c 300000 /dev/zero | tr '\\0' o; head -c 5000 /dev/zero | tr '\\0' e >&2; echo end",
      kPlenty);
  cmd.max_out = 100000;
  cmd.max_err = 5000;
  EventLoop loop;
  std::optional<Result<CmdResult>> got;
  StartCommand(loop, cmd, [&](Result<CmdResult> r) { got.emplace(std::move(r)); });
  ASSERT_TRUE(loop.RunUntil([&] { return got.has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(got->ok()) << got->error();
  const CmdResult& r = **got;
  EXPECT_EQ(r.out, std::string(100000, 'o'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, std::string(5000, 'e'));
  EXPECT_FALSE(r.err_truncated);  // exactly at the bound
  EXPECT_EQ(r.exit_status, 0);    // the writer was never blocked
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
    EXPECT_EQ(ErrOf(CmdRunWithTimeout(c.cmd, kPlenty)), c.error) << c.cmd;
  }
}

TEST_F(CmdRun, ExpiryKeepsOutputSoFar) {
  auto start = std::chrono::steady_clock::now();
  auto r = CmdRunWithTimeout("echo partial; echo half >&2; sleep 30", kLimit);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_status, -1);
  EXPECT_EQ(r->out, "partial\n");
  EXPECT_EQ(r->err, "half\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
}

TEST_F(CmdRun, ExpiryKillsTheWholeGroupAndReapsTheShell) {
  SubreaperScope reaper;
  ASSERT_TRUE(reaper.ok());
  auto r = CmdRunWithTimeout("echo $$; sleep 30 & echo $!; sleep 30", kLimit);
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
  auto r = CmdRunWithTimeout("echo started; sleep 30 &", kLimit);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");

  // With its outputs redirected a background child does not hold the run.
  auto quick = CmdRunWithTimeout("sleep 0.2 >/dev/null 2>&1 & echo ok", kPlenty);
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "ok\n");
}

TEST_F(CmdRun, ShellThatClosedItsOutputsIsStillTimed) {
  auto r = CmdRunWithTimeout("exec >/dev/null 2>&1; sleep 30", kLimit);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
}

TEST_F(CmdRun, NoDescriptorLeaksAndNoZombies) {
  // Warm-up run so lazily opened descriptors (the log file) are counted in the baseline.
  ASSERT_TRUE(CmdRunWithTimeout("true", kPlenty).ok());
  size_t before = OpenFdCount();
  for (int i = 0; i < 3; ++i) {
    (void)CmdRunWithTimeout("echo x", kPlenty);
    (void)CmdRunWithTimeout("exit 3", kPlenty);
    (void)CmdRunWithTimeout("sleep 30", 50ms);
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
        auto r = CmdRunWithTimeout("echo " + want, kPlenty);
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
  auto r = CmdRunWithTimeout("kill -TERM $$; sleep 5", kPlenty);
  auto r2 = CmdRunWithTimeout("kill -INT $$; sleep 5", kPlenty);
  ::signal(SIGINT, prev);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(ErrOf(r), "signal: terminated");
  EXPECT_EQ(ErrOf(r2), "signal: interrupt");
}

TEST_F(CmdRun, ArgvFormPassesArgumentsWithoutAShell) {
  auto r = CmdRunArgsWithTimeout({"printf", "%s|", "a b", "$(id)", ";x"}, kPlenty);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a b|$(id)|;x|");

  EXPECT_EQ(ErrOf(CmdRunArgsWithTimeout({"/no/such/program"}, kPlenty)),
            "fork/exec /no/such/program: no such file or directory");
  EXPECT_EQ(ErrOf(CmdRunArgsWithTimeout({}, kPlenty)), "exec: no command");
  EXPECT_EQ(ErrOf(CmdRunArgsWithTimeout({"sh", "-c", "exit 4"}, kPlenty)), "exit status 4");

  auto t = CmdRunArgsWithTimeout({"sleep", "30"}, 100ms);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->timed_out);
}

TEST_F(CmdRun, ZeroLimitExpiresAtOnce) {
  auto r = CmdRunWithTimeout("sleep 30", 0ms);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
}

Task<void> RunAndRecord(EventLoop& loop, std::string cmd, std::chrono::milliseconds limit,
                        std::vector<std::string>& outs) {
  Result<CmdResult> r = co_await RunCommand(loop, ShellCommand(cmd, limit));
  outs.push_back(r.ok() ? (r->timed_out ? "timeout:" + r->out : r->out) : "error:" + r.error());
}

TEST_F(CmdRun, CommandsRunSideBySideOnOneLoop) {
  // A slow command that is killed for its limit does not hold up the quick ones: the loop reads
  // every command's outputs and watches every end at once.
  EventLoop loop;
  Scope scope(loop);
  std::vector<std::string> outs;
  const auto start = std::chrono::steady_clock::now();
  scope.Spawn(RunAndRecord(loop, "echo slow; sleep 30", kLimit, outs));
  scope.Spawn(RunAndRecord(loop, "echo one", kPlenty, outs));
  scope.Spawn(RunAndRecord(loop, "sleep 0.05; echo two", kPlenty, outs));
  scope.Spawn(RunAndRecord(loop, "exit 7", kPlenty, outs));
  ASSERT_TRUE(loop.RunUntil([&] { return scope.Active() == 0; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs.back(), "timeout:slow\n") << "the killed one ends last";
  EXPECT_THAT(outs, ::testing::UnorderedElementsAre("one\n", "two\n", "error:exit status 7",
                                                    "timeout:slow\n"));
  // Every child was reaped by the loop.
  loop.RunFor(300ms);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A command run on a loop of its own, waiting for the child to be reaped as well.
Result<CmdResult> RunCommandSpec(CommandSpec command) {
  EventLoop loop;
  std::optional<Result<CmdResult>> out;
  StartCommand(loop, std::move(command), [&](Result<CmdResult> r) { out.emplace(std::move(r)); });
  loop.RunUntil([&] { return out.has_value(); }, 20s);
  loop.RunFor(50ms);
  if (!out) return Error{"no outcome"};
  return std::move(*out);
}

TEST_F(CmdRun, EnvironmentOutputBoundAndExitStatusOptions) {
  struct Case {
    std::string cmd;
    std::vector<std::string> env;
    size_t max_output;
    bool any_exit_status;
    std::string want;  // "out:<stdout>/<status>" or "error:<text>"
  };
  const Case cases[] = {
      // Overrides replace the agent's own value; the rest of the environment stays.
      {"echo $LC_ALL-$AGENT_T1-${PATH:+path}",
       {"LC_ALL=C", "AGENT_T1=x=y"},
       0,
       false,
       "out:C-x=y-path\n/0"},
      // Exactly at the bound is fine; one byte more is an error, whichever stream carries it.
      {"head -c 1000 /dev/zero | tr '\\0' a", {}, 1000, false, "out:1000/0"},
      {"head -c 1001 /dev/zero", {}, 1000, false, "error:output exceeds 1000 bytes"},
      {"head -c 600 /dev/zero; head -c 600 /dev/zero >&2",
       {},
       1000,
       false,
       "error:output exceeds 1000 bytes"},
      // A program that keeps writing is stopped by the bound, long before its time limit.
      {"yes", {}, 1 << 20, false, "error:output exceeds 1048576 bytes"},
      {"echo some; exit 1", {}, 0, true, "out:some\n/1"},
      {"echo some; exit 1", {}, 0, false, "error:exit status 1"},
      {"kill -KILL $$", {}, 0, true, "error:signal: killed"},
  };
  for (const auto& c : cases) {
    CommandSpec command = ShellCommand(c.cmd, kPlenty);
    command.env = c.env;
    command.max_output = c.max_output;
    command.any_exit_status = c.any_exit_status;
    auto r = RunCommandSpec(command);
    std::string got;
    if (!r.ok()) {
      got = "error:" + r.error();
    } else {
      std::string out = r->out.size() == 1000 ? std::to_string(r->out.size()) : r->out;
      got = "out:" + out + "/" + std::to_string(r->exit_status);
    }
    EXPECT_EQ(got, c.want) << c.cmd;
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every child reaped";
}

}  // namespace
}  // namespace agent
