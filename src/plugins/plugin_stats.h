// The per-plugin figures every run leaves behind: latency of the latest run, the largest latency,
// the number of failed runs (all keyed by the plugin's ScriptName text), and the number of values
// decoded from numeric plugin output. Entries are never removed. Thread-safe: each table has its
// own reader/writer lock; readers get copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/env.h"

namespace agent::plugins {

using PluginFigures = std::map<std::string, int64_t>;

class PluginStats {
 public:
  PluginStats() = default;
  PluginStats(const PluginStats&) = delete;
  PluginStats& operator=(const PluginStats&) = delete;

  // Records a run of `script_name` that began at `start` and ended at `now` (whole milliseconds):
  // the current latency, and the maximum when it is larger. Logs the latency line. Returns it.
  int64_t UpdateLatency(MonoTime start, MonoTime now, const std::string& script_name);
  // One more failed run of `script_name`.
  void UpdateFailedNum(const std::string& script_name);
  // Values decoded from numeric plugin output.
  void AddProcessed(int64_t n) { processed_.fetch_add(n, std::memory_order_relaxed); }

  // Snapshots, taken under each table's shared lock.
  PluginFigures GetCurrentLatencyMap() const;
  PluginFigures GetMaxLantencyMap() const;
  PluginFigures GetFailedNumMap() const;
  // PluginProcessNum.
  int64_t PluginProcessNum() const { return processed_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex latency_mu_;  // PluginLatencyMapLocker
  PluginFigures latency_;                 // PluginLatencyMap
  mutable std::shared_mutex max_mu_;      // PluginMaxLatencyLocker
  PluginFigures max_latency_;             // PluginMaxLatencyMap
  mutable std::shared_mutex failed_mu_;   // PluginFailedLatencyLocker
  PluginFigures failed_;                  // PluginFailedLatencyMap
  std::atomic<int64_t> processed_{0};     // PluginProcessNum
};

}  // namespace agent::plugins
