/*
 * Derives per-device disk rates from the difference between two readings held in one table.
 * UpdateDiskStats writes the table; IOStatsMetrics and IODelta read it through Delta, which
 * applies one of the difference functions to a device's pair. TS supplies the elapsed time that
 * turns a difference into a rate. The table has no lock and belongs to the event loop.
 */
#include "collectors/disk_io.h"

#include <mutex>

#include "log/log.h"
#include "metrics/catalog.h"

namespace agent::collectors {

// The argument order matters here and in the functions below: the result is unsigned, so swapped
// readings would wrap to a huge number.
uint64_t IOReadSectors(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.ReadSectors - P.ReadSectors;
}
uint64_t IOReadRequests(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.ReadRequests - P.ReadRequests;
}
uint64_t IOWriteRequests(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.WriteRequests - P.WriteRequests;
}
uint64_t IOWriteSectors(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.WriteSectors - P.WriteSectors;
}
uint64_t IOMsecTotal(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.MsecTotal - P.MsecTotal;
}
uint64_t IOReadMerged(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.ReadMerged - P.ReadMerged;
}
uint64_t IOWriteMerged(const sys::DiskStats& L, const sys::DiskStats& P) {
  return L.WriteMerged - P.WriteMerged;
}
uint64_t IOAwait(const sys::DiskStats& L, const sys::DiskStats& P) {
  uint64_t rd = L.MsecRead - P.MsecRead;
  uint64_t wr = L.MsecWrite - P.MsecWrite;
  uint64_t nr = L.ReadRequests - P.ReadRequests;
  uint64_t nw = L.WriteRequests - P.WriteRequests;
  if (nr + nw == 0) return 0;
  // Reads and writes are averaged together: 30 ms for 4 reads and 55 ms for 6 writes give 85 / 10
  // = 8.
  return (rd + wr) / (nr + nw);
}
uint64_t TS(const sys::DiskStats& L, const sys::DiskStats& P) {
  // A result of 0 makes IOStatsMetrics pass over the device.
  if (L.TS < P.TS) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(L.TS - P.TS).count());
}

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

uint64_t Delta(const DiskStatsPair& pair, DiskDeltaFn f) {
  // A missing reading counts as no change; through TS it also counts as no elapsed time.
  if (!pair[0] || !pair[1]) return 0;
  return f(*pair[0], *pair[1]);
}

}  // namespace

DiskIoGauges::DiskIoGauges(metrics::Registry& r)
    : IoReadRequests(
          metrics::HostGaugeVec(r, "disk_io_read_requests", "node disk read iops", {"device"})),
      IoWriteRequests(
          metrics::HostGaugeVec(r, "disk_io_write_requests", "node disk write iops", {"device"})),
      IoUtil(metrics::HostGaugeVec(r, "disk_io_util", "node disk io util", {"device"})),
      IoReadBytes(
          metrics::HostGaugeVec(r, "disk_io_read_bytes", "node disk io read bytes", {"device"})),
      IoWriteBytes(metrics::HostGaugeVec(r, "disk_io_Write_bytes", "node disk io write bytes",
                                         {"device"})) {}

// The header builds diskstats_file_ from the member proc_root_, which must therefore stay declared
// before it.
DiskIoCollector::DiskIoCollector(ConfigHolder& config, metrics::Registry& registry,
                                 std::string proc_root, std::string kernel_release, Env& env)
    : gauges(registry),
      config_(config),
      proc_root_(std::move(proc_root)),
      release_(std::move(kernel_release)),
      env_(env) {}

Status DiskIoCollector::UpdateDiskStats() {
  auto reading = sys::ListDiskStats(diskstats_file_, release_, env_.Now());
  if (!reading.ok()) {
    ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.error());
    return Error{reading.error()};
  }
  bound_.AssertOnLoop("DiskIoCollector");
  // Taken before the loop, which may itself add entries to the table. The first reading meets an
  // empty table, so any devices it lists take the rebuild path.
  bool same_count = reading->size() == diskStatsMap_.size();
  DiskStatsMap temp;
  for (sys::DiskStats& r : *reading) {
    auto it = diskStatsMap_.find(r.Device);
    // Whole seconds are compared, not the distance: readings at 10.2 and 10.9 count as the same,
    // while 10.9 and 11.1 do not.
    if (it != diskStatsMap_.end() && it->second[0] &&
        UnixSeconds(r.TS) == UnixSeconds(it->second[0]->TS)) {
      // Without this copy the device would vanish when temp replaces the table.
      if (!same_count) temp[r.Device] = it->second;
      continue;
    }
    std::optional<sys::DiskStats> prev;
    if (it != diskStatsMap_.end()) prev = std::move(it->second[0]);
    // Both slots get the same reading, so the elapsed time is 0 and the device yields no values
    // until a later reading arrives. The copies must be made before r is moved from below.
    if (!same_count) temp[r.Device] = DiskStatsPair{r, r};
    // The key needs its own copy, because the right side of the assignment is evaluated first and
    // moves r away.
    std::string name = r.Device;
    diskStatsMap_[name] = DiskStatsPair{std::move(r), std::move(prev)};
  }
  if (!same_count) diskStatsMap_ = std::move(temp);
  return Status::Ok();
}

