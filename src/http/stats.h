// The statistics document of "/api/stats": eight sections of counters and figures, every key a
// metric-style name with the suffix "{module=agent,type=gauge,interface=Update,protocol=grpc}",
// rebuilt for each request from the owners' counters and snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "http/counters.h"
#include "metrics/builtin_counters.h"
#include "pipeline/counters.h"
#include "pipeline/journal.h"
#include "upstream/stats.h"

namespace agent::http {

inline constexpr const char* kStatsSuffix =
    "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// The plugin figures (script name -> number) and the plugin value count.
struct PluginSnapshot {
  std::map<std::string, int64_t> current_latency;
  std::map<std::string, int64_t> max_latency;
  std::map<std::string, int64_t> failed_num;
  int64_t PluginProcessNum = 0;
};

// Where the document's figures come from. Counters may be null (read as 0); functions may be
// empty (read as empty tables, or as one task for `tasks`).
struct StatsSources {
  const UpstreamStats* upstream = nullptr;
  const BuiltInCounters* builtin = nullptr;
  const PipelineCounters* pipeline = nullptr;
  const PushCounters* push = nullptr;
  const JournalStats* journal = nullptr;  // null: the keys read 0
  std::function<std::map<std::string, int64_t>()> transfer_conn_nums, hbs_conn_nums;
  std::function<std::map<std::string, std::vector<std::string>>()> transfer_conn_info,
      hbs_conn_info;
  std::function<PluginSnapshot()> plugins;
  std::function<size_t()> tasks;
  // The event loop's lag in seconds ("loopLag"); empty: the key is left out.
  std::function<double()> loop_lag;
  int pid = 0;  // 0: this process
  std::string proc_root = "/proc";
  Env* env = nullptr;  // the clock for the CPU share; null: the real one
};

// Builds the document; concurrent callers are serialised (statsLocker).
class StatsDocument {
 public:
  explicit StatsDocument(StatsSources sources) : src_(std::move(sources)) {}
  // setStatsuntime: the document in its JSON form, sections and keys in byte order.
  std::string Build();
  // Replaces the plugin figures' source (the plugin tables exist after the interface).
  void SetPlugins(std::function<PluginSnapshot()> plugins);

 private:
  StatsSources src_;
  std::mutex statsLocker_;
};

// RFC 3339 local time with the zone offset ("Z" for UTC): whole seconds, or with the fraction's
// significant digits when `nanos`.
std::string Rfc3339(std::chrono::system_clock::time_point t, bool nanos);

}  // namespace agent::http
