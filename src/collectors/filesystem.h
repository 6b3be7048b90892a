// File-system capacity and inode use of the mounts the configuration selects.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/pool.h"
#include "base/task.h"
#include "collectors/per_config.h"
#include "config/config.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "sys/fs_usage.h"
#include "sys/mounts.h"

namespace agent::collectors {

// The mount lists of collector.filesys, compiled.
sys::MountFilter MakeMountFilter(const FileSysConfig& cfg);

// The file-system gauges, labels device and mount.
struct DfGauges {
  explicit DfGauges(metrics::Registry& registry);
  std::shared_ptr<metrics::GaugeVec> DfFree, DfUsed, DfFreePercent, DfUsedPercent, InodesFree,
      InodesUsed, InodesFreePercent, InodesUsedPercent;
};

class DfCollector {
 public:
  // `statfs` answers for one mount point. With a `pool`, each call runs there, bounded by
  // `statfs_limit`: a call that does not return in time fails its mount point, which is then
  // skipped (with an error) until that call has returned, so a dead network mount costs one pool
  // thread and never the loop. Without a pool the calls run inline.
  DfCollector(ConfigHolder& config, metrics::Registry& registry,
              std::string mounts_file = "/proc/mounts", sys::StatfsFn statfs = sys::RealStatfs,
              std::chrono::milliseconds statfs_limit = std::chrono::seconds(5),
              WorkPool* pool = nullptr);

  DfGauges gauges;

  // Five values per selected mount with blocks (tag "device=<dev>,mount=<mp>"), four more when
  // it has inodes (and then its eight gauges are set); no list when nothing was produced or the
  // mount table cannot be read. A failing mount point is logged and skipped.
  Task<CollectorResult> DfMetrics();
  // Mount points whose statfs call has not returned yet.
  std::vector<std::string> Hanging() const;

 private:
  Task<Result<sys::FsStats>> Statfs(std::string point);

  ConfigHolder& config_;
  std::string mounts_file_;
  sys::StatfsFn statfs_;
  std::chrono::milliseconds limit_;
  WorkPool* pool_;
  // Mount point -> set once its timed-out call returns. Shared with the pool: the abandoned
  // statfs call sets it on a pool thread, the loop reads it.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> hanging_;
  PerConfig<sys::MountFilter> filter_;
};

}  // namespace agent::collectors
