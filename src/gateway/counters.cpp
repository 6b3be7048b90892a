/*
 * Counts each duration in at most one bucket and forms the running totals only when writing. Both
 * happen under the lock, so the lines of one Write agree.
 */
#include "gateway/counters.h"

#include "base/json.h"

namespace gateway {

void LatencyHistogram::Observe(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  // 0.003 s passes 0.001 and 0.0025 and lands in the 0.005 bucket; a value equal to a bound
  // belongs to it. Above 5 s only count_ and sum_ grow.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  if (i < kBounds.size()) ++buckets_[i];
  ++count_;
  sum_ += seconds;
}

void LatencyHistogram::Write(std::string& out, const std::string& name,
                             const std::string& labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string sep = labels.empty() ? "" : ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += buckets_[i];
    out += name + "_bucket{" + labels + sep + "le=\"" + agent::json::FormatDouble(kBounds[i]) +
           "\"} " + std::to_string(cumulative) + "\n";
  }
  out += name + "_bucket{" + labels + sep + "le=\"+Inf\"} " + std::to_string(count_) + "\n";
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += name + "_sum" + braces + " " + agent::json::FormatDouble(sum_) + "\n";
  out += name + "_count" + braces + " " + std::to_string(count_) + "\n";
}

}  // namespace gateway
