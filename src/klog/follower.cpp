/*
 * Follows a growing log file across restarts, truncation and re-creation, and raises alarms for
 * kernel lines that match a keyword. Drain repeats Step, which opens the file when needed and then
 * does one bounded piece of work: scan the existing content for the last recorded kernel line, or
 * read what lies behind `pos_`. The scan yields `offset_`, the number of lines to skip, and
 * HandleLine counts `lineno_` against it. After a chunk, SaveRecord stores the latest kernel line,
 * which is what the next scan looks for.
 */
#include "klog/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "log/log.h"

namespace agent::klog {

std::string DefaultKernelLogPath() {
  const char* env = std::getenv("AGENT_KERNEL_LOG");
  return env && *env ? std::string(env) : std::string(kDefaultKernelLog);
}

std::string RecordPath(const std::string& logdir) { return logdir + "/kernel.record"; }

Result<std::string> ReadRecordFile(const std::string& path, size_t max) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  std::string err;
  if (!fd.valid()) {
    err = "open " + path + ": " + ErrnoText(errno);
  } else {
    text.resize(max);
    size_t got = 0;
    while (got < max) {
      ssize_t n = ::read(fd.get(), text.data() + got, max - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = "read " + path + ": " + ErrnoText(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  // An empty file is logged like a failure but still returns ok with empty text; StartScan then
  // treats the record as known and empty, not as absent.
  if (!err.empty() || text.empty()) {
    ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
           err.empty() ? std::string("<nil>") : err);
  }
  if (!err.empty()) return Error{err};
  return text;
}

Status WriteDataToFile(const std::string& name, std::string_view content) {
  return WriteFile(name, content, 0644);
}

KernelLogFollower::KernelLogFollower(FollowerOptions opts, const KlogConfCache& keywords,
                                     KernelLogAlarm& alarms, Env& env)
    : opts_(std::move(opts)),
      keywords_(keywords),
      alarms_(alarms),
      env_(env),
      scratch_(opts_.limits) {
  // A chunk size of zero would make the scan read nothing and finish at once, so zero options
  // become 64 KiB and 1 MiB.
  if (opts_.chunk_bytes == 0) opts_.chunk_bytes = 64 * 1024;
  if (opts_.max_line == 0) opts_.max_line = 1 << 20;
}

void KernelLogFollower::Drain() {
  while (Step()) {
  }
}

// The position and identity members change only after open and fstat have succeeded. The log flags
// keep repeated attempts from logging the same failure again until an open succeeds.
bool KernelLogFollower::Open() {
  UniqueFd fd(::open(opts_.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) {
      if (!missing_logged_) {
        INFOF("[sys][CollectKernelLog] %s does not exist, waiting for it", opts_.path);
        missing_logged_ = true;
      }
    } else if (!open_error_logged_) {
      ERRORF("[sys][CollectKernelLog] Tail file, error: open %s: %s\n", opts_.path, ErrnoText(e));
      open_error_logged_ = true;
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  missing_logged_ = open_error_logged_ = false;
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  pos_ = 0;
  lineno_ = 0;
  partial_.clear();
  state_ = State::kFresh;
  return true;
}

void KernelLogFollower::Close() {
  fd_.Reset();
  partial_.clear();
}

// True asks the caller to call again at once; false means waiting for a later call. The date and
// the keyword set are fetched anew here, so a change to either applies from the next step on.
bool KernelLogFollower::Step() {
  if (!fd_.valid() && !Open()) return false;
  date_ = LocalDateAt(env_.NowUnix());
  set_ = keywords_.GetItems();

  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return false;
  // `pos_` is 0 during a scan, so a shrunken file shows there only against `scan_pos_`. Back in
  // kFresh, the file is scanned against the record again before it is followed.
  if (st.st_size < pos_ || (state_ == State::kScanning && st.st_size < scan_pos_)) {
    INFOF("[sys][CollectKernelLog] %s was truncated, reading it from its start", opts_.path);
    pos_ = 0;
    lineno_ = 0;
    partial_.clear();
    state_ = State::kFresh;
  }
  switch (state_) {
    case State::kFresh:
      if (st.st_size == 0) return CheckReplaced();
      return StartScan(st.st_size);
    case State::kScanning:
      return ScanChunk();
    case State::kFollowing:
      return FollowChunk();
  }
  return false;
}

bool KernelLogFollower::StartScan(int64_t size) {
  INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
  Result<std::string> rec = ReadRecordFile(opts_.record_path, opts_.max_line + 2);
  record_known_ = rec.ok();
  record_.clear();
  if (!rec.ok()) {
    ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n", rec.error());
  } else {
    std::string_view r = Trim(*rec, "\n");
    record_.assign(r.substr(0, opts_.max_line));
  }
  scan_pos_ = 0;
  // The end is fixed at the size seen now, so bytes appended during the scan are left for
  // following and not counted as old.
  scan_end_ = size;
  scan_lines_ = 0;
  line_start_ = 0;
  found_ = false;
  found_line_ = found_pos_ = 0;
  cmp_len_ = 0;
  cmp_ok_ = true;
  state_ = State::kScanning;
  return true;
}

// Matches a line against the record piece by piece, as a line may span chunks. For the record
// "abc", the pieces "a" and "bc" bring `cmp_len_` to 1 and then 3, and the caller accepts the line
// when that equals the record's length. Both sides are cut at `max_line`, so an overlong line can
// still match.
void KernelLogFollower::Compare(std::string_view piece) {
  if (!cmp_ok_) return;
  const size_t room = opts_.max_line > cmp_len_ ? opts_.max_line - cmp_len_ : 0;
  piece = piece.substr(0, std::min(piece.size(), room));  // bytes past the kept length do not count
  if (cmp_len_ + piece.size() > record_.size() ||
      std::memcmp(record_.data() + cmp_len_, piece.data(), piece.size()) != 0) {
    cmp_ok_ = false;
    return;
  }
  cmp_len_ += piece.size();
}

namespace {
// A read buffer larger than this is given back once the reads are small again.
constexpr size_t kKeptBuffer = 16 * 1024;
}  // namespace

bool KernelLogFollower::ScanChunk() {
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(opts_.chunk_bytes, scan_end_ - scan_pos_));
  buf_.resize(want);
  ssize_t n = 0;
  if (want > 0) {
    do {
      n = ::pread(fd_.get(), buf_.data(), want, scan_pos_);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s",
           "read " + opts_.path + ": " + ErrnoText(errno));
  }
  if (n <= 0) {
    // The end (or a read error): what was counted so far stands.
    FinishScan(line_start_ < scan_pos_);
    return true;
  }
  const char* p = buf_.data();
  const char* end = p + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl) {
      if (record_known_) Compare(std::string_view(p, end - p));
      break;
    }
    if (record_known_) Compare(std::string_view(p, nl - p));
    ++scan_lines_;
    // With `scan_pos_` at 65536 and the line end at buffer index 99, the next line starts at
    // 65636.
    const int64_t after = scan_pos_ + (nl + 1 - buf_.data());
    // The first matching line ends the scan; what follows it in the buffer is read again from
    // `found_pos_` when following.
    if (record_known_ && cmp_ok_ && cmp_len_ == record_.size()) {
      found_ = true;
      found_line_ = scan_lines_;
      found_pos_ = after;
      line_start_ = after;
      scan_pos_ = after;
      FinishScan(false);
      return true;
    }
    line_start_ = after;
    cmp_len_ = 0;
    cmp_ok_ = true;
    p = nl + 1;
  }
  scan_pos_ += n;
  if (scan_pos_ >= scan_end_) FinishScan(line_start_ < scan_pos_);
  return true;
}

void KernelLogFollower::FinishScan(bool partial_line) {
  // A last line without its line end counts as a line, as it does for the record.
  int64_t lines = scan_lines_;
  if (partial_line) {
    ++lines;
    if (record_known_ && cmp_ok_ && cmp_len_ == record_.size()) {
      found_ = true;
      found_line_ = lines;
    }
  }
  if (found_) {
    offset_ = found_line_;
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages "
        "offset: %d\n",
        record_, offset_);
  } else if (record_known_) {
    // Without a match the lines already present are skipped, but a lone line is taken as new and
    // read from the start.
    offset_ = lines == 1 ? 0 : lines;
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
        "offset: %d\n",
        record_, offset_);
  } else {
    offset_ = lines;
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
        "offset: %d\n",
        offset_);
  }
  // Go on from the first line after the offset, or from the start of the line it ends in.
  if (offset_ == 0) {
    pos_ = 0;
    lineno_ = 0;
  } else if (found_ && !partial_line) {
    pos_ = found_pos_;
    lineno_ = found_line_;
  } else if (partial_line) {
    // The unfinished line is read again from its start and counted again. With three whole lines
    // and a partial fourth, `offset_` is 4 and `lineno_` is 3, so the fourth, once complete,
    // becomes number 4 and is skipped, and the fifth is handled.
    pos_ = line_start_;
    lineno_ = lines - 1;
  } else {
    pos_ = line_start_;
    lineno_ = lines;
  }
  partial_.clear();
  state_ = State::kFollowing;
  std::string().swap(buf_);  // the scan's chunks are not needed while following
}

