#include "base/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

#include "base/file.h"
#include "log/log.h"

extern char** environ;

namespace agent {

namespace {

using Steady = std::chrono::steady_clock;

// How long the outputs may stay open after the group was killed (a process that left the group
// may still hold them); what arrives within it is kept.
constexpr std::chrono::milliseconds kDrainAfterKill{250};
// How long to wait for the killed shell to be reapable before handing it to a background reaper.
constexpr std::chrono::milliseconds kReapAfterKill{2000};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor to a number above 2 (close-on-exec), so that the child's dup2 onto its
// standard descriptors cannot overwrite one pipe end with another.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

Status MakePipe(Fd& rd, Fd& wr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error{"pipe: " + ErrnoText(errno)};
  int r = AboveStdio(p[0]);
  int rerr = errno;
  int w = AboveStdio(p[1]);
  int werr = errno;
  if (r < 0 || w < 0) {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return Error{"pipe: " + ErrnoText(r < 0 ? rerr : werr)};
  }
  rd.Reset(r);
  wr.Reset(w);
  return Status::Ok();
}

std::string SignalText(int sig) {
  char buf[64];
  const char* name = ::sigdescr_np(sig);  // thread-safe, unlike strsignal
  std::string text = name != nullptr ? name : "";
  if (text.empty()) {
    ::snprintf(buf, sizeof buf, "signal %d", sig);
    text = buf;
  }
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Error text for a wait status that is not a clean exit; empty for exit status 0.
std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has ended; it stays waitable (a zombie) until Reap.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// Reaps the child; returns its wait status, or -1 with errno set.
int Reap(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// One spawned process with its output pipes.
class Run {
 public:
  Run(std::string name, int job_id) : name_(std::move(name)), job_id_(job_id) {}

  Status Start(const char* file, const std::vector<std::string>& argv, bool search_path) {
    Fd out_wr, err_wr;
    if (Status s = MakePipe(out_rd_, out_wr); !s.ok()) return s;
    if (Status s = MakePipe(err_rd_, err_wr); !s.ok()) return s;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_wr.get(), 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    int rc = search_path ? ::posix_spawnp(&pid_, file, &fa, &attr, args.data(), environ)
                         : ::posix_spawn(&pid_, file, &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      return Error{std::string("fork/exec ") + file + ": " + ErrnoText(rc)};
    }
    // The write ends belong to the child now (out_wr/err_wr close here).
    pidfd_.Reset(PidfdOpen(pid_));
    return Status::Ok();
  }

  Result<CmdResult> Wait(std::chrono::milliseconds limit) {
    auto deadline = Steady::now() + limit;
    Pump(deadline);
    if (out_rd_.open() || err_rd_.open() || !exited_) return Expire();
    int status = 0;
    if (Reap(pid_, &status) != 0) return Error{"wait: " + ErrnoText(errno)};
    result_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::string text = StatusText(status); !text.empty()) return Error{text};
    return std::move(result_);
  }

 private:
  // Reads both outputs and watches the child until both outputs are closed and the child has
  // ended, or until `deadline`.
  void Pump(Steady::time_point deadline, bool watch_child = true) {
    char buf[64 * 1024];
    while (out_rd_.open() || err_rd_.open() || (watch_child && !exited_)) {
      auto now = Steady::now();
      if (now >= deadline) return;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_rd_.open()) fds[out_i = n++] = {out_rd_.get(), POLLIN, 0};
      if (err_rd_.open()) fds[err_i = n++] = {err_rd_.get(), POLLIN, 0};
      bool check_child = watch_child && !exited_;
      if (check_child && pidfd_.open()) fds[pid_i = n++] = {pidfd_.get(), POLLIN, 0};
      int timeout = static_cast<int>(std::min<long long>(left, 60000));
      // Without a process descriptor the child's end is checked every 10 ms.
      if (check_child && !pidfd_.open()) timeout = std::min(timeout, 10);
      int r = n > 0 ? ::poll(fds, static_cast<nfds_t>(n), timeout) : ::poll(nullptr, 0, timeout);
      if (r < 0 && errno != EINTR) {
        ERRORF("[plugins][CmdRunWithTimeout] poll for process:%s failed, error:%s,jobid:%d",
               name_, ErrnoText(errno), job_id_);
        return;
      }
      if (r > 0) {
        if (out_i >= 0 && fds[out_i].revents != 0) ReadSome(out_rd_, result_.out, buf, sizeof buf);
        if (err_i >= 0 && fds[err_i].revents != 0) ReadSome(err_rd_, result_.err, buf, sizeof buf);
        if (pid_i >= 0 && fds[pid_i].revents != 0) exited_ = true;
      }
      if (check_child && !pidfd_.open() && HasExited(pid_)) exited_ = true;
    }
  }

  static void ReadSome(Fd& fd, std::string& into, char* buf, size_t size) {
    ssize_t r = ::read(fd.get(), buf, size);
    if (r > 0) {
      into.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Close();  // end of output (or a broken pipe: nothing more will come)
    }
  }

  Result<CmdResult> Expire() {
    WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", name_,
          job_id_);
    // The shell has not been reaped yet, so its pid still names this process group.
    std::string kill_err;
    if (::kill(-pid_, SIGKILL) != 0) {
      kill_err = ErrnoText(errno);
      ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d", name_,
             kill_err, job_id_);
    }
    // Keep what the group wrote before it died.
    Pump(Steady::now() + kDrainAfterKill, /*watch_child=*/false);
    out_rd_.Close();
    err_rd_.Close();
    ReapAfterKill();
    if (!kill_err.empty()) return Error{kill_err};
    result_.exit_status = -1;
    result_.timed_out = true;
    return std::move(result_);
  }

