#include "collectors/filesystem.h"

#include "log/log.h"
#include "metrics/catalog.h"

namespace agent::collectors {

sys::MountFilter MakeMountFilter(const FileSysConfig& cfg) {
  sys::MountFilter f;
  f.fileSystem.white = sys::RegexpList(cfg.FileSystem.WhiteList, "filesys.fileSystem.whitelist");
  f.fileSystem.black = sys::RegexpList(cfg.FileSystem.Blacklist, "filesys.fileSystem.blacklist");
  f.mountDevice.white = sys::RegexpList(cfg.MountDevice.WhiteList, "filesys.mountDevice.whitelist");
  f.mountDevice.black = sys::RegexpList(cfg.MountDevice.Blacklist, "filesys.mountDevice.blacklist");
  f.mountPoint.white = sys::RegexpList(cfg.MountPoint.WhiteList, "filesys.mountPoint.whitelist");
  f.mountPoint.black = sys::RegexpList(cfg.MountPoint.Blacklist, "filesys.mountPoint.blacklist");
  return f;
}

DfCollector::DfCollector(ConfigHolder& config, metrics::AgentGauges& gauges,
                         std::string mounts_file, sys::StatfsFn statfs,
                         std::chrono::milliseconds statfs_limit)
    : config_(config),
      gauges_(gauges),
      mounts_file_(std::move(mounts_file)),
      statfs_(std::move(statfs), statfs_limit) {}

CollectorResult DfCollector::DfMetrics() {
  auto filter = filter_.Get(
      config_.Get(), [](const GlobalConfig& c) { return MakeMountFilter(c.Collector.FileSys); });
  auto mounts = sys::ListMountPoint(mounts_file_, *filter);
  if (!mounts.ok()) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }
  std::vector<std::string> points;
  points.reserve(mounts->size());
  for (const auto& m : *mounts) points.push_back(m.MountPoint);
  std::vector<Result<sys::FsStats>> answers = statfs_.Run(points);

  const std::string g(kGauge);
  MetricValues out;
  for (size_t i = 0; i < mounts->size(); ++i) {
    const sys::MountEntry& m = (*mounts)[i];
    if (!answers[i].ok()) {
      ERROR("[funcs][DfMetrics] collect disk capacity failed:", answers[i].error(), m.Device,
            m.MountPoint);
      continue;
    }
    sys::DeviceUsage u = sys::MakeDeviceUsage(m.Device, m.MountPoint, m.ReadOnly, *answers[i]);
    if (u.BlocksAll == 0) continue;
    std::string tag = "device=" + m.Device + ",mount=" + m.MountPoint;
    out.push_back(
        NewTaggedValue(catalog::DiskUsed.Name, g, tag, static_cast<double>(u.BlocksUsed)));
    out.push_back(
        NewTaggedValue(catalog::DiskFree.Name, g, tag, static_cast<double>(u.BlocksFree)));
    out.push_back(NewTaggedValue(catalog::DiskUsedPercent.Name, g, tag, u.BlocksUsedPercent));
    out.push_back(NewTaggedValue(catalog::DiskFreePercent.Name, g, tag, u.BlocksFreePercent));
    out.push_back(NewTaggedValue(catalog::DiskFsReadOnly.Name, g, tag, u.ReadOnly));
    if (u.InodesAll == 0) continue;
    out.push_back(
        NewTaggedValue(catalog::DiskInodesUsed.Name, g, tag, static_cast<double>(u.InodesUsed)));
    out.push_back(
        NewTaggedValue(catalog::DiskInodesFree.Name, g, tag, static_cast<double>(u.InodesFree)));
    out.push_back(NewTaggedValue(catalog::DiskInodesUsedPercent.Name, g, tag, u.InodesUsedPercent));
    out.push_back(NewTaggedValue(catalog::DiskInodesFreePercent.Name, g, tag, u.InodesFreePercent));
    std::initializer_list<std::string_view> labels{m.Device, m.MountPoint};
    gauges_.DfFree->Set(labels, static_cast<double>(u.BlocksFree));
    gauges_.DfUsed->Set(labels, static_cast<double>(u.BlocksUsed));
    gauges_.DfFreePercent->Set(labels, u.BlocksFreePercent);
    gauges_.DfUsedPercent->Set(labels, u.BlocksUsedPercent);
    gauges_.InodesFree->Set(labels, static_cast<double>(u.InodesFree));
    gauges_.InodesUsed->Set(labels, static_cast<double>(u.InodesUsed));
    gauges_.InodesFreePercent->Set(labels, u.InodesFreePercent);
    gauges_.InodesUsedPercent->Set(labels, u.InodesUsedPercent);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::collectors