bool KernelLogFollower::FollowChunk() {
  // A buffer only as large as what the file holds past the position: a whole zero-filled chunk
  // would stay resident between polls. One byte at the end tells whether anything came.
  size_t want = opts_.chunk_bytes;
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= pos_) {
    want = std::min(want, std::max<size_t>(1, static_cast<size_t>(st.st_size - pos_)));
  }
  if (buf_.capacity() > kKeptBuffer && want <= kKeptBuffer) std::string().swap(buf_);
  buf_.resize(want);
  ssize_t n;
  do {
    n = ::pread(fd_.get(), buf_.data(), buf_.size(), pos_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (!read_error_logged_) {
      ERRORF("[sys][CollectKernelLog] Tail file, error: read %s: %s\n", opts_.path,
             ErrnoText(errno));
      read_error_logged_ = true;
    }
    return false;
  }
  read_error_logged_ = false;
  if (n == 0) return CheckReplaced();

  const char* p = buf_.data();
  const char* end = p + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const std::string_view piece(p, (nl ? nl : end) - p);
    if (!nl) {
      // Bytes beyond `max_line` are dropped while `pos_` still moves past them, so memory stays
      // bounded and the line end is still found.
      if (partial_.size() < opts_.max_line)
        partial_.append(piece.substr(0, opts_.max_line - partial_.size()));
      break;
    }
    if (partial_.empty()) {
      HandleLine(piece.substr(0, opts_.max_line));
    } else {
      if (partial_.size() < opts_.max_line)
        partial_.append(piece.substr(0, opts_.max_line - partial_.size()));
      HandleLine(partial_);
      partial_.clear();
    }
    p = nl + 1;
  }
  pos_ += n;
  // One write covers the whole chunk and comes after its alarms, so a stop in between leaves the
  // older record on disk, and the lines after it can be handled again.
  SaveRecord();
  // A full buffer may mean that more is waiting, so the check for a replaced file is put off until
  // a read comes up short or empty; switching earlier would lose the rest of the old file.
  if (static_cast<size_t>(n) == buf_.size()) return true;
  return CheckReplaced();  // at the end for now: was the file re-created meanwhile?
}

