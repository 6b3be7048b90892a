// The on-disk spool: batches that could not be delivered, one JSON metric value per line (see
// spool_line.h), in files named by the Unix time of their creation.
//
// Spool holds what every spool directory shares: the name of the file this process created last
// (new batches follow it for "splittime" seconds, in either directory), the newest eligible file
// seen by a replay pass, and the marks of files being written (keyed by the bare file name, so a
// name present in both directories shares one mark). SpoolDir is one directory: where batches are
// appended, and which of its files are ready for replay.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/expiring_map.h"
#include "config/config.h"
#include "metrics/metric_value.h"

namespace agent {

// The mark of one spool file.
struct FileStateLock {
  bool IsWriting = false;
  std::string FileName;
};

// One spool file seen by a directory listing: its name and the number it reads as.
struct SpoolFile {
  int64_t stamp = 0;
  std::string name;
};

class Spool {
 public:
  // "splittime" and "retentiontime" of the "resend" section are read from `config` at each use.
  // Marks expire one hour after they were last set; PurgeMarks (every ten hours, by the owner)
  // frees the expired ones.
  Spool(ConfigHolder& config, Env& env);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // Checks every later call of the marks against `loop`'s thread (debug builds).
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }

  void ModifyFileState(const std::string& name, bool writing);
  bool GetFileState(const std::string& name);
  size_t PurgeMarks();

  // Creation time (and name) of the spool file this process created last; 0 before the first.
  int64_t store_time_stamp() const { return store_time_stamp_; }
  // Newest eligible file seen at the start of the last replay pass of either replayer.
  int64_t LatestFileName = 0;

  ConfigHolder& config() { return config_; }
  Env& env() { return env_; }

 private:
  friend class SpoolDir;
  ConfigHolder& config_;
  Env& env_;
  int64_t store_time_stamp_ = 0;
  LoopBound bound_;
  ExpiringMap<std::string, std::shared_ptr<FileStateLock>> FileStateMap;
};

class SpoolDir {
 public:
  // `key` names the setting the directory came from ("datadir", "datadirgray"), for log lines.
  SpoolDir(Spool& spool, std::string directory, std::string key);
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;

  const std::string& path() const { return dir_; }
  Spool& spool() { return spool_; }

  // Appends the values to the file of the moment (the one created last while it is younger than
  // "splittime", else the newest of the directory, else a new one). Failures are logged; the
  // result is the number of values written (0 when the batch could not be stored at all).
  size_t Store(const std::vector<MetricValuePtr>& values);
  size_t Store(const std::vector<const MetricValue*>& values);

  // Chooses the file a batch goes to when the last one created is too old (creating the
  // directory, and a new file named after the current time when no recent one exists). Empty
  // when none could be had.
  std::string GetDataFileName();
  // Creates a new, empty file named after the current time and makes it the current one. Empty
  // when it cannot be created.
  std::string NewDataFile();
  // Appends `values` as lines to the file at `path` (created if missing), marking its name as
  // being written for the duration. Returns the number of values written.
  size_t StoreThroughBuff(const std::string& path, const std::vector<const MetricValue*>& values);

  // The files old enough for replay and not being written, oldest first. Deletes the files older
  // than "retentiontime" on the way.
  std::vector<SpoolFile> GetFileNameArr(int64_t now);

 private:
  Spool& spool_;
  std::string dir_;
  std::string key_;
  std::set<std::string> remove_failed_;  // expired entries whose removal failed (reported)
};

}  // namespace agent