DiskStatsMap DiskIoCollector::GetDiskStats() const {
  bound_.AssertOnLoop("DiskIoCollector");
  return diskStatsMap_;
}

uint64_t DiskIoCollector::IODelta(const std::string& device, DiskDeltaFn f) const {
  bound_.AssertOnLoop("DiskIoCollector");
  auto it = diskStatsMap_.find(device);
  if (it == diskStatsMap_.end()) return 0;
  return Delta(it->second, f);
}

CollectorResult DiskIoCollector::IOStatsMetrics() {
  auto lists = devices_.Get(config_.Get(), [](const GlobalConfig& c) {
    return sys::RegexpFilter{sys::RegexpList(Items(c.Collector.DiskStats.DeviceName.WhiteList),
                                             "diskstats.deviceName.whitelist"),
                             sys::RegexpList(Items(c.Collector.DiskStats.DeviceName.Blacklist),
                                             "diskstats.deviceName.blacklist")};
  });
  const std::string g(kGauge);
  MetricValues out;
  bound_.AssertOnLoop("DiskIoCollector");
  for (const auto& [d, pair] : diskStatsMap_) {
    if (!sys::CheckRegexpList(d, lists->white, true) ||
        !sys::CheckRegexpList(d, lists->black, false))
      continue;
    uint64_t duration = Delta(pair, TS);
    uint64_t secs = duration / 1000;
    // Guards the divisions below; readings less than a second apart, or a device without a
    // previous one, end here.
    if (secs == 0) continue;
    uint64_t r_sec = Delta(pair, IOReadSectors);
    uint64_t w_sec = Delta(pair, IOWriteSectors);
    uint64_t use = Delta(pair, IOMsecTotal);
    uint64_t riops = Delta(pair, IOReadRequests);
    uint64_t wiops = Delta(pair, IOWriteRequests);
    uint64_t await = Delta(pair, IOAwait);
    uint64_t rrqm = Delta(pair, IOReadMerged);
    uint64_t wrqm = Delta(pair, IOWriteMerged);

    // Integer division comes first, so fractions are dropped: 5001 sectors over 2500 ms give secs
    // = 2, then 2500 sectors per second, then 1280000 bytes.
    double read_bytes = static_cast<double>(r_sec / secs * 512);
    double write_bytes = static_cast<double>(w_sec / secs * 512);
    // Both figures are in milliseconds, so 500 busy out of 2000 elapsed gives 25. The cap holds
    // the result at 100 when the busy time exceeds the measured interval.
    double util =
        use <= duration ? static_cast<double>(use) / static_cast<double>(duration) * 100 : 100;
    std::string tag = "device=" + d;
    out.push_back(NewTaggedValue(catalog::DiskIoRead.Name, g, tag, read_bytes));
    out.push_back(NewTaggedValue(catalog::DiskIoWrite.Name, g, tag, write_bytes));
    out.push_back(
        NewTaggedValue(catalog::DiskIoReadReq.Name, g, tag, static_cast<double>(riops / secs)));
    out.push_back(
        NewTaggedValue(catalog::DiskIoWriteReq.Name, g, tag, static_cast<double>(wiops / secs)));
    out.push_back(
        NewTaggedValue(catalog::DiskIoWait.Name, g, tag, static_cast<double>(await / secs)));
    out.push_back(
        NewTaggedValue(catalog::DiskIoRrqm.Name, g, tag, static_cast<double>(rrqm / secs)));
    out.push_back(
        NewTaggedValue(catalog::DiskIoWrqm.Name, g, tag, static_cast<double>(wrqm / secs)));
    gauges.IoReadRequests->Set({d}, static_cast<double>(riops));
    gauges.IoWriteRequests->Set({d}, static_cast<double>(wiops));
    gauges.IoUtil->Set({d}, util);
    gauges.IoReadBytes->Set({d}, read_bytes);
    gauges.IoWriteBytes->Set({d}, write_bytes);
    out.push_back(NewTaggedValue(catalog::DiskIoUtil.Name, g, tag, util));
  }
  // RunPass logs a missing list as an error and carries on with the group's next collector.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::collectors
