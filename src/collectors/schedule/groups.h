// The fifteen collector groups: which collectors run together, and at which interval.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "config/config.h"
#include "metrics/metric.h"

namespace agent::collect {

// A collector function: returns its values, or no list on failure (already logged). Most run
// at once on the loop; those that must wait for blocking work (statfs) are tasks.
using CollectorFn = std::function<CollectorResult()>;
using AsyncCollectorFn = std::function<Task<CollectorResult>()>;

// A collector of the catalogue: one of the two forms.
struct CollectorEntry {
  CollectorFn fn = nullptr;
  AsyncCollectorFn async = nullptr;
  explicit operator bool() const { return fn || async; }
};

// A collector with the name log lines show for it (GetFunctionName).
struct CollectorFunc {
  std::string name;  // qualified, e.g. "agent/funcs.DfMetrics"
  CollectorFn fn = nullptr;
  AsyncCollectorFn async = nullptr;
};

// One collector group.
struct FuncsAndInterval {
  std::vector<CollectorFunc> Fs;  // called in this order on every tick
  int64_t Interval = 0;           // seconds
};

// The configuration key a group takes its interval from.
enum class IntervalKey { TransferInterval, DiskIo, Load, Mem, Cpu, Net, Agent };

// Every collector of the agent. The group table and the catalogue name collectors by these ids,
// so neither can name a collector that does not exist; the name texts are in the descriptors.
enum class CollectorId : uint8_t {
  PortMetrics,
  ProcessMetricsSafe,
  ProcessStatus,
  IOStatsMetrics,
  Top,
  SocketStatSummaryMetrics,
  LoadAvgMetrics,
  MemMetrics,
  CpuMetrics,
  NetMetrics,
  DfMetrics,
  AgentMetrics,
  ProcessPercent,
  AgentAddrResolution,
  AgentRetry,
  FilledDataMetrics,
  KernelLog,
  OpenFileNum,
};
inline constexpr size_t kCollectorCount = static_cast<size_t>(CollectorId::OpenFileNum) + 1;

// A collector of the catalogue: its id, its short name as log lines and the group table show it
// ("DfMetrics") and its function, empty until the part of the agent that owns it plugs it in.
struct CollectorDescriptor {
  CollectorId id;
  std::string_view name;
  CollectorEntry entry;
};

// The short name of a collector ("DfMetrics").
std::string_view CollectorName(CollectorId id);

// One row of the group table: the interval key and the collectors, in calling order.
struct GroupRow {
  IntervalKey interval;
  std::vector<CollectorId> collectors;
};

// The fifteen groups, in order. Every collector of the agent is in exactly one group; one
// without a function in the catalogue given to BuildMappers is left out of its group.
const std::vector<GroupRow>& GroupTable();

// The configured interval of a key (before the fallback).
int64_t IntervalOf(const GlobalConfig& cfg, IntervalKey key);

// The descriptors of every collector, by id, each with its function once one is set.
class CollectorCatalog {
 public:
  CollectorCatalog();
  // Sets (or replaces) the function of a collector.
  void Set(CollectorId id, CollectorEntry entry) { At(id).entry = std::move(entry); }
  const CollectorDescriptor& operator[](CollectorId id) const {
    return table_[static_cast<size_t>(id)];
  }

 private:
  CollectorDescriptor& At(CollectorId id) { return table_[static_cast<size_t>(id)]; }
  std::array<CollectorDescriptor, kCollectorCount> table_;
};

// The groups of the table with their functions and intervals (0 or less counts as 60).
std::vector<FuncsAndInterval> BuildMappers(const GlobalConfig& cfg, const CollectorCatalog& funcs);

// The qualified name of a collector, for log lines ("agent/funcs.DfMetrics").
const std::string& GetFunctionName(const CollectorFunc& f);
std::string QualifiedName(std::string_view short_name);

}  // namespace agent::collect