bool KernelLogFollower::CheckReplaced() {
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) != 0) return false;  // gone: keep the old one meanwhile
  if (st.st_dev == dev_ && st.st_ino == ino_) return false;
  INFOF("[sys][CollectKernelLog] %s was re-created, reopening it", opts_.path);
  // The old file is read to its end: its last line will not grow any more.
  if (!partial_.empty() && state_ == State::kFollowing) {
    std::string last = std::move(partial_);
    HandleLine(last);
    SaveRecord();
  }
  // If this open fails, the descriptor stays closed and the next Step tries again.
  Close();
  return Open();
}

void KernelLogFollower::HandleLine(std::string_view line) {
  ++lineno_;
  if (lineno_ <= offset_) return;
  std::optional<KlogInfo> info = AnalysisKlogString(line, date_);
  if (!info) return;
  ++kernel_lines_;
  // `hit` indexes the set that was searched, so the name must come from the same `set_`. A line
  // adds at most one alarm entry.
  const int hit = set_->FirstMatch(info->message, scratch_);
  if (hit >= 0) {
    DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line);
    alarms_.AppendData(set_->items()[static_cast<size_t>(hit)].Name);
  }
  // Recorded whether or not a keyword matched, and copied because `line` may point into `buf_` or
  // `partial_`.
  last_kernel_.assign(line);
  record_dirty_ = true;
}

void KernelLogFollower::SaveRecord() {
  if (!record_dirty_) return;
  // Cleared before the write, so a failed write is not repeated until another kernel line arrives.
  record_dirty_ = false;
  Status st = WriteDataToFile(opts_.record_path, last_kernel_);
  if (!st.ok()) {
    if (!record_failing_) {
      if (st.error().rfind("write ", 0) == 0)
        ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", st.error());
      ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", st.error());
      record_failing_ = true;
    }
    return;
  }
  if (record_failing_) {
    INFOF("[sys][CollectKernelLog] record file %s written again", opts_.record_path);
    record_failing_ = false;
  }
}

}  // namespace agent::klog
