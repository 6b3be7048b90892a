// Running external commands under a time limit, on the event loop: the program is started with
// posix_spawn in a process group of its own, its outputs are read by the loop, its end is seen
// through the loop (a pidfd) and its time limit is a loop timer that kills the whole group.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"

namespace agent {

struct CmdResult {
  std::string out;         // everything written to standard output (up to the kill on expiry)
  std::string err;         // everything written to standard error (likewise)
  int exit_status = 0;     // 0 after a successful run; -1 when the run was killed for the limit
  bool timed_out = false;  // the limit expired and the process group was killed
  bool out_truncated = false;  // standard output went past CommandSpec::max_out
  bool err_truncated = false;  // standard error went past CommandSpec::max_err
};

struct CommandSpec {
  // argv[0] is the program (looked up in PATH when it contains no '/'); the rest is passed as is.
  std::vector<std::string> argv;
  // The file to run when it is not argv[0] (the shell form runs /bin/sh with argv[0] "sh").
  std::string program;
  std::chrono::milliseconds limit{0};  // 0 or less: expires at once
  // "NAME=value" entries set in the program's environment over the agent's own (LC_ALL=C).
  std::vector<std::string> env;
  // Most bytes of standard output and standard error together; more kills the group and is the
  // error "output exceeds N bytes". 0: no bound.
  size_t max_output = 0;
  // Report a non-zero exit status as a result (exit_status set) rather than as an error.
  bool any_exit_status = false;
  // Bytes of each output kept (0: all); the rest is read and dropped, and the result says so.
  size_t max_out = 0;
  size_t max_err = 0;
};

// Starts the command; `done` runs once on the loop with the outcome:
//   - the limit expired: SIGKILL to the whole group, what was written within a short drain
//     afterwards, `timed_out` set (when the kill itself fails: that error);
//   - the outputs exceed `max_output`: SIGKILL to the whole group, the error at once;
//   - otherwise, once the program has exited and both outputs are closed: success for exit status
//     0 (any exit status with `any_exit_status`), else an error "exit status N" or
//     "signal: <name>" (e.g. "signal: killed");
//   - the program cannot be started: "fork/exec <argv[0]>: <reason>".
// Standard input is /dev/null; signal dispositions and mask are the defaults. The program is
// always reaped, also after a kill (later, by the loop, if it is slow to die). Loop thread only.
void StartCommand(EventLoop& loop, CommandSpec command,
                  std::function<void(Result<CmdResult>)> done);
// The same as an awaitable.
Task<Result<CmdResult>> RunCommand(EventLoop& loop, CommandSpec command);

// The shell form of a command: "sh -c <shell_cmd>". `shell_cmd` is interpreted by the shell:
// never build it from outside input without validating that input first (or pass arguments).
CommandSpec ShellCommand(const std::string& shell_cmd, std::chrono::milliseconds limit);

// Blocking forms for callers without a loop (the command runs on a private loop of the calling
// thread): "sh -c <shell_cmd>", and a program started directly.
Result<CmdResult> CmdRunWithTimeout(const std::string& shell_cmd, std::chrono::milliseconds limit);
Result<CmdResult> CmdRunArgsWithTimeout(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit);

}  // namespace agent
