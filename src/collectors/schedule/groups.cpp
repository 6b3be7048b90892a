/*
 * Holds the fixed tables of collectors and groups and combines them with the configuration into
 * runnable groups. kNames and the catalogue are indexed by CollectorId, GroupTable says which ids
 * run together, and IntervalOf picks the configured seconds. BuildMappers walks the group rows,
 * looks each id up in the catalogue and copies the functions that are set, so a function must be
 * in the catalogue before that call.
 */
#include "collectors/schedule/groups.h"

namespace agent::collect {

namespace {

struct NamedCollector {
  CollectorId id;
  std::string_view name;
};

// The name texts, in id order.
constexpr std::array<NamedCollector, kCollectorCount> kNames = {{
    {CollectorId::PortMetrics, "PortMetrics"},
    {CollectorId::ProcessMetricsSafe, "ProcessMetricsSafe"},
    {CollectorId::ProcessStatus, "ProcessStatus"},
    {CollectorId::IOStatsMetrics, "IOStatsMetrics"},
    {CollectorId::Top, "Top"},
    {CollectorId::SocketStatSummaryMetrics, "SocketStatSummaryMetrics"},
    {CollectorId::LoadAvgMetrics, "LoadAvgMetrics"},
    {CollectorId::MemMetrics, "MemMetrics"},
    {CollectorId::CpuMetrics, "CpuMetrics"},
    {CollectorId::NetMetrics, "NetMetrics"},
    {CollectorId::DfMetrics, "DfMetrics"},
    {CollectorId::AgentMetrics, "AgentMetrics"},
    {CollectorId::ProcessPercent, "ProcessPercent"},
    {CollectorId::AgentAddrResolution, "AgentAddrResolution"},
    {CollectorId::AgentRetry, "AgentRetry"},
    {CollectorId::FilledDataMetrics, "FilledDataMetrics"},
    {CollectorId::KernelLog, "KernelLog"},
    {CollectorId::OpenFileNum, "OpenFileNum"},
}};

// Lookups use the id as an index, so position i must hold id i. Swapping NetMetrics (9) and
// DfMetrics (10), for example, makes i = 9 see id 10 and stops the build; a missing last row
// leaves an empty name, which is caught too.
constexpr bool InIdOrder() {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (static_cast<size_t>(kNames[i].id) != i || kNames[i].name.empty()) return false;
  return true;
}
static_assert(InIdOrder(), "kNames must list every collector once, in id order");

}  // namespace

std::string_view CollectorName(CollectorId id) { return kNames[static_cast<size_t>(id)].name; }

// Each entry starts empty and tests false until Set fills it.
CollectorCatalog::CollectorCatalog() {
  for (size_t i = 0; i < kNames.size(); ++i) table_[i] = {kNames[i].id, kNames[i].name, {}};
}

const std::vector<GroupRow>& GroupTable() {
  using K = IntervalKey;
  using C = CollectorId;
  // Allocated once on first use and never freed, so the returned reference stays valid even during
  // static destruction. InIdOrder covers only kNames: a new id must be placed in a row here as
  // well, or no group calls it.
  static const auto* table = new std::vector<GroupRow>{
      /* 1 */ {K::TransferInterval, {C::PortMetrics, C::ProcessMetricsSafe, C::ProcessStatus}},
      /* 2 */ {K::DiskIo, {C::IOStatsMetrics}},
      /* 3 */ {K::TransferInterval, {C::Top, C::SocketStatSummaryMetrics}},
      /* 4 */ {K::Load, {C::LoadAvgMetrics}},
      /* 5 */ {K::Mem, {C::MemMetrics}},
      /* 6 */ {K::Cpu, {C::CpuMetrics}},
      /* 7 */ {K::Net, {C::NetMetrics}},
      /* 8 */ {K::TransferInterval, {C::DfMetrics}},
      /* 9 */ {K::Agent, {C::AgentMetrics}},
      /* 10 */ {K::TransferInterval, {C::ProcessPercent}},
      /* 11 */ {K::TransferInterval, {C::AgentAddrResolution}},
      /* 12 */ {K::TransferInterval, {C::AgentRetry}},
      /* 13 */ {K::TransferInterval, {C::FilledDataMetrics}},
      /* 14 */ {K::TransferInterval, {C::KernelLog}},
      /* 15 */ {K::TransferInterval, {C::OpenFileNum}},
  };
  return *table;
}

int64_t IntervalOf(const GlobalConfig& cfg, IntervalKey key) {
  switch (key) {
    case IntervalKey::TransferInterval:
      return cfg.Transfer.Interval;
    case IntervalKey::DiskIo:
      return cfg.Interval.DiskIo;
    case IntervalKey::Load:
      return cfg.Interval.Load;
    case IntervalKey::Mem:
      return cfg.Interval.Mem;
    case IntervalKey::Cpu:
      return cfg.Interval.Cpu;
    case IntervalKey::Net:
      return cfg.Interval.Net;
    case IntervalKey::Agent:
      return cfg.Interval.Agent;
  }
  // Reached only with a value outside the enumeration; BuildMappers turns the 0 into 60.
  return 0;
}

std::string QualifiedName(std::string_view short_name) {
  return "agent/funcs." + std::string(short_name);
}

std::vector<FuncsAndInterval> BuildMappers(const GlobalConfig& cfg, const CollectorCatalog& funcs) {
  std::vector<FuncsAndInterval> out;
  for (const GroupRow& row : GroupTable()) {
    FuncsAndInterval g;
    g.Interval = IntervalOf(cfg, row.interval);
    // The fallback stays in this group; the configuration record is not changed.
    if (g.Interval <= 0) g.Interval = 60;
    for (CollectorId id : row.collectors) {
      const CollectorDescriptor& c = funcs[id];
      if (!c.entry) continue;  // not plugged in (a test, or a part the agent was built without)
      g.Fs.push_back(CollectorFunc{QualifiedName(c.name), c.entry.fn, c.entry.async});
    }
    // A group is added even when Fs is empty, so the result has one element for each table row.
    out.push_back(std::move(g));
  }
  return out;
}

const std::string& GetFunctionName(const CollectorFunc& f) { return f.name; }

}  // namespace agent::collect
