/*
 * Runs real child processes through a command runner on an event loop and compares its two entry
 * points. One table of argument lists, limits and expected texts drives the test; Outcome flattens
 * a result into a single string, so output, exit status, time-out and error are checked together.
 */
#include "collectors/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "support/loop_testing.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::AwaitOn;

std::string Outcome(const Result<CmdResult>& r) {
  if (!r.ok()) return "error:" + r.error();
  return (r->timed_out ? "timeout:" : "out:") + r->out + "/" + std::to_string(r->exit_status);
}

TEST(LoopCommandRunner, CLocaleBoundedOutputAndBothForms) {
  EventLoop loop;
  LoopCommandRunner runner(loop, 100);
  struct Case {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    std::string execute, run;  // outcomes of Execute and of Run
  };
  // Execute returns a non-zero exit or a time-out as a result that keeps the partial output, while
  // Run turns both into errors. The head case writes 101 bytes, one more than the runner's limit
  // of 100.
  const Case cases[] = {
      {{"sh", "-c", "echo $LC_ALL"}, 10s, "out:C\n/0", "out:C\n/0"},
      {{"sh", "-c", "echo partial; exit 4"}, 10s, "out:partial\n/4", "error:exit status 4"},
      {{"sh", "-c", "echo partial; sleep 30"},
       200ms,
       "timeout:partial\n/-1",
       "error:timeout, killed"},
      {{"head", "-c", "101", "/dev/zero"},
       10s,
       "error:output exceeds 100 bytes",
       "error:output exceeds 100 bytes"},
      {{"/no/such/program"},
       10s,
       "error:fork/exec /no/such/program: no such file or directory",
       "error:fork/exec /no/such/program: no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(AwaitOn(loop, runner.Execute(c.argv, c.limit))), c.execute)
        << CommandText(c.argv);
    EXPECT_EQ(Outcome(AwaitOn(loop, runner.Run(c.argv, c.limit))), c.run) << CommandText(c.argv);
  }
}

}  // namespace
}  // namespace agent::collectors
