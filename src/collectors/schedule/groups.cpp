#include "collectors/schedule/groups.h"

namespace agent::collect {

const std::vector<GroupRow>& GroupTable() {
  using K = IntervalKey;
  static const auto* table = new std::vector<GroupRow>{
      /* 1 */ {K::TransferInterval, {"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}},
      /* 2 */ {K::DiskIo, {"IOStatsMetrics"}},
      /* 3 */ {K::TransferInterval, {"Top", "SocketStatSummaryMetrics"}},
      /* 4 */ {K::Load, {"LoadAvgMetrics"}},
      /* 5 */ {K::Mem, {"MemMetrics"}},
      /* 6 */ {K::Cpu, {"CpuMetrics"}},
      /* 7 */ {K::Net, {"NetMetrics"}},
      /* 8 */ {K::TransferInterval, {"DfMetrics"}},
      /* 9 */ {K::Agent, {"AgentMetrics"}},
      /* 10 */ {K::TransferInterval, {"ProcessPercent"}},
      /* 11 */ {K::TransferInterval, {"AgentAddrResolution"}},
      /* 12 */ {K::TransferInterval, {"AgentRetry"}},
      /* 13 */ {K::TransferInterval, {"FilledDataMetrics"}},
      /* 14 */ {K::TransferInterval, {"KernelLog"}},
      /* 15 */ {K::TransferInterval, {"OpenFileNum"}},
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
    if (g.Interval <= 0) g.Interval = 60;
    for (std::string_view name : row.collectors) {
      auto it = funcs.find(name);
      if (it == funcs.end() || !it->second) continue;  // built by a later part of the agent
      g.Fs.push_back(CollectorFunc{QualifiedName(name), it->second.fn, it->second.async});
    }
    out.push_back(std::move(g));
  }
  return out;
}

const std::string& GetFunctionName(const CollectorFunc& f) { return f.name; }

}  // namespace agent::collect