  void ReapAfterKill() {
    auto deadline = Steady::now() + kReapAfterKill;
    while (!exited_ && Steady::now() < deadline) {
      if (pidfd_.open()) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) exited_ = true;
      } else if (HasExited(pid_)) {
        exited_ = true;
      } else {
        ::poll(nullptr, 0, 10);
      }
    }
    int status = 0;
    if (exited_) {
      if (Reap(pid_, &status) != 0 && errno != ECHILD) {
        ERRORF("[plugins][CmdRunWithTimeout] wait process:%s failed, error:%s,jobid:%d", name_,
               ErrnoText(errno), job_id_);
      }
      return;
    }
    // Still not dead (stuck in the kernel): let a background task reap it when it ends.
    ERRORF("[plugins][CmdRunWithTimeout] process:%s still running after kill, reaping it in the "
           "background,jobid:%d",
           name_, job_id_);
    pid_t pid = pid_;
    std::thread([pid] {
      int st = 0;
      Reap(pid, &st);
    }).detach();
  }

  std::string name_;
  int job_id_;
  pid_t pid_ = -1;
  Fd out_rd_, err_rd_, pidfd_;
  bool exited_ = false;
  CmdResult result_;
};

Result<CmdResult> RunProgram(const char* file, const std::vector<std::string>& argv,
                             bool search_path, const std::string& name,
                             std::chrono::milliseconds limit, int job_id) {
  Run run(name, job_id);
  if (Status s = run.Start(file, argv, search_path); !s.ok()) return Error{s.error()};
  return run.Wait(limit);
}

}  // namespace

Result<CmdResult> CmdRunWithTimeout(const std::string& shell_cmd, std::chrono::milliseconds limit,
                                    int job_id) {
  return RunProgram("/bin/sh", {"sh", "-c", shell_cmd}, false, shell_cmd, limit, job_id);
}

Result<CmdResult> CmdRunArgsWithTimeout(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit, int job_id) {
  if (argv.empty() || argv[0].empty()) return Error{"exec: no command"};
  bool search = argv[0].find('/') == std::string::npos;
  return RunProgram(argv[0].c_str(), argv, search, argv[0], limit, job_id);
}

}  // namespace agent
