/*
 * Appends values as lines to files named by the Unix second of their creation, and lists the files
 * old enough to be read back. The SpoolDir objects built on one Spool share its current stamp and
 * its table of files being written, so a file started in one directory also gives its name to the
 * next batch of the other. Store picks the name and StoreThroughBuff writes; GetFileNameArr uses
 * the same split time to tell files still being filled from finished ones.
 */
#include "pipeline/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "log/log.h"
#include "pipeline/spool_line.h"

namespace agent {

namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr auto kMarkExpiry = std::chrono::hours(1);

std::string SysErr(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

}  // namespace

Spool::Spool(ConfigHolder& config, Env& env)
    : config_(config), env_(env), FileStateMap(kMarkExpiry, env) {}

void Spool::ModifyFileState(const std::string& name, bool writing) {
  bound_.AssertOnLoop("Spool");
  std::shared_ptr<FileStateLock> entry;
  if (auto found = FileStateMap.Get(name)) entry = *found;
  if (entry) {
    entry->IsWriting = writing;
  } else {
    entry = std::make_shared<FileStateLock>();
    entry->IsWriting = writing;
    entry->FileName = name;
  }
  FileStateMap.Set(name, entry);  // restarts the entry's expiry
}

// An unknown or expired name reads as not being written, so a mark that is never cleared stops
// holding its file back after kMarkExpiry.
bool Spool::GetFileState(const std::string& name) {
  bound_.AssertOnLoop("Spool");
  auto found = FileStateMap.Get(name);
  if (!found || !*found) return false;
  return (*found)->IsWriting;
}

size_t Spool::PurgeMarks() {
  bound_.AssertOnLoop("Spool");
  return FileStateMap.Purge();
}

// ---------------------------------------------------------------------------

SpoolDir::SpoolDir(Spool& spool, std::string directory, std::string key)
    : spool_(spool), dir_(std::move(directory)), key_(std::move(key)) {}

// The view borrows the pointers, so `values` must stay unchanged until the write returns.
size_t SpoolDir::Store(const std::vector<MetricValuePtr>& values) {
  std::vector<const MetricValue*> view;
  view.reserve(values.size());
  for (const auto& v : values) view.push_back(v.get());
  return Store(view);
}

size_t SpoolDir::Store(const std::vector<const MetricValue*>& values) {
  if (dir_.empty()) {
    // Without a directory the path would start at the file-system root.
    ERRORF("[cache][startToStore] resend %s is empty, %d values not stored\n", key_, values.size());
    return 0;
  }
  Env& env = spool_.env_;
  const int64_t stamp = spool_.store_time_stamp_;
  std::string name = std::to_string(stamp);
  const int64_t split = spool_.config_.Get()->Resender.Splittime;
  // With a split time of 60 and a stamp of 1000, batches up to 1060 go to file 1000 without
  // listing the directory; at 1061 a name is looked up again. A stamp of 0 means no file has been
  // created through this Spool yet.
  if (stamp == 0 || env.NowUnix() - stamp > split) {
    std::string chosen = GetDataFileName();
    if (!chosen.empty()) name = std::move(chosen);
  }
  // A batch that follows the name of a file made in the other directory may find its own
  // directory missing still.
  if (!env.IsDir(dir_)) {
    if (Status st = env.MkdirAll(dir_); !st.ok()) {
      ERRORF("[cache][startToStore] Create directory: %s, err: %v\n", dir_, st.error());
      return 0;
    }
  }
  return StoreThroughBuff(dir_ + "/" + name, values);
}

std::string SpoolDir::GetDataFileName() {
  Env& env = spool_.env_;
  const int64_t now = env.NowUnix();
  if (!env.IsDir(dir_)) {
    if (Status st = env.MkdirAll(dir_); !st.ok()) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dir_, st.error());
      return "";
    }
  }
  Result<std::vector<std::string>> names = env.ListDir(dir_);
  if (!names.ok()) {
    ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.error());
    return "";
  }
  bool any = false;
  int64_t newest = 0;
  std::string newest_name;
  for (const auto& n : *names) {
    Result<int64_t> v = ParseStamp(n);
    if (!v.ok()) {
      ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", n, v.error());
      continue;
    }
    // The first valid name is taken whatever its value; after that only a larger stamp replaces
    // it. Names that do not parse are logged and take no part in the choice.
    if (!any || *v > newest) {
      newest = *v;
      newest_name = n;
    }
    any = true;
  }
  // A directory without any spool file (empty, or holding only foreign entries) gets a new file.
  if (any && now - newest <= spool_.config_.Get()->Resender.Splittime) return newest_name;
  return NewDataFile();
}

