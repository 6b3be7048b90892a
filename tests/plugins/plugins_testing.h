// Shared pieces of the plugin tests: a sender that records what a run hands over, and a
// configuration for a plugin directory.
#pragma once

#include <vector>

#include "config/config.h"
#include "plugins/plugin_run.h"

namespace agent::plugins::ptest {

class RecordingSender : public PluginSender {
 public:
  Task<void> Deliver(std::vector<MetricValue> values) override {
    updates.push_back(std::move(values));
    co_return;
  }
  Task<Status> StringUpdate(std::vector<StringValue> values) override {
    strings.push_back(std::move(values));
    co_return Status::Ok();
  }
  std::vector<std::vector<MetricValue>> updates;
  std::vector<std::vector<StringValue>> strings;
};

inline GlobalConfig PluginConfig(const std::string& dir, const std::string& gray = "") {
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.2";
  cfg.Plugin.Dir = dir;
  cfg.Transfer.Gray = gray;
  cfg.Heartbeat.Interval = 30;
  return cfg;
}

inline MonitorItem Item(const std::string& names, const std::string& sums, int64_t report_type = 0,
                        int64_t frequency = 60, const std::string& metric = "app.check") {
  MonitorItem m;
  m.set_scriptname(names);
  m.set_scriptmd5(sums);
  m.set_reporttype(report_type);
  m.set_frequency(frequency);
  m.set_metricname(metric);
  return m;
}

}  // namespace agent::plugins::ptest
