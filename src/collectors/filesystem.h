// File-system capacity and inode use of the mounts the configuration selects.
#pragma once

#include <chrono>
#include <string>

#include "collectors/per_config.h"
#include "config/config.h"
#include "metrics/agent_gauges.h"
#include "metrics/metric.h"
#include "sys/fs_usage.h"
#include "sys/mounts.h"

namespace agent::collectors {

// The mount lists of collector.filesys, compiled.
sys::MountFilter MakeMountFilter(const FileSysConfig& cfg);

class DfCollector {
 public:
  // `statfs` answers for one mount point; each call is bounded by `statfs_limit`.
  DfCollector(ConfigHolder& config, metrics::AgentGauges& gauges,
              std::string mounts_file = "/proc/mounts", sys::StatfsFn statfs = sys::RealStatfs,
              std::chrono::milliseconds statfs_limit = std::chrono::seconds(5));

  // Five values per selected mount with blocks (tag "device=<dev>,mount=<mp>"), four more when
  // it has inodes (and then its eight gauges are set); no list when nothing was produced or the
  // mount table cannot be read. A failing mount point is logged and skipped.
  CollectorResult DfMetrics();

 private:
  ConfigHolder& config_;
  metrics::AgentGauges& gauges_;
  std::string mounts_file_;
  sys::BoundedStatfs statfs_;
  PerConfig<sys::MountFilter> filter_;
};

}  // namespace agent::collectors