std::string SpoolDir::NewDataFile() {
  const int64_t now = spool_.env_.NowUnix();
  std::string name = std::to_string(now);
  std::string path = dir_ + "/" + name;
  // Not truncated: should the name exist already, its lines stay.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, SysErr("open", path, errno));
    return "";
  }
  // Set only once the file exists, so a failed creation leaves the old stamp and the next Store
  // looks for a name again. Reusing an existing file does not move the stamp.
  spool_.store_time_stamp_ = now;
  return name;
}

size_t SpoolDir::StoreThroughBuff(const std::string& path,
                                  const std::vector<const MetricValue*>& values) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Clears the writing mark on every way out, the failed open included. It is declared before fd,
  // so it is destroyed after it and the mark outlasts the open file.
  struct Mark {
    Spool& s;
    const std::string& name;
    ~Mark() {
      if (!name.empty()) s.ModifyFileState(name, false);
    }
  } mark{spool_, name};
  if (!name.empty()) spool_.ModifyFileState(name, true);

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n",
           SysErr("open", path, errno));
    return 0;
  }

  std::string buf;
  buf.reserve(kWriteBuffer);
  // A file whose last line was torn (a crash in the middle of a write) gets its line ended first,
  // so that the torn line does not swallow the first line of this batch.
  struct stat st {};
  // A new file has size 0 and is skipped, as there is no last byte to read. The added newline is
  // not a value, so `buffered` stays 0 and the returned count is not affected.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
  }

  size_t written = 0;   // values whose line reached the file
  size_t buffered = 0;  // values whose line is in `buf`
  auto flush = [&](const MetricValue* last) {
    if (buf.empty()) return;
    // Values count as written only when their whole buffer went out. After an error the buffer is
    // dropped and the loop goes on with the later values, so the result can be any part of the
    // batch.
    if (int err = WriteAll(fd.get(), buf)) {
      ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n",
             last ? MetricValueText(*last) : std::string(), SysErr("write", path, err));
    } else {
      written += buffered;
    }
    buf.clear();
    buffered = 0;
  };
  std::string line;
  const MetricValue* last = nullptr;
  for (const auto& v : values) {
    // A null entry gets no line and is missing from the returned count, so a caller comparing that
    // count with the size of its list sees it as not stored.
    if (!v) continue;
    line.clear();
    AppendSpoolLine(line, *v);
    // Flushing before the append keeps each line whole within one buffer: with 4000 bytes held, a
    // line of 200 would make 4200, so the 4000 go out first. A line longer than the buffer size is
    // held alone and written in one piece.
    if (buf.size() + line.size() > kWriteBuffer) flush(last);
    buf += line;
    ++buffered;
    last = v;
  }
  flush(last);
  // Release gives up ownership first, so the descriptor is not closed twice. A failed close is
  // logged but does not lower the count.
  if (::close(fd.Release()) != 0) {
    ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", std::string(),
           SysErr("close", path, errno));
  }
  return written;
}

std::vector<SpoolFile> SpoolDir::GetFileNameArr(int64_t now) {
  std::vector<SpoolFile> out;
  Env& env = spool_.env_;
  if (dir_.empty() || !env.IsDir(dir_)) return out;
  Result<std::vector<std::string>> names = env.ListDir(dir_);
  if (!names.ok()) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.error());
    return out;
  }
  auto cfg = spool_.config_.Get();
  const int64_t split = cfg->Resender.Splittime;
  const int64_t retention = cfg->Resender.Retentiontime;
  for (auto& n : *names) {
    Result<int64_t> v = ParseStamp(n);
    if (!v.ok()) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, v.error());
      continue;
    }
    const int64_t age = now - *v;
    // With a split time of 60 and a retention of 3600, a file aged 60 is left alone as it may
    // still get lines, one aged 61 to 3600 is listed unless marked as being written, and one aged
    // 3601 is removed.
    if (age > retention) {
      // An entry that cannot be removed (a directory that is not empty) is reported once, not at
      // every pass.
      if (Status st = env.Remove(dir_ + "/" + n); !st.ok() && remove_failed_.insert(n).second)
        ERRORF("[cache][getFileNameArr]  remove file err: %v\n", st.error());
    } else if (!spool_.GetFileState(n) && age > split) {
      out.push_back({*v, std::move(n)});
    }
  }
  // Directory order is arbitrary, so the files are sorted to come out oldest first.
  std::sort(out.begin(), out.end(),
            [](const SpoolFile& a, const SpoolFile& b) { return a.stamp < b.stamp; });
  return out;
}

}  // namespace agent
