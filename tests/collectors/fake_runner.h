// A command runner with canned outcomes, for the collectors that run commands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/result.h"
#include "collectors/commands.h"

namespace agent::testing {

// Canned outcomes by command text (the arguments joined by blanks, or the script of a fixed
// "sh -c <script>" pipeline); a command without one fails to start. Records every command it was
// asked to run.
class FakeRunner : public collectors::CommandRunner {
 public:
  // Output `out` with exit status `status`.
  void Answer(const std::string& cmd, std::string out, int status = 0) {
    CmdResult r;
    r.out = std::move(out);
    r.exit_status = status;
    answers_.insert_or_assign(cmd, Result<CmdResult>(std::move(r)));
  }
  // A run killed for its limit after writing `partial`.
  void TimeOut(const std::string& cmd, std::string partial = "") {
    CmdResult r;
    r.out = std::move(partial);
    r.exit_status = -1;
    r.timed_out = true;
    answers_.insert_or_assign(cmd, Result<CmdResult>(std::move(r)));
  }
  // A run that fails as such (cannot start, too much output, a signal).
  void Fail(const std::string& cmd, std::string error) {
    answers_.insert_or_assign(cmd, Result<CmdResult>(Error{std::move(error)}));
  }

  Task<Result<CmdResult>> Execute(std::vector<std::string> argv,
                                  std::chrono::milliseconds limit) override {
    std::string cmd = collectors::CommandText(argv);
    calls.push_back(cmd);
    limits.push_back(limit);
    const bool script = argv.size() == 3 && argv[0] == "sh" && argv[1] == "-c";
    auto it = answers_.find(script ? argv[2] : cmd);
    if (it == answers_.end()) co_return Error{"fork/exec " + cmd + ": no canned answer"};
    co_return it->second;
  }

  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> limits;

 private:
  std::map<std::string, Result<CmdResult>> answers_;
};

}  // namespace agent::testing
