// Disk I/O rates from the two latest /proc/diskstats readings of every device.
//
// The CPU-and-disk sampler calls UpdateDiskStats about once per second; the disk-I/O collection
// group calls IOStatsMetrics; the "/api/cache" handler calls GetDiskStats.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/result.h"
#include "collectors/per_config.h"
#include "config/config.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "sys/diskstats.h"
#include "sys/regexp_list.h"

namespace agent::collectors {

// Slot 0: latest reading; slot 1: the previous one, or empty.
using DiskStatsPair = std::array<std::optional<sys::DiskStats>, 2>;
using DiskStatsMap = std::map<std::string, DiskStatsPair>;

// Deltas of one device's pair, latest (L) minus previous (P), unsigned.
uint64_t IOReadSectors(const sys::DiskStats& L, const sys::DiskStats& P);
uint64_t IOReadRequests(const sys::DiskStats& L, const sys::DiskStats& P);
uint64_t IOWriteRequests(const sys::DiskStats& L, const sys::DiskStats& P);
uint64_t IOWriteSectors(const sys::DiskStats& L, const sys::DiskStats& P);
uint64_t IOMsecTotal(const sys::DiskStats& L, const sys::DiskStats& P);
uint64_t IOReadMerged(const sys::DiskStats& L, const sys::DiskStats& P);
uint64_t IOWriteMerged(const sys::DiskStats& L, const sys::DiskStats& P);
// Average milliseconds per completed request (integer division); 0 without requests.
uint64_t IOAwait(const sys::DiskStats& L, const sys::DiskStats& P);
// Whole milliseconds between the readings; 0 when the clock went backwards.
uint64_t TS(const sys::DiskStats& L, const sys::DiskStats& P);

using DiskDeltaFn = uint64_t (*)(const sys::DiskStats&, const sys::DiskStats&);

// The disk I/O gauges, label device.
struct DiskIoGauges {
  explicit DiskIoGauges(metrics::Registry& registry);
  std::shared_ptr<metrics::GaugeVec> IoReadRequests, IoWriteRequests, IoUtil, IoReadBytes,
      IoWriteBytes;
};

class DiskIoCollector {
 public:
  // Checks every later call against `loop`'s thread (debug builds): the sampler, the
  // collection and the HTTP handlers all run on the loop.
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }
  // `kernel_release` is the running kernel's release (uname), used to check the line layout;
  // `env` stamps the readings.
  DiskIoCollector(ConfigHolder& config, metrics::Registry& registry, std::string proc_root,
                  std::string kernel_release, Env& env);

  DiskIoGauges gauges;

  // Reads /proc/diskstats and shifts every device's pair. A reading in the same whole second as
  // a device's latest one leaves that device alone. When the number of devices changed, the
  // table is rebuilt: devices not read are dropped and every device with a new reading starts
  // again from it. A failed reading is logged and leaves the table as it was.
  Status UpdateDiskStats();
  // A copy of the table.
  DiskStatsMap GetDiskStats() const;
  // `f` applied to the device's pair; 0 when the device is unknown or has no previous reading.
  uint64_t IODelta(const std::string& device, DiskDeltaFn f) const;

  // Eight values per selected device with readings at least one whole second apart (tag
  // "device=<name>"); no list when no device produced values. Sets the five disk gauges.
  CollectorResult IOStatsMetrics();

 private:
  ConfigHolder& config_;
  std::string proc_root_;
  sys::KeptFile diskstats_file_{proc_root_ + "/diskstats"};  // read every second
  std::string release_;
  Env& env_;
  LoopBound bound_;
  DiskStatsMap diskStatsMap_;
  PerConfig<sys::RegexpFilter> devices_;
};

}  // namespace agent::collectors
