// The process figures the exposition carries besides the agent's gauges: CPU seconds (a
// counter), resident and virtual memory, start time, open and maximum descriptors, and the
// constant agent_build_info{version,commit} 1. Each is read when the registry is gathered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/registry.h"

namespace agent::collectors {

// A family of one sample, read by a function at gathering time; no sample when it gives none.
class FuncCollector : public metrics::Collector {
 public:
  FuncCollector(const metrics::Opts& opts, const char* type,
                std::vector<std::pair<std::string, std::string>> const_labels,
                std::function<std::optional<double>()> read);
  const char* Type() const override { return type_; }
  void Collect(std::vector<metrics::Sample>& out) const override;

 private:
  const char* type_;
  std::vector<std::pair<std::string, std::string>> labels_;
  std::function<std::optional<double>()> read_;
};

// Registers agent_event_loop_lag_seconds, read from `lag_seconds` at each gathering.
void RegisterLoopLag(metrics::Registry& registry, std::function<double()> lag_seconds);

// Registers the six process families for process `pid` and the build information.
void RegisterProcessMetrics(metrics::Registry& registry, int pid, const std::string& proc_root,
                            const std::string& version, const std::string& commit);

}  // namespace agent::collectors
