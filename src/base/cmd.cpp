#include "base/cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "base/file.h"
#include "base/text.h"

extern char** environ;

namespace agent {

namespace {

// How long the outputs may stay open after the group was killed (a process that left the group
// may still hold them); what arrives within it is kept.
constexpr std::chrono::milliseconds kDrainAfterKill{250};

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

Status MakePipe(UniqueFd& rd, UniqueFd& wr) {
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
  ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
  rd.Reset(r);
  wr.Reset(w);
  return Status::Ok();
}

// The agent's environment with `overrides` ("NAME=value") replacing or adding entries.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& o : overrides) out.push_back(o);
  return out;
}

std::string SignalText(int sig) {
  const char* name = ::sigdescr_np(sig);  // thread-safe, unlike strsignal
  std::string text = name != nullptr ? name : "";
  if (text.empty()) text = "signal " + std::to_string(sig);
  text[0] = AsciiLower(text[0]);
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

// One command in flight; it owns itself until it has reported (and its child is reaped).
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(EventLoop& loop, std::function<void(Result<CmdResult>)> done, std::function<void()> on_reaped)
      : loop_(loop), done_(std::move(done)), on_reaped_(std::move(on_reaped)) {}

  Status Start(const CommandSpec& command) {
    const std::string& file = command.program.empty() ? command.argv[0] : command.program;
    const bool search_path = file.find('/') == std::string::npos;
    UniqueFd out_wr, err_wr;
    if (Status s = MakePipe(out_rd_, out_wr); !s.ok()) return s;
    if (Status s = MakePipe(err_rd_, err_wr); !s.ok()) return s;
    max_out_ = command.max_out;
    max_err_ = command.max_err;

    std::vector<char*> args;
    args.reserve(command.argv.size() + 1);
    for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    max_output_ = command.max_output;
    any_exit_status_ = command.any_exit_status;
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (!command.env.empty()) {
      env_entries = MergedEnvironment(command.env);
      for (auto& e : env_entries) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    char** env = command.env.empty() ? environ : envp.data();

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
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = search_path ? ::posix_spawnp(&pid_, file.c_str(), &fa, &attr, args.data(), env)
                         : ::posix_spawn(&pid_, file.c_str(), &fa, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      return Error{"fork/exec " + file + ": " + ErrnoText(rc)};
    }
    // The write ends belong to the child now (out_wr/err_wr close here).
    auto self = shared_from_this();
    // An output the loop cannot watch is given up at once (the run then ends with the program).
    if (!loop_.Watch(out_rd_.get(), EPOLLIN, [self](uint32_t) { self->Read(self->out_rd_, true); })
             .ok())
      out_rd_.Reset();
    if (!loop_.Watch(err_rd_.get(), EPOLLIN, [self](uint32_t) { self->Read(self->err_rd_, false); })
             .ok())
      err_rd_.Reset();
    if (Status w = loop_.WatchChild(pid_, [self](int status) { self->Exited(status); }); !w.ok()) {
      // Without a watch nothing would reap it: end it now and reap it here.
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      CloseOutput(out_rd_);
      CloseOutput(err_rd_);
      return Error{"watch " + file + ": " + w.error()};
    }
    limit_timer_ = loop_.After(command.limit, [self] { self->Expire(); });
    return Status::Ok();
  }

 private:
  void Read(UniqueFd& fd, bool out) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        Keep(out, buf, static_cast<size_t>(r));
        if (max_output_ > 0 && result_.out.size() + result_.err.size() > max_output_) {
          Overflow();
          return;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      // End of output (or a broken pipe: nothing more will come).
      CloseOutput(fd);
      MaybeFinish();
      return;
    }
  }

  // Appends what fits under the output's bound; the rest is dropped and marked.
  void Keep(bool out, const char* data, size_t n) {
    std::string& into = out ? result_.out : result_.err;
    const size_t max = out ? max_out_ : max_err_;
    size_t take = n;
    if (max > 0 && into.size() + n > max) {
      take = max > into.size() ? max - into.size() : 0;
      (out ? result_.out_truncated : result_.err_truncated) = true;
    }
    into.append(data, take);
  }

  void CloseOutput(UniqueFd& fd) {
    if (!fd.valid()) return;
    loop_.Unwatch(fd.get());
    fd.Reset();
  }

  // Too much output: the group is killed and the run fails at once (the child is still reaped by
  // its watch).
  void Overflow() {
    CloseOutput(out_rd_);
    CloseOutput(err_rd_);
    if (limit_timer_) loop_.Cancel(limit_timer_);
    limit_timer_ = 0;
    if (!exited_) ::kill(-pid_, SIGKILL);
    result_ = CmdResult{};
    Report(Error{"output exceeds " + std::to_string(max_output_) + " bytes"});
  }

  void Exited(int status) {
    exited_ = true;
    status_ = status;
    MaybeFinish();
    if (on_reaped_) on_reaped_();
  }

  void MaybeFinish() {
    if (reported_ || killed_) return;
    if (out_rd_.valid() || err_rd_.valid() || !exited_) return;
    if (limit_timer_) loop_.Cancel(limit_timer_);
    result_.exit_status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    std::string text = StatusText(status_);
    if (!text.empty() && !(any_exit_status_ && WIFEXITED(status_)))
      Report(Error{text});
    else
      Report(std::move(result_));
  }

  void Expire() {
    limit_timer_ = 0;
    if (reported_ || killed_) return;
    killed_ = true;
    // The child is not reaped yet (its watch reaps it), so its pid still names the group.
    if (::kill(-pid_, SIGKILL) != 0) kill_error_ = ErrnoText(errno);
    // Keep what the group writes before it dies, for a moment.
    auto self = shared_from_this();
    loop_.After(kDrainAfterKill, [self] { self->AfterDrain(); });
  }

  void AfterDrain() {
    CloseOutput(out_rd_);
    CloseOutput(err_rd_);
    if (!kill_error_.empty()) {
      Report(Error{kill_error_});
      return;
    }
    result_.exit_status = -1;
    result_.timed_out = true;
    Report(std::move(result_));
  }

  void Report(Result<CmdResult> r) {
    if (reported_) return;
    reported_ = true;
    auto done = std::move(done_);
    done(std::move(r));
  }

  EventLoop& loop_;
  std::function<void(Result<CmdResult>)> done_;
  std::function<void()> on_reaped_;
  pid_t pid_ = -1;
  UniqueFd out_rd_, err_rd_;
  EventLoop::TimerId limit_timer_ = 0;
  bool exited_ = false;
  bool killed_ = false;
  bool reported_ = false;
  int status_ = 0;
  std::string kill_error_;
  size_t max_output_ = 0;
  bool any_exit_status_ = false;
  size_t max_out_ = 0;
  size_t max_err_ = 0;
  CmdResult result_;
};

// Starts the command; `on_reaped` (may be empty) runs once its child has been reaped. False when
// nothing was started (`done` still runs).
bool Start(EventLoop& loop, CommandSpec command, std::function<void(Result<CmdResult>)> done,
           std::function<void()> on_reaped) {
  if (command.argv.empty() || command.argv[0].empty()) {
    loop.After(std::chrono::nanoseconds(0),
               [done = std::move(done)] { done(Error{"exec: no command"}); });
    return false;
  }
  auto run = std::make_shared<Run>(loop, done, std::move(on_reaped));
  if (Status s = run->Start(command); !s.ok()) {
    loop.After(std::chrono::nanoseconds(0),
               [done = std::move(done), s] { done(Error{s.error()}); });
    return false;
  }
  return true;
}

}  // namespace

