// The gateway's own figures, shared by the services, the write client and the /metrics page.
// Counters are atomics; the latency histograms take their own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace gateway {

// A cumulative histogram of durations in seconds with fixed bounds, for the text exposition.
class LatencyHistogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   5};
  void Observe(double seconds);
  // Appends the exposition lines of `name` with the label text `labels` (e.g. method="Update").
  void Write(std::string& out, const std::string& name, const std::string& labels) const;

 private:
  mutable std::mutex mu_;
  std::array<uint64_t, kBounds.size()> buckets_{};  // not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

struct Counters {
  std::atomic<int64_t> samples_written{0};        // accepted by the store
  std::atomic<int64_t> samples_refused{0};        // refused by the store (4xx other than 429)
  std::atomic<int64_t> write_errors{0};           // store requests that failed (network, 5xx, 429)
  std::atomic<int64_t> write_requests{0};         // store requests sent
  std::atomic<int64_t> values_invalid{0};         // values that could not become samples
  std::atomic<int64_t> tags_dropped{0};           // tags without "=", empty key or empty value
  std::atomic<int64_t> string_values_dropped{0};  // StringUpdate values that are not numbers
  std::atomic<int64_t> calls_overloaded{0};       // Update calls turned away: too much pending
  std::atomic<int64_t> heartbeats{0};             // HeartbeatAlive calls
  std::atomic<int64_t> version_reports{0};        // ReportVersion calls
  std::atomic<int64_t> assignment_calls{0};       // MonitorItems and KernelLogConf calls
  std::atomic<int64_t> assignment_reload_errors{0};

  LatencyHistogram update_latency;     // Update and StringUpdate, call to answer
  LatencyHistogram heartbeat_latency;  // HeartBeater methods
  LatencyHistogram store_latency;      // one remote-write request
};

}  // namespace gateway
