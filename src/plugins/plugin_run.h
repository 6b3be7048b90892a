// One run of a plugin: make sure its script files are present with the assigned MD5 digests
// (downloading what is missing or different), execute the first script directly (no shell) in a
// process group of its own under its time limit, decode its standard output by the plugin's report
// type and hand the values to the transfer client. Every run records its latency; failed runs are
// counted (PluginStats).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"
#include "config/config.h"
#include "fetch/fetcher.h"
#include "metrics/metric_value.h"
#include "pipeline/receive_queue.h"
#include "plugins/plugin_stats.h"
#include "upstream/transfer_client.h"
#include "zantor3_lite.pb.h"

namespace agent::plugins {

using MonitorItem = zantor3lite::MonitorItem;
using StringValue = zantor3lite::TransferStringRequest::MetricValue;

inline constexpr size_t kMaxStdout = 16 << 20;  // bytes of a script's standard output kept
inline constexpr size_t kMaxStderr = 1 << 20;   // bytes of its standard error kept
inline constexpr size_t kLogCut = 4096;         // bytes of an output written into a log line
inline constexpr int64_t kDefaultScriptTimeout = 30;
inline constexpr std::chrono::milliseconds kDownloadTimeout{5000};
inline constexpr const char* kTimeoutMetric = "sys.host.plugin.timeout";
// Prefix of the temporary files of downloads in the plugin directory.
inline constexpr const char* kDownloadPrefix = ".download-";

// Where a run's values go. Numeric values (and the timeout point) are handed to the delivery
// engine, which retries, spools and replays them like built-in values; string values take their
// own call, once.
class PluginSender {
 public:
  virtual ~PluginSender() = default;
  // Hands numeric values over for delivery (to the main cluster, and the gray one when set);
  // completes once they are taken.
  virtual Task<void> Deliver(std::vector<MetricValue> values) = 0;
  virtual Task<Status> StringUpdate(std::vector<StringValue> values) = 0;
};

// PluginSender over the receive queue (numeric values join the batches of the built-in ones) and
// the transfer client (string values). A failed string call is counted in `lost` and logged.
class QueuePluginSender : public PluginSender {
 public:
  QueuePluginSender(ReceiveQueue& queue, TransferClient& client, int64_t& lost)
      : queue_(queue), client_(client), lost_(lost) {}
  Task<void> Deliver(std::vector<MetricValue> values) override;
  Task<Status> StringUpdate(std::vector<StringValue> values) override;

 private:
  ReceiveQueue& queue_;
  TransferClient& client_;
  int64_t& lost_;
};

// Why a script name from the server cannot name a file of the plugin directory (empty, ".", "..",
// a "/", NUL or another control character); success when it can.
Status ValidScriptName(std::string_view name);
// `dir` and `name` joined with exactly one "/".
std::string JoinPath(std::string_view dir, std::string_view name);
// Hexadecimal digests compared without regard to letter case.
bool EqualDigest(std::string_view a, std::string_view b);
// An output for a log line: at most kLogCut bytes, and when it was cut, its full length.
std::string ForLog(std::string_view text, bool truncated = false);
// A script's standard output by its report type: a JSON array of values (type 0) or of text values
// (type 1); null elements are skipped. On an error `out` holds the records decoded before it.
Status DecodeNumericReport(const std::string& text, std::vector<MetricValue>& out);
Status DecodeTextReport(const std::string& text, std::vector<StringMetricValue>& out);

// The timeout point of a plugin: "sys.host.plugin.timeout", tags "plugin=<MetricName>", value 1
// after a numeric run, 0 after a killed one.
MetricValue GeneratePluginTimeoutPoint(const MonitorItem& plugin, const std::string& ip,
                                       int64_t time_stamp, double value);

// Runs plugins. Settings (plugin.dir, ip, transfer.gray) are read at every run. Loop thread only;
// must outlive the runs it started.
class PluginRunner {
 public:
  // `fetcher` downloads scripts; `sender` takes the values; `stats` the figures; `pool` (may be
  // null) reads large outputs off the loop.
  PluginRunner(EventLoop& loop, ConfigHolder& config, fetch::Fetcher& fetcher, PluginSender& sender,
               PluginStats& stats, WorkPool* pool = nullptr);
  PluginRunner(const PluginRunner&) = delete;
  PluginRunner& operator=(const PluginRunner&) = delete;

  // One complete run; every outcome is logged and counted here.
  Task<void> PluginRun(MonitorItem plugin);
  // Makes sure <dir>/<filename> is there with digest `checksum`, downloading it from
  // <base><filename> when it is missing or different; then it is executable.
  Task<Status> CheckScript(std::string base, std::string dir, std::string filename,
                           std::string checksum);
  // Downloads <url_base><filename> into a temporary file of `dir`, checks its digest against
  // `checksum`, makes it executable and renames it over <dir>/<filename>. Any failure leaves the
  // old file as it was.
  Task<Status> DownloadScript(std::string url_base, std::string dir, std::string filename,
                              std::string checksum);
  // Hands the timeout point with value 0 over for delivery.
  Task<void> SendTimeoutPoint(MonitorItem plugin);

  // Whether `entry` of the plugin directory is the temporary file of a download in progress.
  bool DownloadInFlight(const std::string& entry) const { return in_flight_.count(entry) > 0; }
  PluginStats& stats() { return stats_; }
  EventLoop& loop() { return loop_; }

 private:
  // The run's steps; true when the run failed in a way that counts.
  Task<bool> RunSteps(MonitorItem plugin);
  // After reading an output of `bytes`: a large one has its freed memory given back.
  void AfterOutput(size_t bytes);

  EventLoop& loop_;
  ConfigHolder& config_;
  fetch::Fetcher& fetcher_;
  PluginSender& sender_;
  PluginStats& stats_;
  WorkPool* pool_;
  std::set<std::string> in_flight_;  // temporary file names of downloads in progress
};

}  // namespace agent::plugins
