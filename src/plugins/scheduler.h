// PluginScheduler: the run loop of one assigned plugin. After a random start offset in
// [0, Frequency) seconds it runs the plugin once per Frequency seconds on a loop timer: runs never
// overlap, a tick that falls due during a run waits for it (at most one waits, further ones are
// dropped), and Stop ends the loop for good (a run in progress still finishes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/event_loop.h"
#include "base/task.h"
#include "plugins/plugin_run.h"

namespace agent::plugins {

inline constexpr int64_t kDefaultFrequency = 60;

// One run of a plugin (PluginRunner::PluginRun in the agent).
using RunFn = std::function<Task<void>(MonitorItem)>;

class PluginScheduler : public std::enable_shared_from_this<PluginScheduler> {
 public:
  // NewPluginScheduler: a Frequency of 0 or less becomes 60 in the record itself. Runs are
  // spawned in `scope`; what `run` uses and `scope` must outlive the scheduler's runs.
  static std::shared_ptr<PluginScheduler> NewPluginScheduler(MonitorItem plugin, RunFn run,
                                                             Scope& scope);
  ~PluginScheduler();
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Draws the offset and starts the ticker (first run at offset + one period). Once only.
  void Schedule();
  // Raises the stop signal: no run starts after this. Final.
  void Stop();

  const MonitorItem& Plugin() const { return plugin_; }
  bool stopped() const { return quit_; }
  bool running() const { return running_; }
  int64_t offset() const { return offset_; }
  // Runs started so far.
  int64_t runs() const { return runs_; }

 private:
  PluginScheduler(MonitorItem plugin, RunFn run, Scope& scope);
  void Tick();
  static Task<void> RunWhilePending(std::shared_ptr<PluginScheduler> self);

  MonitorItem plugin_;
  RunFn run_;
  Scope& scope_;
  EventLoop::TimerId ticker_ = 0;  // Ticker
  bool quit_ = false;              // Quit
  bool running_ = false;
  bool pending_ = false;
  int64_t offset_ = 0;
  int64_t runs_ = 0;
};

}  // namespace agent::plugins
