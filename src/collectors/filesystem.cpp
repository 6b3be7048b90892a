/*
 * Turns the mount table into capacity and inode values: DfMetrics filters the mounts by the
 * configured lists, asks Statfs for one after another, then makes tagged values and gauges from
 * the answers. Statfs runs the blocking call on the pool with a time limit and notes a timed-out
 * mount in hanging_, so later rounds refuse it at once until the old call has returned. The map
 * itself belongs to the loop; a pool thread shares just the atomic flag held in it.
 */
#include "collectors/filesystem.h"

#include "log/log.h"
#include "metrics/catalog.h"

namespace agent::collectors {

sys::MountFilter MakeMountFilter(const FileSysConfig& cfg) {
  sys::MountFilter f;
  f.file_system.white =
      sys::RegexpList(Items(cfg.FileSystem.WhiteList), "filesys.fileSystem.whitelist");
  f.file_system.black =
      sys::RegexpList(Items(cfg.FileSystem.Blacklist), "filesys.fileSystem.blacklist");
  f.mount_device.white =
      sys::RegexpList(Items(cfg.MountDevice.WhiteList), "filesys.mountDevice.whitelist");
  f.mount_device.black =
      sys::RegexpList(Items(cfg.MountDevice.Blacklist), "filesys.mountDevice.blacklist");
  f.mount_point.white =
      sys::RegexpList(Items(cfg.MountPoint.WhiteList), "filesys.mountPoint.whitelist");
  f.mount_point.black =
      sys::RegexpList(Items(cfg.MountPoint.Blacklist), "filesys.mountPoint.blacklist");
  return f;
}

// The eight vectors share the label order device, mount, which DfMetrics repeats when it sets
// them; changing it here alone would swap the two.
DfGauges::DfGauges(metrics::Registry& r)
    : DfFree(metrics::HostGaugeVec(r, "disk_df_free", "node disk df free", {"device", "mount"})),
      DfUsed(metrics::HostGaugeVec(r, "disk_df_used", "node disk df used", {"device", "mount"})),
      DfFreePercent(metrics::HostGaugeVec(r, "disk_df_free_percent", "node disk df free percent",
                                          {"device", "mount"})),
      DfUsedPercent(metrics::HostGaugeVec(r, "disk_df_used_percent", "node disk df used percent",
                                          {"device", "mount"})),
      InodesFree(metrics::HostGaugeVec(r, "disk_inodes_free", "node disk inodes free",
                                       {"device", "mount"})),
      InodesUsed(metrics::HostGaugeVec(r, "disk_inodes_used", "node disk inodes used",
                                       {"device", "mount"})),
      InodesFreePercent(metrics::HostGaugeVec(
          r, "disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"})),
      InodesUsedPercent(metrics::HostGaugeVec(
          r, "disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"})) {}

DfCollector::DfCollector(ConfigHolder& config, metrics::Registry& registry, std::string mounts_file,
                         sys::StatfsFn statfs, std::chrono::milliseconds statfs_limit,
                         WorkPool* pool)
    : gauges(registry),
      config_(config),
      mounts_file_(std::move(mounts_file)),
      statfs_(std::move(statfs)),
      limit_(statfs_limit),
      pool_(pool) {}

std::vector<std::string> DfCollector::Hanging() const {
  std::vector<std::string> out;
  for (const auto& [point, done] : hanging_) {
    if (!done->load()) out.push_back(point);
  }
  return out;
}

