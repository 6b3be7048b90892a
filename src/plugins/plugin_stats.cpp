/*
 * Keeps run latencies, their maxima and failure counts in maps keyed by script name;
 * PluginRunner's runs write them and the gauge export reads copies.
 */
#include "plugins/plugin_stats.h"

#include "log/log.h"

namespace agent::plugins {

int64_t PluginStats::UpdateLatency(MonoTime start, MonoTime now, const std::string& script_name) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  bound_.AssertOnLoop("PluginStats");
  latency_[script_name] = ms;
  auto it = max_latency_.find(script_name);
  // A first run is stored even at 0 ms; runs of 120, 80 and 200 ms leave maxima of 120, 120 and
  // 200.
  if (it == max_latency_.end() || it->second < ms) max_latency_[script_name] = ms;
  INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", script_name, ms);
  return ms;
}

void PluginStats::UpdateFailedNum(const std::string& script_name) {
  bound_.AssertOnLoop("PluginStats");
  ++failed_[script_name];
}

PluginFigures PluginStats::GetCurrentLatencyMap() const {
  bound_.AssertOnLoop("PluginStats");
  return latency_;
}

PluginFigures PluginStats::GetMaxLatencyMap() const {
  bound_.AssertOnLoop("PluginStats");
  return max_latency_;
}

PluginFigures PluginStats::GetFailedNumMap() const {
  bound_.AssertOnLoop("PluginStats");
  return failed_;
}

}  // namespace agent::plugins
