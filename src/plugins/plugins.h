// Plugins: keeps the set of running plugin schedulers equal to the heartbeat server's assignment.
// Every heartbeat.interval seconds it fetches the assignment (MinePlugins), publishes the process
// and port lists, removes files of the plugin directory that no assigned script name mentions, and
// reconciles the schedulers by the assignment's checksum text: keys that disappeared are stopped
// first, new keys are started. A second task exports the plugin figures as three gauge vectors.
//
// An empty plugin.dir disables plugins (one log line). Loop thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "collectors/assignments.h"
#include "config/config.h"
#include "metrics/registry.h"
#include "plugins/plugin_run.h"
#include "plugins/scheduler.h"
#include "upstream/hbs_client.h"

namespace agent::plugins {

// Whether the canonical form of `dir` is "/" (such a plugin directory is never cleaned).
bool IsRootDir(const std::string& dir);

// Desired plugins: checksum text -> assignment.
using PluginTable = std::map<std::string, MonitorItem>;

class Plugins {
 public:
  // `registry` receives the three gauge vectors (may be null: no export). `assignments` receives
  // the process and port lists.
  Plugins(EventLoop& loop, ConfigHolder& config, HbsApi& hbs, Assignments& assignments,
          PluginRunner& runner, metrics::Registry* registry);
  ~Plugins();
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Starts the synchronisation task and the gauge-export task; returns at once.
  void SyncMinePlugins();
  // Ends both tasks and every scheduler (runs in progress finish).
  void Stop();
  // Tasks still running (the two loops and plugin runs).
  size_t ActiveTasks() const { return scope_.Active(); }

  // One synchronisation cycle on a reply of MinePlugins.
  void Apply(const zantor3lite::MonitorItemsResponse& reply);
  // Schedules every entry whose key is not scheduled yet (others are left as they run).
  void AddNewPlugins(const PluginTable& desired);
  // Stops and forgets every scheduled key that `desired` lacks.
  void DelNoUsePlugins(const PluginTable& desired);
  // Stops and forgets every scheduled plugin.
  void ClearAllPlugins();
  void DeletePlugin(const std::string& md5);
  // Removes the entries of `dir` that no item's ScriptName contains (temporary files of downloads
  // in progress stay); prints one line per entry. Returns the names removed. A directory whose
  // canonical path is "/" is never cleaned.
  std::vector<std::string> CleanPluginDir(
      const std::string& dir, const google::protobuf::RepeatedPtrField<MonitorItem>& items);
  // Sets the gauges from the figures' snapshots.
  void ExportGauges();

  // The tables: Plugins and PluginsWithScheduler.
  const PluginTable& plugins() const { return plugins_; }
  const std::map<std::string, std::shared_ptr<PluginScheduler>>& schedulers() const {
    return with_scheduler_;
  }

 private:
  Task<void> SyncMinePluginsPass();
  Task<void> PluginsToPrometheus();
  // heartbeat.interval, 60 when 0 or less.
  int64_t Period() const;

  EventLoop& loop_;
  ConfigHolder& config_;
  HbsApi& hbs_;
  Assignments& assignments_;
  PluginRunner& runner_;
  std::shared_ptr<metrics::GaugeVec> current_latency_;  // ProPluginCurrentLatency
  std::shared_ptr<metrics::GaugeVec> max_latency_;      // ProPluginMaxLatency
  std::shared_ptr<metrics::GaugeVec> fail_num_;         // ProPluginFailNum
  PluginTable plugins_;                                 // Plugins
  std::map<std::string, std::shared_ptr<PluginScheduler>> with_scheduler_;  // PluginsWithScheduler
  bool disabled_logged_ = false;
  bool root_logged_ = false;
  Scope scope_;
};

}  // namespace agent::plugins
