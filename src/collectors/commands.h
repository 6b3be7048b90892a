// The seam through which collectors run external commands (ss, top, ps, pgrep, du): the real
// runner starts them on the event loop under a time limit; tests give canned outputs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/result.h"
#include "base/task.h"

namespace agent::collectors {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up in PATH) with the given arguments, never through a shell, under
  // `limit`. A run that times out, fails to start or exits non-zero is an error; `out` and `err`
  // of a timed-out run are still reported through the error's partial output where the caller
  // asks for it (see the implementation).
  virtual Task<Result<CmdResult>> Run(std::vector<std::string> argv,
                                      std::chrono::milliseconds limit) = 0;
};

}  // namespace agent::collectors
