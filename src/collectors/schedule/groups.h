// The fifteen collector groups: which collectors run together, and at which interval.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// One row of the group table: the interval key and the collectors' names, in calling order.
struct GroupRow {
  IntervalKey interval;
  std::vector<std::string_view> collectors;
};

// The fifteen groups, in order. Every collector of the agent is named here; a name without a
// function in the catalogue given to BuildMappers is left out of its group.
const std::vector<GroupRow>& GroupTable();

// The configured interval of a key (before the fallback).
int64_t IntervalOf(const GlobalConfig& cfg, IntervalKey key);

// Collector functions by short name ("DfMetrics").
using CollectorCatalog = std::map<std::string, CollectorEntry, std::less<>>;

// The groups of the table with their functions and intervals (0 or less counts as 60).
std::vector<FuncsAndInterval> BuildMappers(const GlobalConfig& cfg, const CollectorCatalog& funcs);

// The qualified name of a collector, for log lines ("agent/funcs.DfMetrics").
const std::string& GetFunctionName(const CollectorFunc& f);
std::string QualifiedName(std::string_view short_name);

}  // namespace agent::collect
