/*
 * Polls the heartbeat server on a loop task and turns each reply into published process and port
 * lists, a tidied plugin directory and a matching set of schedulers. SyncMinePlugins spawns the
 * polling task and, when gauges exist, the export task; each successful reply goes through Apply.
 * The two tables plugins_ and with_scheduler_ share their keys, so entries are added and removed
 * in both together. The runner is shared by all schedulers and also supplies the names of
 * downloads in progress and the figures that ExportGauges copies out.
 */
#include "plugins/plugins.h"

#include <stdlib.h>

#include <cstdio>

#include "base/file.h"
#include "log/log.h"

namespace agent::plugins {

// Resolving the path catches spellings and links that a text comparison would miss: "/usr/.."
// resolves to "/". A path that cannot be resolved gives null and counts as not root, so
// CleanPluginDir asks only after creating and listing the directory succeeded.
bool IsRootDir(const std::string& dir) {
  char* canonical = ::realpath(dir.c_str(), nullptr);
  const bool is_root = canonical && std::string(canonical) == "/";
  ::free(canonical);
  return is_root;
}

Plugins::Plugins(EventLoop& loop, ConfigHolder& config, HbsApi& hbs, Assignments& assignments,
                 PluginRunner& runner, metrics::Registry* registry)
    : loop_(loop),
      config_(config),
      hbs_(hbs),
      assignments_(assignments),
      runner_(runner),
      scope_(loop) {
  if (registry) {
    current_latency_ = metrics::HostGaugeVec(*registry, "plugin_current_latency",
                                             "node plugin current latency", {"plugin"});
    max_latency_ = metrics::HostGaugeVec(*registry, "plugin_max_latency", "node plugin max latency",
                                         {"plugin"});
    fail_num_ =
        metrics::HostGaugeVec(*registry, "plugin_fail_num", "node plugin fail number", {"plugin"});
  }
}

Plugins::~Plugins() {
  // scope_ is declared last and therefore destroyed before with_scheduler_. Stop zeroes each
  // scheduler's timer id, which keeps ~PluginScheduler from reaching for the scope's loop after
  // the scope is gone.
  for (auto& [key, s] : with_scheduler_) s->Stop();
}

int64_t Plugins::Period() const {
  const int64_t interval = config_.Get()->Heartbeat.Interval;
  return interval > 0 ? interval : 60;
}

void Plugins::SyncMinePlugins() {
  scope_.Spawn(SyncMinePluginsPass());
  if (current_latency_) scope_.Spawn(PluginsToPrometheus());
}

void Plugins::Stop() {
  scope_.Stop();
  for (auto& [key, s] : with_scheduler_) s->Stop();
}

Task<void> Plugins::SyncMinePluginsPass() {
  // The period is read once, when the task starts; a later change of the interval does not alter
  // this beat.
  const std::chrono::seconds period(Period());
  Env& env = loop_.env();
  // Fetches keep to a fixed beat of one period on the second grid: a cycle's own duration (the
  // call, the directory clean-up) does not push the next fetch back.
  MonoTime due = EventLoop::CeilSecond(env.Mono() + period);
  for (;;) {
    const MonoTime now = env.Mono();
    // With a period of 60 s and a fetch at 161, the next is due at 221. If the cycle lasts until
    // 230.4, the fetch moves to 231 and the one after it to 291.
    if (due < now) due = EventLoop::CeilSecond(now);  // a cycle longer than the period: no pile-up
    const bool slept = co_await scope_.Sleep(due - now);
    if (!slept) break;
    due += period;
    const std::string ip = config_.Get()->Ip;
    Result<zantor3lite::MonitorItemsResponse> reply = co_await hbs_.MinePlugins(ip);
    // A failed fetch leaves the lists, files and schedulers of the last good reply in place until
    // the next beat.
    if (!reply.ok()) continue;  // logged by the client
    // Stop may have come while the call was waiting; applying the reply now would start new
    // schedulers after it.
    if (scope_.stopping()) break;
    Apply(*reply);
  }
}

void Plugins::Apply(const zantor3lite::MonitorItemsResponse& reply) {
  loop_.AssertOnLoop("Plugins");
  // Both lists are replaced before the directory check, so they stay current even while plugins
  // are disabled.
  assignments_.SetProcesses(
      MonitorProcessList(reply.monitorprocesses().begin(), reply.monitorprocesses().end()));
  assignments_.SetPorts(PortList(reply.monitorports().begin(), reply.monitorports().end()));

  const std::string dir = config_.Get()->Plugin.Dir;
  if (dir.empty()) {
    if (!disabled_logged_) {
      INFOF("[cron][syncMinePlugins] plugin.dir is empty: plugins are disabled");
      disabled_logged_ = true;
    }
    ClearAllPlugins();
    return;
  }
  disabled_logged_ = false;
  // Cleaning sees the whole reply, including items without a checksum, which are never scheduled
  // but still protect their files. With no items, everything except downloads in progress is up
  // for removal.
  CleanPluginDir(dir, reply.monitoritems());

  if (reply.monitoritems_size() == 0) {
    INFOF("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    ClearAllPlugins();
    return;
  }
  PluginTable desired;
  for (const MonitorItem& item : reply.monitoritems()) {
    if (item.scriptmd5().empty()) continue;
    // When two items carry the same checksum, the later one replaces the earlier.
    desired[item.scriptmd5()] = item;
  }
  // A changed checksum is a new key: the old scheduler stops here before AddNewPlugins starts its
  // successor.
  DelNoUsePlugins(desired);
  AddNewPlugins(desired);
}

std::vector<std::string> Plugins::CleanPluginDir(
    const std::string& dir, const google::protobuf::RepeatedPtrField<MonitorItem>& items) {
  std::vector<std::string> removed;
  Status made = MkdirAll(dir, 0777);
  // A failure to create the directory is carried as a listing error, so one branch below handles
  // both.
  Result<std::vector<std::string>> entries =
      made.ok() ? ListDir(dir) : Result<std::vector<std::string>>(Error{made.error()});
  if (!entries.ok()) {
    // This cycle's clean-up is skipped; the next cycle tries again.
    PrintOut(log::Format("[cron][syncMinePlugins] Read dir error: %s\n", dir));
    ERRORF("[cron][syncMinePlugins] Read dir error: %s: %s", dir, entries.error());
    return removed;
  }
  if (IsRootDir(dir)) {
    if (!root_logged_) {
      ERRORF("[cron][syncMinePlugins] plugin dir %s is the root directory, never cleaned", dir);
      root_logged_ = true;
    }
    return removed;
  }
  root_logged_ = false;
  for (const std::string& name : *entries) {
    // An entry stays when its name occurs anywhere inside an assigned script name, so one name
    // that mentions several files protects each of them.
    bool keep = runner_.DownloadInFlight(name);
    for (int i = 0; i < items.size() && !keep; ++i)
      keep = items[i].scriptname().find(name) != std::string::npos;
    if (keep) continue;
    if (RemoveFile(JoinPath(dir, name)).ok()) {
      PrintOut(log::Format("[cron][syncMinePlugins] Succeed to delete file: %s\n", name), false);
      removed.push_back(name);
    } else {
      PrintOut(log::Format("[cron][syncMinePlugins] Fail to delete file: %s\n", name), false);
    }
  }
  std::fflush(stdout);
  return removed;
}

void Plugins::AddNewPlugins(const PluginTable& desired) {
  loop_.AssertOnLoop("Plugins");
  for (const auto& [key, item] : desired) {
    if (plugins_.count(key)) continue;
    PluginRunner* runner = &runner_;
    // The callback captures the runner and not this object, so the runner must outlive every run.
    RunFn run = [runner](MonitorItem plugin) { return runner->PluginRun(std::move(plugin)); };
    auto scheduler = PluginScheduler::NewPluginScheduler(item, std::move(run), scope_);
    // The scheduler's own record is stored because its frequency may have been corrected: an item
    // with 0 is kept here with 60.
    plugins_[key] = scheduler->Plugin();
    with_scheduler_[key] = scheduler;
    scheduler->Schedule();
  }
}

void Plugins::DeletePlugin(const std::string& md5) {
  auto it = with_scheduler_.find(md5);
  if (it != with_scheduler_.end()) {
    // Stopping cancels the timer; erasing then drops only the table's reference, and a run in
    // progress holds its own until it ends.
    it->second->Stop();
    with_scheduler_.erase(it);
  }
  plugins_.erase(md5);
}

void Plugins::DelNoUsePlugins(const PluginTable& desired) {
  loop_.AssertOnLoop("Plugins");
  // Keys are copied first because DeletePlugin erases from the map being walked, and its argument
  // must not refer to a key it erases.
  std::vector<std::string> gone;
  for (const auto& [key, item] : plugins_)
    if (!desired.count(key)) gone.push_back(key);
  for (const std::string& key : gone) DeletePlugin(key);
}

void Plugins::ClearAllPlugins() {
  std::vector<std::string> all;
  for (const auto& [key, item] : plugins_) all.push_back(key);
  for (const std::string& key : all) DeletePlugin(key);
}

void Plugins::ExportGauges() {
  // The three gauges are created together, so testing one covers all.
  if (!current_latency_) return;
  PluginStats& stats = runner_.stats();
  for (const auto& [name, v] : stats.GetCurrentLatencyMap())
    current_latency_->Set(std::vector<std::string>{"plugin=" + name}, static_cast<double>(v));
  for (const auto& [name, v] : stats.GetMaxLatencyMap())
    max_latency_->Set(std::vector<std::string>{"plugin=" + name}, static_cast<double>(v));
  for (const auto& [name, v] : stats.GetFailedNumMap())
    fail_num_->Set(std::vector<std::string>{"plugin=" + name}, static_cast<double>(v));
}

Task<void> Plugins::PluginsToPrometheus() {
  const int64_t period = Period();
  for (;;) {
    ExportGauges();
    const bool slept = co_await scope_.SleepSeconds(period);
    if (!slept) break;
  }
}

}  // namespace agent::plugins