void StartCommand(EventLoop& loop, CommandSpec command,
                  std::function<void(Result<CmdResult>)> done) {
  Start(loop, std::move(command), std::move(done), nullptr);
}

Task<Result<CmdResult>> RunCommand(EventLoop& loop, CommandSpec command) {
  // The awaiter is a named object: see the note on lambdas in base/task.h.
  auto started = AwaitCallback<Result<CmdResult>>(
      [&loop, &command](std::function<void(Result<CmdResult>)> done) {
        StartCommand(loop, std::move(command), std::move(done));
      });
  Result<CmdResult> r = co_await started;
  co_return r;
}

CommandSpec ShellCommand(const std::string& shell_cmd, std::chrono::milliseconds limit) {
  CommandSpec command;
  command.argv = {"sh", "-c", shell_cmd};
  command.program = "/bin/sh";
  command.limit = limit;
  return command;
}

namespace {

Result<CmdResult> RunBlocking(CommandSpec command) {
  EventLoop loop;
  std::optional<Result<CmdResult>> out;
  bool reaped = false;
  const bool started = Start(
      loop, std::move(command), [&](Result<CmdResult> r) { out.emplace(std::move(r)); },
      [&] { reaped = true; });
  while (!out || (started && !reaped)) loop.RunOnce(std::chrono::milliseconds(1000));
  return std::move(*out);
}

}  // namespace

Result<CmdResult> CmdRunWithTimeout(const std::string& shell_cmd, std::chrono::milliseconds limit) {
  return RunBlocking(ShellCommand(shell_cmd, limit));
}

Result<CmdResult> CmdRunArgsWithTimeout(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) {
  CommandSpec command;
  command.argv = argv;
  command.limit = limit;
  return RunBlocking(std::move(command));
}

}  // namespace agent
