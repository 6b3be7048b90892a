// The per-plugin figures every run leaves behind: latency of the latest run, the largest latency,
// the number of failed runs (all keyed by the plugin's ScriptName text), and the number of values
// decoded from numeric plugin output. Entries are never removed. Loop thread only (plugin runs
// end and the statistics document is built on the event loop); readers get copies.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/env.h"
#include "base/event_loop.h"

namespace agent::plugins {

using PluginFigures = std::map<std::string, int64_t>;

class PluginStats {
 public:
  PluginStats() = default;
  PluginStats(const PluginStats&) = delete;
  PluginStats& operator=(const PluginStats&) = delete;
  // Checks every later call against `loop`'s thread (debug builds).
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }

  // Records a run of `script_name` that began at `start` and ended at `now` (whole milliseconds):
  // the current latency, and the maximum when it is larger. Logs the latency line. Returns it.
  int64_t UpdateLatency(MonoTime start, MonoTime now, const std::string& script_name);
  // One more failed run of `script_name`.
  void UpdateFailedNum(const std::string& script_name);
  // Values decoded from numeric plugin output.
  void AddProcessed(int64_t n) {
    bound_.AssertOnLoop("PluginStats");
    processed_ += n;
  }

  // Snapshots.
  PluginFigures GetCurrentLatencyMap() const;
  PluginFigures GetMaxLatencyMap() const;
  PluginFigures GetFailedNumMap() const;
  // PluginProcessNum.
  int64_t PluginProcessNum() const { return processed_; }

 private:
  LoopBound bound_;
  PluginFigures latency_;      // PluginLatencyMap
  PluginFigures max_latency_;  // PluginMaxLatencyMap
  PluginFigures failed_;       // PluginFailedLatencyMap
  int64_t processed_ = 0;      // PluginProcessNum
};

}  // namespace agent::plugins
