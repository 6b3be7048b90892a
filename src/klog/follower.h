// Following the system log for kernel alarms.
//
// The follower reads the followed file from its start, keeps reading what is appended, reopens it
// when it is re-created or truncated, and waits for it while it does not exist. Lines are
// numbered from 1 since the file was last opened. When a (re)opened file first has content, the
// record file (the last kernel line processed) decides which lines were seen before: those up to
// the first line equal to the record, or, when the record is missing or not in the file, every
// line present then (except that a file of a single line is taken as new). Every later kernel
// line is matched against the keywords; the first matching keyword raises one alarm. The record
// is rewritten after every read that processed a kernel line.
//
// Work comes in bounded steps (a chunk of the file each), so a large file is caught up without
// holding the loop: Step() returns true while more is ready at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/result.h"
#include "klog/analysis.h"
#include "klog/keywords.h"

namespace agent::klog {

// The followed file unless the environment variable AGENT_KERNEL_LOG names another.
inline constexpr const char* kDefaultKernelLog = "/var/log/messages";
std::string DefaultKernelLogPath();
// The record file in the log directory: `logdir` followed by "/kernel.record".
std::string RecordPath(const std::string& logdir);

// The alarms raised since the last collection: how often each keyword name matched.
class KernelLogAlarm {
 public:
  void AppendData(const std::string& name) { ++counts_[name]; }
  // Matches of `name` so far.
  int64_t Count(const std::string& name) const {
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  bool empty() const { return counts_.empty(); }
  // Forgets every match.
  void Clear() { counts_.clear(); }

 private:
  std::unordered_map<std::string, int64_t> counts_;
};

// Reads the record file (at most `max` bytes). A missing, unreadable or empty file is logged;
// only a read failure is an error (an empty file gives an empty text).
Result<std::string> ReadRecordFile(const std::string& path, size_t max);
// Writes `content` as the whole file (created 0644 when missing, truncated otherwise).
Status WriteDataToFile(const std::string& name, std::string_view content);

struct FollowerOptions {
  std::string path = kDefaultKernelLog;  // the followed file
  std::string record_path;               // the record file
  size_t chunk_bytes = 256 * 1024;       // read per step
  size_t max_line = 1 << 20;  // bytes of a line kept; the rest of a longer line is dropped
  MatchLimits limits;
};

class KernelLogFollower {
 public:
  // `keywords` and `alarms` must outlive the follower; `env` gives the clock for line dates.
  KernelLogFollower(FollowerOptions opts, const KlogConfCache& keywords, KernelLogAlarm& alarms,
                    Env& env);
  KernelLogFollower(const KernelLogFollower&) = delete;
  KernelLogFollower& operator=(const KernelLogFollower&) = delete;

  // One bounded step of work; true when more is ready now (step again without waiting), false
  // when the follower is waiting for the file to appear or grow.
  bool Step();
  // Steps until nothing more is ready now (tests, catch-up in one go).
  void Drain();

  bool is_open() const { return fd_.valid(); }
  // Number of the last line delivered since the file was last opened.
  int64_t line_number() const { return lineno_; }
  // Lines up to this number are taken as seen before.
  int64_t offset() const { return offset_; }
  // Kernel lines analysed and matched since the start.
  int64_t kernel_lines() const { return kernel_lines_; }

 private:
  enum class State { kFresh, kScanning, kFollowing };

  // Opens the followed file; false when it is not there (or cannot be opened; logged once).
  bool Open();
  void Close();
  bool StartScan(int64_t size);
  bool ScanChunk();
  void FinishScan(bool partial_line);
  // Compares one piece of the line being scanned against the record.
  void Compare(std::string_view piece);
  bool FollowChunk();
  // At the end of the file: a re-created file is reopened (true); otherwise nothing to do.
  bool CheckReplaced();
  void HandleLine(std::string_view line);
  void SaveRecord();

  FollowerOptions opts_;
  const KlogConfCache& keywords_;
  KernelLogAlarm& alarms_;
  Env& env_;
  MatchScratch scratch_;

  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  State state_ = State::kFresh;
  int64_t pos_ = 0;     // next byte to read
  int64_t lineno_ = 0;  // last line delivered
  int64_t offset_ = 0;
  std::string partial_;  // the line being read, until its line end arrives
  std::string buf_;
  LocalDate date_;
  std::shared_ptr<const KeywordSet> set_;

  // Scan of a (re)opened file for the record.
  bool record_known_ = false;
  std::string record_;
  int64_t scan_pos_ = 0, scan_end_ = 0, scan_lines_ = 0, line_start_ = 0;
  bool found_ = false;
  int64_t found_line_ = 0, found_pos_ = 0;
  size_t cmp_len_ = 0;
  bool cmp_ok_ = true;

  std::string last_kernel_;  // the last kernel line processed, for the record
  bool record_dirty_ = false;
  bool record_failing_ = false;
  bool missing_logged_ = false;
  bool open_error_logged_ = false;
  bool read_error_logged_ = false;
  int64_t kernel_lines_ = 0;
};

}  // namespace agent::klog
