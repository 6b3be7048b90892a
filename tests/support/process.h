// Runs a program (usually the agent binary) as a child process for end-to-end tests, with its
// standard output and standard error captured into files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace agent::testing {

class ChildProcess {
 public:
  // Starts argv[0] with the given arguments in `workdir`; output goes to <workdir>/stdout.txt and
  // <workdir>/stderr.txt (or the paths given).
  ChildProcess(const std::vector<std::string>& argv, const std::string& workdir,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Signal(int sig);
  // Exit status (0-255), 128+signal when killed, or -1 when it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit);
  // Polls the file until it contains `needle` or the child ends or `limit` passes.
  bool WaitForText(const std::string& path, const std::string& needle, std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& stdout_path() const { return out_; }
  const std::string& stderr_path() const { return err_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_, err_;
};

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir(const std::string& tag);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace agent::testing