// With a 5000 ms limit, a call that needs 12 s fails its mount at 5 s. Requests before the 12 s
// mark get an error without a new call, and the first one after it drops the entry and tries
// again.
Task<Result<sys::FsStats>> DfCollector::Statfs(std::string point) {
  if (!pool_) co_return statfs_(point);
  auto it = hanging_.find(point);
  if (it != hanging_.end()) {
    if (!it->second->load()) co_return Error{"statfs " + point + ": an earlier call still hangs"};
    hanging_.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The job owns copies of the function, the path and the flag, since after a timeout it goes on
  // running when this coroutine's frame is gone.
  std::function<Result<sys::FsStats>()> job = [fn = statfs_, point, done] {
    Result<sys::FsStats> out = fn(point);
    // Set once the call has come back, whatever its result, so an error answer also frees the
    // mount for another try.
    done->store(true);
    return out;
  };
  std::optional<Result<sys::FsStats>> r =
      co_await pool_->Await<Result<sys::FsStats>>(std::move(job), limit_);
  if (!r) {
    // Recorded after the wait, so a call that answers in time never enters the map. If the job
    // finishes between the timeout and this line, the flag is already true and the next request
    // simply clears the entry.
    hanging_[point] = done;
    co_return Error{"statfs " + point + ": no answer within " + std::to_string(limit_.count()) +
                    " ms"};
  }
  co_return std::move(*r);
}

Task<CollectorResult> DfCollector::DfMetrics() {
  auto filter = filter_.Get(
      config_.Get(), [](const GlobalConfig& c) { return MakeMountFilter(c.Collector.FileSys); });
  auto mounts = sys::ListMountPoint(mounts_file_, *filter);
  if (!mounts.ok()) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    co_return std::nullopt;
  }
  std::vector<Result<sys::FsStats>> answers;
  answers.reserve(mounts->size());
  for (const auto& m : *mounts) {
    // Awaited one after another: three mounts that newly hang with a 5 s limit add 15 s to this
    // round. Failures are stored too, because answers[i] must belong to mounts[i] in the loop
    // below.
    Result<sys::FsStats> a = co_await Statfs(m.MountPoint);
    answers.push_back(std::move(a));
  }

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
    // Pseudo file systems such as proc report zero blocks and have no capacity to show.
    if (u.BlocksAll == 0) continue;
    std::string tag = "device=" + m.Device + ",mount=" + m.MountPoint;
    out.push_back(
        NewTaggedValue(catalog::DiskUsed.Name, g, tag, static_cast<double>(u.BlocksUsed)));
    out.push_back(
        NewTaggedValue(catalog::DiskFree.Name, g, tag, static_cast<double>(u.BlocksFree)));
    out.push_back(NewTaggedValue(catalog::DiskUsedPercent.Name, g, tag, u.BlocksUsedPercent));
    out.push_back(NewTaggedValue(catalog::DiskFreePercent.Name, g, tag, u.BlocksFreePercent));
    out.push_back(NewTaggedValue(catalog::DiskFsReadOnly.Name, g, tag, u.ReadOnly));
    // Some file systems, btrfs for one, report no inode total. The five values above stay in the
    // list, and the gauges below are not touched for them.
    if (u.InodesAll == 0) continue;
    out.push_back(
        NewTaggedValue(catalog::DiskInodesUsed.Name, g, tag, static_cast<double>(u.InodesUsed)));
    out.push_back(
        NewTaggedValue(catalog::DiskInodesFree.Name, g, tag, static_cast<double>(u.InodesFree)));
    out.push_back(NewTaggedValue(catalog::DiskInodesUsedPercent.Name, g, tag, u.InodesUsedPercent));
    out.push_back(NewTaggedValue(catalog::DiskInodesFreePercent.Name, g, tag, u.InodesFreePercent));
    // Views into the strings of mounts, which stays alive for the whole loop.
    std::initializer_list<std::string_view> labels{m.Device, m.MountPoint};
    gauges.DfFree->Set(labels, static_cast<double>(u.BlocksFree));
    gauges.DfUsed->Set(labels, static_cast<double>(u.BlocksUsed));
    gauges.DfFreePercent->Set(labels, u.BlocksFreePercent);
    gauges.DfUsedPercent->Set(labels, u.BlocksUsedPercent);
    gauges.InodesFree->Set(labels, static_cast<double>(u.InodesFree));
    gauges.InodesUsed->Set(labels, static_cast<double>(u.InodesUsed));
    gauges.InodesFreePercent->Set(labels, u.InodesFreePercent);
    gauges.InodesUsedPercent->Set(labels, u.InodesUsedPercent);
  }
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

}  // namespace agent::collectors
