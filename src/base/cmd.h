// Running external commands under a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent {

struct CmdResult {
  std::string out;        // everything written to standard output (up to the kill on expiry)
  std::string err;        // everything written to standard error (likewise)
  int exit_status = 0;    // 0 after a successful run; -1 when the run was killed for the limit
  bool timed_out = false; // the limit expired and the process group was killed
};

// Runs "sh -c <shell_cmd>" in a process group of its own (process group id = the shell's pid),
// with standard input from /dev/null, default signal dispositions and an empty signal mask,
// capturing standard output and standard error in full. The run ends when the shell has exited
// and both outputs are closed, or when `limit` expires, whichever comes first.
//
// On expiry: logs "[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
// sends SIGKILL to the whole process group and returns the output gathered so far with
// timed_out set; when the kill fails it logs that and returns the kill's error instead.
// Otherwise: success when the shell exits with status 0; an error "exit status N" for another
// status and "signal: <name>" (e.g. "signal: killed") for death by a signal; a command that does
// not exist is the shell's "exit status 127". An error is also returned when the process cannot
// be started. The shell is always reaped: no zombie is left behind, also after a kill.
//
// `shell_cmd` is interpreted by the shell: never build it from outside input without validating
// that input first (or use CmdRunArgsWithTimeout). `job_id` appears only in log lines.
// Thread-safe; the caller's thread blocks for the run.
Result<CmdResult> CmdRunWithTimeout(const std::string& shell_cmd, std::chrono::milliseconds limit,
                                    int job_id);

// The same for a program started directly, without a shell: argv[0] is looked up in PATH when it
// contains no '/', and the remaining elements are passed as they are. Errors to start read like
// "fork/exec <argv[0]>: no such file or directory".
Result<CmdResult> CmdRunArgsWithTimeout(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit, int job_id);

}  // namespace agent
