/*
 * Runs external commands as coroutines at two levels of strictness: Execute reports how a run
 * ended, and Run turns a time-out or non-zero exit into an error.
 */
#include "collectors/commands.h"

#include <utility>

namespace agent::collectors {

Task<Result<CmdResult>> CommandRunner::Run(std::vector<std::string> argv,
                                           std::chrono::milliseconds limit) {
  Result<CmdResult> r = co_await Execute(std::move(argv), limit);
  if (!r.ok()) co_return r;
  // Tested before the exit status, so a killed run is reported as a time-out whatever status it
  // carries.
  if (r->timed_out) co_return Error{"timeout, killed"};
  if (r->exit_status != 0) co_return Error{"exit status " + std::to_string(r->exit_status)};
  co_return r;
}

std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

Task<Result<CmdResult>> LoopCommandRunner::Execute(std::vector<std::string> argv,
                                                   std::chrono::milliseconds limit) {
  CommandSpec command;
  command.argv = std::move(argv);
  command.limit = limit;
  command.env = {"LC_ALL=C"};
  command.max_output = max_output_;
  // Lets a non-zero exit come back as a result, which Run then judges itself.
  command.any_exit_status = true;
  Result<CmdResult> r = co_await RunCommand(loop_, std::move(command));
  co_return r;
}

}  // namespace agent::collectors
