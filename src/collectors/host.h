// The host collectors of CPU, memory, load, file systems, disk I/O and network, with their
// history tables, built over one set of kernel paths.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/pool.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/filesystem.h"
#include "collectors/memory_load.h"
#include "collectors/network.h"
#include "config/config.h"
#include "metrics/registry.h"
#include "sys/fs_usage.h"
#include "sys/host_paths.h"

namespace agent::collectors {

struct HostOptions {
  sys::HostPaths paths;  // /proc, /sys, /proc/mounts by default
  // Kernel release for the diskstats layout check; nullopt: ask uname.
  std::optional<std::string> kernel_release;
  Env* env = nullptr;  // stamps disk and network readings; nullptr: the real environment
  // Where statfs calls run (a hanging mount must not block the loop); null runs them inline.
  WorkPool* pool = nullptr;
  sys::StatfsFn statfs = sys::RealStatfs;
  std::chrono::milliseconds statfs_limit = std::chrono::seconds(5);
};

class HostCollectors {
 public:
  // Builds the collectors; each registers its own gauges with `registry`.
  HostCollectors(ConfigHolder& config, metrics::Registry& registry, HostOptions opts = {});
  HostCollectors(const HostCollectors&) = delete;
  HostCollectors& operator=(const HostCollectors&) = delete;

  CpuCollector cpu;
  MemLoadCollector memload;
  DfCollector df;
  DiskIoCollector disk;
  NetCollector net;
};

}  // namespace agent::collectors
