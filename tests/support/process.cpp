/*
 * Forks a program with its output sent to files, then follows it by polling waitpid and rereading
 * those files. Waiting for the exit and waiting for text can both be the call that reaps the
 * child; they store the outcome in the same fields. Once it is reaped, later waits return the
 * stored status and no signal is sent, since the kernel may have given the pid to another process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace agent::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workdir,
                           const std::vector<std::string>& extra_env)
    : out_(workdir + "/stdout.txt"), err_(workdir + "/stderr.txt") {
  pid_ = fork();
  if (pid_ == 0) {
    // 127 is what Wait reports when setup or execv fails, as started() is already true by then.
    // _exit skips the exit handlers and stream buffers copied from the test runner.
    if (chdir(workdir.c_str()) != 0) _exit(127);
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The test runner may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The agent under test never changes its priority or joins control groups unless a test
    // asks for it (AGENT_SELF_LIMITS in extra_env).
    setenv("AGENT_SELF_LIMITS", "off", 1);
    // Comes after the default above, so an entry can override it. putenv keeps the pointer, which
    // stays valid because extra_env lives until execv.
    for (const auto& kv : extra_env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path, taken relative to workdir if it is
    // not absolute.
    execv(a[0], a.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie.
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::WaitForText(const std::string& path, const std::string& needle,
                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadAll(path).find(needle) != std::string::npos) return true;
    if (!reaped_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // The child may have written the text between the read above and its exit, so the file is
        // read once more.
        return ReadAll(path).find(needle) != std::string::npos;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string ChildProcess::Stdout() const { return ReadAll(out_); }
std::string ChildProcess::Stderr() const { return ReadAll(err_); }

std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = "/tmp/agent-test-" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place and needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// A file that cannot be opened reads as empty, which lets WaitForText poll a path before it
// exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace agent::testing
