/*
 * Writes log lines to a file named after the day and a running index, through a queue and a
 * background thread. RotateLogger stamps a message and decides under its own lock which file is
 * due; the Logger of that file queues the line, and its thread writes whole batches. Changing
 * files installs a new Logger and retires the old one, whose thread first writes what it holds and
 * then closes its descriptor. RotateLogger's lock is taken before a Logger's lock, and the writer
 * thread takes only the latter, so it can drain the queue while a caller waits for room.
 */
#include "log/rotate_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "log/log.h"

namespace agent::log {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Whole seconds and microseconds of a time point (floored, also before 1970).
void Split(TimePoint t, int64_t& sec, int64_t& usec) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  sec = us / 1000000;
  usec = us % 1000000;
  // Division rounds toward zero, so one microsecond before 1970 gives 0 and -1 here; the
  // correction makes that second -1 and microsecond 999999.
  if (usec < 0) usec += 1000000, --sec;
}

std::tm LocalTm(int64_t sec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::tm LocalTm(TimePoint t) {
  int64_t sec, usec;
  Split(t, sec, usec);
  return LocalTm(sec);
}

void AppendSecondHeader(std::string& out, int64_t sec) {
  std::tm tm = LocalTm(sec);
  fmt::format_to(std::back_inserter(out), "[{}-{:02}-{:02} {:02}:{:02}:{:02}.", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void AppendTail(std::string& out, int64_t usec, int level, std::string_view msg) {
  fmt::format_int us(usec);
  out.append(us.data(), us.size());
  out += "] ";
  out += LevelTag(level);
  out += msg;
  if (!msg.empty() && msg.back() != '\n') out += '\n';
}

bool WriteAll(int fd, const char* p, size_t n) {
  // write may take only part of the data or be interrupted by a signal, so the loop goes on from
  // the first unwritten byte.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Builds the same text as RotateLogger::Write but without the cached header: "hi" at kInfo becomes
// "[2024-01-15 10:00:00.123456] [INFO]hi" and a newline.
std::string FormatLogLine(TimePoint t, int level, std::string_view msg) {
  int64_t sec, usec;
  Split(t, sec, usec);
  std::string out;
  out.reserve(40 + msg.size());
  AppendSecondHeader(out, sec);
  AppendTail(out, usec, level, msg);
  return out;
}

std::string LogNameAt(TimePoint t, const std::string& dir, const std::string& prefix,
                      const std::string& suffix, int idx) {
  std::tm tm = LocalTm(t);
  // The index follows the date without padding: index 3 on 2024-01-15 with "log", "plinth_" and
  // ".log" gives "log/plinth_202401153.log".
  return fmt::format("{}/{}{}{:02}{:02}{}{}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, idx, suffix);
}

std::string LogPrefixAt(TimePoint t, const std::string& dir, const std::string& prefix) {
  std::tm tm = LocalTm(t);
  return fmt::format("{}/{}{}{:02}{:02}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

// ---------------------------------------------------------------------------------------------
// Logger: queue and writer

Logger::Logger(int fd) : fd_(fd) {
  // Started in the body rather than the initialiser list, so that all members Run() uses are
  // constructed before the thread touches them.
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "agent-log");
    Run();
  });
}

Logger::~Logger() {
  Close();
  Join();
}

bool Logger::Push(std::string line) { return PushEntry(Entry{std::move(line), {}, false}); }

bool Logger::Push(std::string head, std::string body, bool newline) {
  return PushEntry(Entry{std::move(head), std::move(body), newline});
}

// Blocks while the queue is full. False means the Logger is closing and the entry was not queued.
bool Logger::PushEntry(Entry e) {
  std::unique_lock lk(mu_);
  not_full_.wait(lk, [&] { return closing_ || buf_.size() < kQueueLines; });
  if (closing_) return false;
  buf_.push_back(std::move(e));
  // The writer needs a wake-up only when it sleeps on an empty queue or when its batch has just
  // become full. While it is writing, it looks at the queue again by itself.
  bool wake = writer_waiting_ || (gathering_ && buf_.size() == kBatchLines);
  lk.unlock();
  if (wake) not_empty_.notify_one();
  return true;
}

// Only announces the end and does not wait. The writer still writes what is queued, and callers
// blocked on a full queue return false; Join() waits for the thread.
void Logger::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void Logger::Join() {
  if (writer_.joinable()) writer_.join();
}

void Logger::WaitIdle() {
  std::unique_lock lk(mu_);
  // The raised count makes the writer cut its gathering pause short.
  ++flush_waiters_;
  not_empty_.notify_all();
  // An empty queue is not enough: the writer may have taken the lines and still be writing them,
  // which writing_ shows.
  idle_.wait(lk, [&] { return (buf_.empty() && !writing_) || finished_.load(); });
  --flush_waiters_;
}

void Logger::Run() {
  std::deque<Entry> batch;
  std::string out;
  std::unique_lock lk(mu_);
  for (;;) {
    if (buf_.empty()) {
      // Closing ends the loop only once the queue is empty, so lines accepted before Close() are
      // still written.
      if (closing_) break;
      writer_waiting_ = true;
      not_empty_.wait(lk, [&] { return closing_ || !buf_.empty(); });
      writer_waiting_ = false;
      continue;
    }
    // Let a burst of lines gather so that one write carries many of them.
    if (!closing_ && flush_waiters_ == 0 && buf_.size() < kBatchLines) {
      gathering_ = true;
      not_empty_.wait_for(lk, kGather, [&] {
        return closing_ || flush_waiters_ > 0 || buf_.size() >= kBatchLines;
      });
      gathering_ = false;
    }
    // Take every line queued so far and write them with one call, in queue order.
    batch.swap(buf_);
    writing_ = true;
    lk.unlock();
    not_full_.notify_all();
    // A failed write is not reported. A long message goes out from its own buffer, which is
    // freed as soon as it is written.
    out.clear();
    for (auto& e : batch) {
      out += e.line;
      if (e.body.empty()) continue;
      // The header of a long message, and the short lines before it, must reach the file ahead of
      // its body.
      WriteAll(fd_, out.data(), out.size());
      out.clear();
      WriteAll(fd_, e.body.data(), e.body.size());
      std::string().swap(e.body);
      if (e.newline) out += '\n';
    }
    batch.clear();
    WriteAll(fd_, out.data(), out.size());
    // The buffer is reused between batches, but one that grew beyond 1 MiB is given back.
    if (out.capacity() > (1u << 20)) std::string().swap(out);
    lk.lock();
    writing_ = false;
    if (buf_.empty()) idle_.notify_all();
  }
  ::close(fd_);
  // The lock is held again here. The writer closes the descriptor itself because only it knows
  // when the last line is out.
  fd_ = -1;
  finished_.store(true, std::memory_order_release);
  idle_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// RotateLogger

RotateLogger::RotateLogger(RotateOptions opts)
    : opts_(std::move(opts)), env_(opts_.env ? *opts_.env : RealEnv()), level_(opts_.level) {}

RotateLogger::~RotateLogger() { Close(); }

void RotateLogger::SetOutputLevelString(std::string_view text) {
  SetOutputLevel(LevelFromText(text));
}

Result<std::unique_ptr<RotateLogger>> NewRotateLogger(RotateOptions opts) {
  if (opts.dir.empty()) opts.dir = ".";
  // Names are built as directory, "/", prefix, and the slice below cuts off the directory and one
  // separator. The root "/" is left as it is.
  if (opts.dir.size() > 1 && opts.dir.back() == '/') opts.dir.pop_back();
  std::unique_ptr<RotateLogger> rl(new RotateLogger(std::move(opts)));
  const RotateOptions& o = rl->opts_;
  TimePoint now = rl->env_.Now();
  rl->RefreshDay(now);

  // Pick up today's index: among today's files that can be read, the latest modification
  // second wins, the later name on equal seconds.
  std::string stem_base = rl->stem_.substr(o.dir.size() + 1);
  std::vector<std::string> names;
  // A directory that cannot be opened gives no names, so the index starts at 0 and OpenLogf
  // creates the directory if needed.
  if (DIR* d = ::opendir(o.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name.substr(0, stem_base.size()) == stem_base) names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string found;
  int64_t found_mtime = 0, found_size = 0;
  for (const auto& name : names) {
    std::string path = o.dir + "/" + name;
    // O_NONBLOCK keeps a named pipe with a matching name from blocking the start; fstat then rules
    // it out.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!ok) continue;
    if (found.empty() || st.st_mtim.tv_sec >= found_mtime) {
      found = path;
      found_mtime = st.st_mtim.tv_sec;
      found_size = st.st_size;
    }
  }
  int idx = 0;
  if (!found.empty()) {
    Result<int> parsed = ParseIdx(found, o.dir, o.prefix, o.suffix);
    idx = parsed.ok() ? *parsed : 0;
    // If the file found has index 3 and is over the limit, writing starts at index 4; otherwise it
    // is continued.
    if (found_size > o.size) ++idx;
  }
  rl->idx_ = idx;

  std::string path = rl->WantedPath();
  Result<int> fd = rl->OpenLogf(path);
  if (!fd.ok()) return Error{fd.error()};
  std::lock_guard lk(rl->mu_);
  rl->SetLogf(*fd, path);
  return rl;
}

Result<int> RotateLogger::OpenLogf(const std::string& path) {
  // 0777 before the creation mask.
  if (int err = opts_.dir.empty() ? EINVAL : MakeDirs(opts_.dir, 0777)) {
    return Error{"mkdir " + opts_.dir + ": " + std::strerror(err)};
  }
  // O_APPEND continues an existing file at its end, and O_CLOEXEC keeps the descriptor out of
  // programs the process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  return fd;
}

// Takes over `fd`, which the new Logger's thread will close. Needs mu_ held. The old Logger is
// only told to close, so the caller does not wait for its remaining lines.
void RotateLogger::SetLogf(int fd, std::string path) {
  if (cur_) {
    cur_->Close();
    retired_.push_back(std::move(cur_));
  }
  // Reap the writers that have already finished their last lines.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->Finished()) {
      (*it)->Join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  // One counter serves all RotateLoggers because t_path is shared by them within a thread;
  // separate counters could give two files the same number. Numbers start at 1, as 0 marks an
  // empty copy.
  static std::atomic<uint64_t> generations{0};
  fd_ = fd;
  path_ = std::move(path);
  cur_ = std::make_unique<Logger>(fd);
  gen_.store(generations.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

void RotateLogger::RefreshDay(TimePoint now) {
  if (now >= day_start_ && now < day_end_ && !stem_.empty()) return;
  std::tm tm = LocalTm(now);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out daylight saving, so days of 23 or 25 hours get their true bounds. It
  // also carries an overflowing day, turning January 32 into February 1.
  tm.tm_isdst = -1;
  std::tm start = tm;
  std::tm end = tm;
  ++end.tm_mday;
  day_start_ = std::chrono::system_clock::from_time_t(std::mktime(&start));
  day_end_ = std::chrono::system_clock::from_time_t(std::mktime(&end));
  if (day_end_ <= day_start_) day_end_ = day_start_ + std::chrono::hours(24);
  stem_ = LogPrefixAt(now, opts_.dir, opts_.prefix);
  // The stem has changed, so the cached name must be rebuilt even if the index is the same.
  wanted_idx_ = -1;
}

const std::string& RotateLogger::WantedPath() {
  if (wanted_idx_ != idx_) {
    wanted_ = fmt::format("{}{}{}", stem_, idx_, opts_.suffix);
    wanted_idx_ = idx_;
  }
  return wanted_;
}

// Needs mu_ held. If opening a file fails, the current Logger stays in use and a later message
// tries again.
void RotateLogger::RotateLog(int64_t cnt, TimePoint now, bool missing, uint64_t checked_gen) {
  RefreshDay(now);
  if (cnt % 100 != 0) {
    // Existence check: a deleted file is made again under the same name; after midnight the
    // new day's name (same index) is opened. A file installed since the check was made exists.
    const std::string& want = WantedPath();
    // The check ran without the lock, so its result counts only if no other thread has installed a
    // file since. Otherwise several threads noticing one deletion would each reopen the file.
    if (want != path_ || (missing && checked_gen == gen_.load(std::memory_order_relaxed))) {
      Result<int> fd = OpenLogf(want);
      if (fd.ok()) SetLogf(*fd, want);
    }
    return;
  }
  // Size check on every hundredth message.
  struct stat st {};
  // fstat sees only what has been written, not queued lines, so a file can grow past the limit
  // before it is changed.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size >= opts_.size) {
    // The higher index stays even if opening fails: the next message then finds the wanted name
    // different from path_ and retries.
    ++idx_;
    const std::string& want = WantedPath();
    Result<int> fd = OpenLogf(want);
    if (fd.ok()) SetLogf(*fd, want);
  }
}

void RotateLogger::AppendHeader(std::string& out, TimePoint now) {
  int64_t sec, usec;
  Split(now, sec, usec);
  // The date text changes once a second, so the local time conversion is done only then; the
  // microseconds are added fresh.
  if (sec != hdr_sec_) {
    hdr_.clear();
    AppendSecondHeader(hdr_, sec);
    hdr_sec_ = sec;
  }
  out += hdr_;
  fmt::format_int us(usec);
  out.append(us.data(), us.size());
}

namespace {

// This thread's copy of the name of the file open as generation `gen`.
struct PathCopy {
  uint64_t gen = 0;
  std::string path;
};
thread_local PathCopy t_path;

// The logger lock: short critical sections, so spin a little before sleeping in the kernel.
std::unique_lock<std::mutex> LockShort(std::mutex& mu) {
  for (int i = 0; i < 100; ++i) {
    // adopt_lock hands over the mutex that try_lock has already taken, without locking it twice.
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace

bool RotateLogger::Write(int level, std::string_view msg) { return WriteImpl(level, msg, nullptr); }

// Only a long message is moved into the queue; a shorter one is copied. On false the text is
// untouched, so the caller can offer it to another logger.
bool RotateLogger::WriteOwned(int level, std::string&& msg) {
  return WriteImpl(level, msg, msg.size() >= kLongMessage ? &msg : nullptr);
}

bool RotateLogger::WriteImpl(int level, std::string_view msg, std::string* owned) {
  if (closed_.load(std::memory_order_acquire)) return false;
  const int64_t cnt = cnt_.fetch_add(1, std::memory_order_relaxed) + 1;
  bool missing = false;
  uint64_t checked_gen = 0;
  if (cnt % 100 != 0) {
    uint64_t gen = gen_.load(std::memory_order_acquire);
    // The path is copied under the lock only after a file change, so the existence check usually
    // needs no lock. Number and path are read together so that they match.
    if (t_path.gen != gen) {
      std::lock_guard lk(mu_);
      t_path.gen = gen_.load(std::memory_order_relaxed);
      t_path.path = path_;
    }
    checked_gen = t_path.gen;
    missing = ::access(t_path.path.c_str(), F_OK) != 0;
  }

  auto lk = LockShort(mu_);
  // Close() may have run since the first test, and it sets the flag under this lock.
  if (closed_.load(std::memory_order_relaxed)) return false;
  // Taking the time under the lock keeps queue order and time order the same as long as the clock
  // is not set back.
  TimePoint now = env_.Now();
  RotateLog(cnt, now, missing, checked_gen);
  // A message below the level still counts and can trigger a file change. It returns true because
  // false means that the logger is closed.
  if (level < level_.load(std::memory_order_relaxed) || !cur_) return true;
  std::string line;
  line.reserve(40 + (owned ? 0 : msg.size()));
  AppendHeader(line, now);
  line += "] ";
  line += LevelTag(level);
  if (owned) {
    // Worked out before the move, which leaves the text unusable.
    const bool newline = owned->back() != '\n';
    cur_->Push(std::move(line), std::move(*owned), newline);
    return true;
  }
  line += msg;
  if (!msg.empty() && msg.back() != '\n') line += '\n';
  cur_->Push(std::move(line));
  return true;
}

// Takes the Loggers out under the lock but waits for them outside it, so that other callers see
// the closed state at once instead of waiting for the disk.
void RotateLogger::Close() {
  std::unique_ptr<Logger> cur;
  std::vector<std::unique_ptr<Logger>> retired;
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return;
    closed_.store(true, std::memory_order_release);
    cur = std::move(cur_);
    retired.swap(retired_);
    fd_ = -1;
  }
  if (cur) cur->Close();
  // SetLogf has already closed the retired Loggers, so joining them is enough.
  for (auto& r : retired) r->Join();
  if (cur) cur->Join();
}

bool RotateLogger::Closed() const { return closed_.load(std::memory_order_acquire); }

void RotateLogger::Flush() {
  // Held throughout: no new message can enter while the queue drains, and writers wait until the
  // flush is done.
  std::lock_guard lk(mu_);
  for (auto& r : retired_) r->Join();
  retired_.clear();
  if (cur_) cur_->WaitIdle();
}

int RotateLogger::Index() const {
  std::lock_guard lk(mu_);
  return idx_;
}

std::string RotateLogger::CurrentPath() const {
  std::lock_guard lk(mu_);
  return path_;
}

// Includes messages the level suppressed.
int64_t RotateLogger::Count() const { return cnt_.load(); }

}  // namespace agent::log
