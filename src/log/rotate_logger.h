// The rotating file logger behind the process-wide agent log.
//
// A RotateLogger owns the open log file and one inner Logger. The inner Logger owns a bounded
// queue of 1000 formatted lines and the single writer thread that writes them to the file in
// queue order. Every message handed to the RotateLogger is counted in one sequence (all calling
// threads together) and the count drives the rotation checks:
//   - a count that is not a multiple of 100: if today's file name for the current index is not
//     the open file, or no longer exists (deleted, or the day changed), that name is opened and
//     a new inner Logger installed; the index stays, so a new day starts at the same index;
//   - every hundredth count: when the open file has reached the rotation size, the index goes up
//     by one and the new name is opened.
// A file that cannot be opened keeps the current one in use.
//
// Cost per message on the caller's thread: the count is one atomic addition; the existence check
// (one access() of the open file's name) runs on the caller's thread before the logger's lock is
// taken, so callers do it in parallel; under the lock come the day check, the size check on every
// hundredth message, the line header and the queueing. The writer wakes for a burst of lines and
// gathers up to about a millisecond's worth before writing them with one call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/result.h"

namespace agent::log {

// "[2024-01-05 09:03:04.123456] [INFO]message\n" in local time; microseconds without leading
// zeros; the newline is added unless the message ends with one; an empty message gets none.
std::string FormatLogLine(std::chrono::system_clock::time_point t, int level, std::string_view msg);

// Names at a given time: "<dir>/<prefix><yyyy><mm><dd><idx><suffix>" and
// "<dir>/<prefix><yyyymmdd>".
std::string LogNameAt(std::chrono::system_clock::time_point t, const std::string& dir,
                      const std::string& prefix, const std::string& suffix, int idx);
std::string LogPrefixAt(std::chrono::system_clock::time_point t, const std::string& dir,
                        const std::string& prefix);

// One formatting-free writing stage: a bounded queue of lines and the writer thread that writes
// them to `fd` (owned; closed when the writer ends). Thread-safe.
class Logger {
 public:
  static constexpr size_t kQueueLines = 1000;
  // The writer gathers lines for up to kGather (or until kBatchLines are queued) before writing.
  static constexpr size_t kBatchLines = 256;
  static constexpr std::chrono::microseconds kGather{1000};

  explicit Logger(int fd);
  ~Logger();  // Close() and wait for the writer
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues one line; waits while kQueueLines lines are queued. False (line dropped) once the
  // close request has been made.
  bool Push(std::string line);
  // The same for a line in two parts, `head` then `body` (a long message kept as the caller
  // built it), with a line feed after them when `newline`.
  bool Push(std::string head, std::string body, bool newline);
  // The close request: the writer writes the lines queued at this moment, then closes the file.
  // Returns at once.
  void Close();
  // Waits for the writer to end (after Close).
  void Join();
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits until every line queued so far has been written.
  void WaitIdle();

 private:
  // A queued line: `line`, then `body` and a line feed when `newline` (long messages only).
  struct Entry {
    std::string line;
    std::string body;
    bool newline = false;
  };
  bool PushEntry(Entry e);
  void Run();

  int fd_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_, idle_;
  std::deque<Entry> buf_;
  bool closing_ = false;
  bool writing_ = false;
  bool writer_waiting_ = false;  // idle: waits for the first line
  bool gathering_ = false;       // waits for more lines before writing
  int flush_waiters_ = 0;
  std::atomic<bool> finished_{false};
  std::thread writer_;
};

struct RotateOptions {
  std::string dir;  // "." when empty; one trailing "/" is removed
  std::string prefix;
  std::string suffix;
  int64_t size = 0;    // rotation size in bytes
  int level = 1;       // lowest level written
  Env* env = nullptr;  // time source for names and line stamps; the real environment when null
};

class RotateLogger {
 public:
  ~RotateLogger();  // Close()
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts one message, runs the rotation check for its count and queues its line when `level`
  // is at least the logger's level (waiting while the queue is full). False when this logger has
  // been closed: the message was not taken and the caller may hand it to another logger.
  bool Write(int level, std::string_view msg);
  // The same for a message the caller gives away: a long one (kLongMessage bytes and more) is
  // moved into the queue as it is, never copied, so the lock is held for a moment only. `msg` is
  // left unchanged when false is returned.
  bool WriteOwned(int level, std::string&& msg);
  static constexpr size_t kLongMessage = 64 * 1024;

  void SetOutputLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  void SetOutputLevelString(std::string_view text);
  int Level() const { return level_.load(std::memory_order_relaxed); }

  // The close request: later Writes return false; the inner logger writes what it holds and
  // closes its file. Waits for that to finish. Idempotent.
  void Close();
  bool Closed() const;
  // Waits until every line queued so far is in its file.
  void Flush();

  int Index() const;
  std::string CurrentPath() const;
  int64_t Count() const;

 private:
  friend Result<std::unique_ptr<RotateLogger>> NewRotateLogger(RotateOptions opts);
  explicit RotateLogger(RotateOptions opts);

  // The rotation step for the message numbered `cnt`. For a message that is not a hundredth one,
  // `missing` is the result of its existence check, made on the file that was open as
  // generation `checked_gen`.
  void RotateLog(int64_t cnt, std::chrono::system_clock::time_point now, bool missing,
                 uint64_t checked_gen);
  // Creates the directory and opens `path` for appending.
  Result<int> OpenLogf(const std::string& path);
  // Installs an open file: retires the current inner logger and starts a new one on `fd`.
  void SetLogf(int fd, std::string path);
  // Keeps the day's name stem and bounds current; true when the day changed.
  void RefreshDay(std::chrono::system_clock::time_point now);
  const std::string& WantedPath();
  void AppendHeader(std::string& out, std::chrono::system_clock::time_point now);
  bool WriteImpl(int level, std::string_view msg, std::string* owned);

  RotateOptions opts_;
  Env& env_;
  std::atomic<int> level_;

  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};  // written under mu_
  std::atomic<int64_t> cnt_{0};      // the one message sequence of all callers
  int idx_ = 0;
  int fd_ = -1;  // owned by cur_
  std::string path_;
  // Generation of the open file: unique over all loggers of the process, changes with every
  // installed file (written under mu_); lets callers keep a copy of path_ per thread.
  std::atomic<uint64_t> gen_{0};
  std::unique_ptr<Logger> cur_;
  std::vector<std::unique_ptr<Logger>> retired_;  // closing, their writers not yet joined

  // Cached local day and the wanted file name for it.
  std::chrono::system_clock::time_point day_start_{}, day_end_{};
  std::string stem_;
  std::string wanted_;
  int wanted_idx_ = -1;
  // Cached line header for one second: "[2024-01-05 09:03:04."
  int64_t hdr_sec_ = INT64_MIN;
  std::string hdr_;
};

// Builds a rotate logger: picks up today's index from the files present (the one with the latest
// modification second, the later name on a tie; one more when it is already past the rotation
// size), opens the file and starts its writer. Fails when the directory or file cannot be made.
Result<std::unique_ptr<RotateLogger>> NewRotateLogger(RotateOptions opts);

}  // namespace agent::log
