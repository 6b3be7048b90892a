// The seam through which collectors run external commands (ss, top, ps, pgrep): the real runner
// starts them on the event loop under a time limit; tests give canned outputs.
//
// Commands are programs with arguments, never a shell built from outside text (a fixed pipeline
// runs as {"sh", "-c", "<constant text>"}). They run with LC_ALL=C, so numbers and headers are
// the same on every host, and their output is bounded (kMaxCommandOutput).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"

namespace agent::collectors {

// Most bytes a command may write (standard output and error together); more is an error.
inline constexpr size_t kMaxCommandOutput = 16u << 20;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs argv[0] (looked up in PATH) with the given arguments under `limit`. An error when the
  // program cannot be started, dies of a signal or writes too much. Otherwise the result, with
  // any exit status in `exit_status`; a run that hit its limit has `timed_out` set (its group
  // killed) and carries the output written before the kill.
  virtual Task<Result<CmdResult>> Execute(std::vector<std::string> argv,
                                          std::chrono::milliseconds limit) = 0;

  // Execute, with a time-out ("timeout, killed") and a non-zero exit ("exit status N") turned
  // into errors as well: the form for callers that only use a complete, successful output.
  Task<Result<CmdResult>> Run(std::vector<std::string> argv, std::chrono::milliseconds limit);
};

// The command text of argv for log lines: the arguments joined by blanks.
std::string CommandText(const std::vector<std::string>& argv);

// The real runner: base/cmd on `loop`, with LC_ALL=C and the output bound. Loop thread only.
class LoopCommandRunner : public CommandRunner {
 public:
  explicit LoopCommandRunner(EventLoop& loop, size_t max_output = kMaxCommandOutput)
      : loop_(loop), max_output_(max_output) {}
  Task<Result<CmdResult>> Execute(std::vector<std::string> argv,
                                  std::chrono::milliseconds limit) override;

 private:
  EventLoop& loop_;
  size_t max_output_;
};

}  // namespace agent::collectors
