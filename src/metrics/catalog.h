// The metric catalogue: the built-in metric names with their Chinese display names and English
// annotations, grouped by category. Collectors take their metric names from the records; the
// local HTTP interface serves the overview table as JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent::catalog {

// One catalogue record.
struct Metric {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("NameCHN", NameCHN);
    v("Annotation", Annotation);
  }
};

// Catalogue categories.
using MetricType = std::string_view;
inline constexpr MetricType CPU = "cpu";
inline constexpr MetricType DISK = "disk";
inline constexpr MetricType IO = "io";
inline constexpr MetricType LOAD = "load";
inline constexpr MetricType NET = "net";
inline constexpr MetricType MEM = "memory";
inline constexpr MetricType SOCKET = "socket";
inline constexpr MetricType PROC = "process";
inline constexpr MetricType KLOG = "kernel_log";
inline constexpr MetricType SELF = "self_monitor";

// The records, one process-wide constant each.
extern const Metric CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem,
    CpuSteal, CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85,
    CpuSoftIrqHigher90;
extern const Metric DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly,
    DiskInodesFree, DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent;
extern const Metric DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite,
    DiskIoWriteReq, DiskIoWrqm;
extern const Metric LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
extern const Metric ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage,
    ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ, ProcCountUsedPercent,
    ProcTotalCount;

// Category -> its records in order; the five categories without a list map to an empty list.
// Built once, never changed.
const std::map<std::string, std::vector<Metric>>& MetricOverview();

// JSON form of the overview: keys ascending, each an array of {"Name","NameCHN","Annotation"}
// objects, null for a category without a list.
std::string MetricOverviewJson();

}  // namespace agent::catalog
