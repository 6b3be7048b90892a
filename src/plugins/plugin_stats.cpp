#include "plugins/plugin_stats.h"

#include <mutex>

#include "log/log.h"

namespace agent::plugins {

int64_t PluginStats::UpdateLatency(MonoTime start, MonoTime now, const std::string& script_name) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  {
    // Current before maximum: the only place that holds both.
    std::unique_lock cur(latency_mu_);
    std::unique_lock max(max_mu_);
    latency_[script_name] = ms;
    auto it = max_latency_.find(script_name);
    if (it == max_latency_.end() || it->second < ms) max_latency_[script_name] = ms;
  }
  INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", script_name, ms);
  return ms;
}

void PluginStats::UpdateFailedNum(const std::string& script_name) {
  std::unique_lock lk(failed_mu_);
  ++failed_[script_name];
}

PluginFigures PluginStats::GetCurrentLatencyMap() const {
  std::shared_lock lk(latency_mu_);
  return latency_;
}

PluginFigures PluginStats::GetMaxLantencyMap() const {
  std::shared_lock lk(max_mu_);
  return max_latency_;
}

PluginFigures PluginStats::GetFailedNumMap() const {
  std::shared_lock lk(failed_mu_);
  return failed_;
}

}  // namespace agent::plugins
