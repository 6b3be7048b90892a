// The agent's own figures in one store, and the statistics document of "/api/stats" built from it.
//
// The store has a scope per area (the built-in collection, the send pipeline, the upstream calls,
// the pushed requests, the journal, the plugin runs). Each area's components get their scope by
// reference and write it; the statistics document and the exposition ("/api/metrics", see
// process_metrics.h) read the store. Everything runs on the event loop, so the figures are plain
// integers and tables.
//
// The document has eight sections of counters and figures, every key a metric-style name with
// the suffix "{module=agent,type=gauge,interface=Update,protocol=grpc}", rebuilt for each request
// from a table of its sections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "http/counters.h"
#include "metrics/builtin_counters.h"
#include "metrics/registry.h"
#include "pipeline/counters.h"
#include "pipeline/journal.h"
#include "plugins/plugin_stats.h"
#include "upstream/stats.h"

namespace agent::http {

inline constexpr const char* kStatsSuffix =
    "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// The store of the agent's figures, one scope per area. Loop thread only, like every writer and
// reader; one per process, owned by the agent.
struct StatsStore {
  StatsStore() = default;
  StatsStore(const StatsStore&) = delete;
  StatsStore& operator=(const StatsStore&) = delete;

  BuiltInCounters builtin;       // the collection groups
  PipelineCounters pipeline;     // the batch sender, the delivery engine, the spool replayers
  UpstreamStats upstream;        // the transfer and heartbeat clients
  PushCounters push;             // the push and bare-metal handlers
  JournalStats journal;          // the receive queue's journal
  plugins::PluginStats plugins;  // the plugin runs
};

// What the document reads besides the store: the connection caches, the loop and the process.
// Functions may be empty (read as empty tables, or as one task for `tasks`).
struct StatsSources {
  const StatsStore* store = nullptr;  // null: every figure reads 0, every table is empty
  std::function<std::map<std::string, int64_t>()> transfer_conn_nums, hbs_conn_nums;
  std::function<std::map<std::string, std::vector<std::string>>()> transfer_conn_info,
      hbs_conn_info;
  std::function<size_t()> tasks;
  // The event loop's lag in seconds ("loopLag"); empty: the key is left out.
  std::function<double()> loop_lag;
  int pid = 0;  // 0: this process
  std::string proc_root = "/proc";
  Env* env = nullptr;  // the clock for the CPU share; null: the real one
};

// Builds the document. Loop thread only (the HTTP server runs on the loop).
class StatsDocument {
 public:
  explicit StatsDocument(StatsSources sources) : src_(std::move(sources)) {}
  // setStatsuntime: the document in its JSON form, sections and keys in byte order.
  std::string Build();

 private:
  StatsSources src_;
};

// RFC 3339 local time with the zone offset ("Z" for UTC): whole seconds, or with the fraction's
// significant digits when `nanos`.
std::string Rfc3339(std::chrono::system_clock::time_point t, bool nanos);

// Registers the families the exposition reads from the statistics store at each gathering:
// values lost (neither delivered nor stored) and dropped by the queue's overload valve, as
// counters; the journal's size, unsettled and recovered values and failed writes; and the
// connections created to the transfer and heartbeat servers (from the first one on).
void RegisterStoreMetrics(metrics::Registry& registry, const StatsStore& store);

}  // namespace agent::http
