// The on-disk spool: batches that could not be delivered, one JSON metric value per line, in files
// named by the Unix time of their creation. Spool holds what the writer (the batch sender) and the
// replayers share: the choice of the file a batch goes to, the marks of files being written, and
// the newest eligible file seen by a replay pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expiring_map.h"
#include "config/config.h"
#include "metrics/metric_value.h"

namespace agent {

// The kind of the "being written" mark.
using FileOperate = bool;

// The mark of one spool file (keyed by its bare name, so a name present in both spool directories
// shares one mark).
struct FileStateLock {
  std::mutex lock;
  FileOperate IsWriting = false;
  std::string FileName;
};

// One spool file seen by a directory listing: its name and the number it reads as.
struct SpoolFile {
  int64_t stamp = 0;
  std::string name;
};

// The spool line of a value: its JSON form and a line feed, or a bare line feed when the value
// cannot be written as JSON (a number that is NaN or infinite).
void AppendSpoolLine(std::string& out, const MetricValue& v);

// Reads the line (without its line feed) into `out`, which should be a fresh value: the result is
// the codec's (json::Decode), with a fast path for the plain lines the writer produces.
Status DecodeSpoolLine(std::string_view line, MetricValue& out);

// The default text form of a value, for log lines.
std::string MetricValueText(const MetricValue& v);

class Spool {
 public:
  // "splittime" and "retentiontime" of the "resend" section are read from `config` at each use.
  // Marks expire one hour after they were last set and are purged every ten hours.
  Spool(ConfigHolder& config, Clock& clock);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends `values` to a spool file in `directory`. `key` names the setting the directory came
  // from ("datadir" or "datadirgray") for the log line of an empty directory. Failures are logged
  // here; the caller learns nothing. Thread-safe (writers are serialised).
  void startToStore(const std::string& directory, const std::vector<MetricValuePtr>& values,
                    std::string_view key = "datadir");

  // Chooses the file of `directory` a batch is appended to (creating the directory, and a new
  // file named after the current time when no recent one exists). Empty when none could be had.
  std::string getDataFileName(const std::string& directory);
  // Creates a new, empty file named after the current time in `directory` and makes it the
  // current one. Empty when it cannot be created.
  std::string NewDataFile(const std::string& directory);

  // Appends `values` as lines to the file at `path` (created if missing), marking its name as
  // being written for the duration.
  void StoreThroughBuff(const std::string& path, const std::vector<MetricValuePtr>& values);

  void ModifyFileState(const std::string& name, bool writing);
  bool GetFileState(const std::string& name);

  // The files of `directory` old enough for replay and not being written, oldest first. Deletes
  // the files older than "retentiontime" on the way.
  std::vector<SpoolFile> getFileNameArr(int64_t now, const std::string& directory);

  // Creation time (and name) of the spool file this process created last; 0 before the first.
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }

  // Newest eligible file seen at the start of the last replay pass of either replayer.
  std::atomic<int64_t> LatestFileName{0};

 private:
  ConfigHolder& config_;
  Clock& clock_;
  std::mutex store_mu_;  // one writer at a time
  std::atomic<int64_t> storeTimeStamp_{0};
  ExpiringMap<std::string, std::shared_ptr<FileStateLock>> FileStateMap;
};

}  // namespace agent
