// The spool replayer of one directory: once a second it takes the spool files that are old enough
// and not being written, newest first, sends their lines again in chunks of 1000 values, and
// deletes each file once it is fully delivered. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "config/clusters.h"
#include "metrics/metric_value.h"
#include "pipeline/counters.h"
#include "pipeline/spool.h"
#include "upstream/transfer_client.h"

namespace agent {

struct ReplayOptions {
  // Bound of the random pauses after a delivered chunk or file and between persistent retries,
  // in seconds: the integer part of 5 / 0.15.
  int64_t pause_bound = static_cast<int64_t>(5 / 0.15);
  // Seconds between the end of one pass and the start of the next.
  int64_t pass_interval = 1;
  // Values per request.
  size_t chunk = 1000;
};

class SpoolReplayer {
 public:
  // Replays `dir` to `cluster` (the directory of "datadir" goes to the main cluster, that of
  // "datadirgray" to the gray one). `main_dir` is the main spool directory, watched for newer
  // files by persistent retries.
  SpoolReplayer(EventLoop& loop, Cluster cluster, SpoolDir& dir, SpoolDir& main_dir,
                TransferSender& sender, PipelineCounters& counters, ReplayOptions options = {});
  SpoolReplayer(const SpoolReplayer&) = delete;
  SpoolReplayer& operator=(const SpoolReplayer&) = delete;

  // Starts the replayer task.
  void Start();
  // Ends the task at its next pause or call (a file being replayed stays on disk).
  void Stop() { scope_.Stop(); }
  size_t ActiveTasks() const { return scope_.Active(); }

  // One replay pass over the directory, newest file first. A file whose delivery fails ends the
  // pass; an entry that cannot be opened or read (a directory, a permission or an I/O error) is
  // passed over, with one error line per entry (not one per pass), and the next file is replayed.
  Task<void> Pass();
  // Sends the file at `path` in chunks and deletes it; true when fully delivered and deleted.
  Task<bool> ReadThroughBuff(std::string path);
  // Names of the entries passed over as unreadable (and already reported).
  const std::set<std::string>& unreadable() const { return unreadable_; }
  // Up to three attempts.
  Task<bool> SendData(std::shared_ptr<const EncodedBatch> batch);
  // Retries until delivered, or until a newer main spool file is waiting (false).
  Task<bool> PersistentSend(std::shared_ptr<const EncodedBatch> batch, int64_t bound);
  // True when the main spool directory has an eligible file newer than the last pass saw.
  bool CheckLatestFileChange();

  const std::string& directory() const { return dir_.path(); }

 private:
  Task<void> Run();
  // Sends one chunk (SendData, then PersistentSend); true when delivered.
  Task<bool> Deliver(std::vector<MetricValuePtr> chunk);
  // Notes the entry at `path` as unreadable for this pass; true the first time (log it then).
  bool Unreadable(const std::string& path);
  // The entry at `path` was read in full: a later failure is reported again.
  void Readable(const std::string& path);

  EventLoop& loop_;
  Cluster cluster_;
  SpoolDir& dir_;
  SpoolDir& main_dir_;
  TransferSender& sender_;
  PipelineCounters& counters_;
  ReplayOptions options_;
  Scope scope_;
  std::set<std::string> unreadable_;
  bool skipped_ = false;  // the file being replayed could not be opened or read
};

}  // namespace agent
