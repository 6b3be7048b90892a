// How one metric value of the transfer service becomes one sample of the remote-write protocol:
// the metric name, the "endpoint" label and one label per tag, sorted by name, with the time stamp
// in milliseconds; and the protocol's wire form of that time series, written straight into the
// request body (a WriteRequest is nothing but its time series one after another).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The metric name: every character outside [a-zA-Z0-9_:] becomes "_", and a leading digit gets a
// "_" in front ("sys.host.cpu.usage" -> "sys_host_cpu_usage", "1m" -> "_1m").
std::string MetricName(std::string_view metric);

// The label name of a tag key: every character outside [a-zA-Z0-9_] becomes "_", a leading digit
// gets a "_" in front, and a name that is "endpoint" or starts with "__" gets "tag_" in front (so
// no tag can pose as the endpoint or as a reserved label).
std::string TagLabelName(std::string_view key);

struct Label {
  std::string name;
  std::string value;
};

// What mapping the tags of one value left out.
struct TagStats {
  int64_t dropped = 0;  // items without "=", with an empty key or with an empty value
};

// The labels of one value, sorted by name: "__name__", "endpoint" (left out when empty) and one
// per tag. Tags are "k=v" items separated by ","; each is split at its first "="; an item without
// "=", with an empty key or an empty value is left out and counted in `stats`; empty items (",,")
// are skipped; when two tags give the same label name the first wins. False (and `out` unusable)
// when the metric gives no name at all.
bool MapLabels(std::string_view metric, std::string_view endpoint, std::string_view tags,
               std::vector<Label>& out, TagStats& stats);

// Milliseconds of a time stamp in Unix seconds; false when they do not fit in 64 bits.
bool TimestampMs(int64_t seconds, int64_t& ms);

// Appends one WriteRequest.timeseries entry (field 1) holding `labels` (already sorted) and one
// sample.
void AppendSeries(std::string& out, const std::vector<Label>& labels, double value,
                  int64_t timestamp_ms);

// Maps and encodes values one after another, reusing its buffers. One per thread.
class SeriesEncoder {
 public:
  // Appends the series of one value to `out`; false (nothing appended) when the value cannot be a
  // sample (no metric name, or a time stamp out of range).
  bool Append(std::string& out, std::string_view metric, std::string_view endpoint,
              std::string_view tags, double value, int64_t timestamp_s);
  // Tags left out so far.
  const TagStats& stats() const { return stats_; }

 private:
  std::vector<Label> labels_;
  TagStats stats_;
};

}  // namespace gateway
