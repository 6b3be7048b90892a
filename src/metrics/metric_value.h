// MetricValue: one data point, from its collector through queue, batch and spool to the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"

namespace agent {

struct MetricValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  double Value = 0;
  int64_t Timestamp = 0;
  std::string MetricType;
  int64_t Frequency = 0;

  // JSON form (spool lines, plugin output, pushed values): keys in this order, zero fields
  // left out when written.
  template <class V> void Fields(V& v) {
    v("Metric", Metric, json::kOmitEmpty);
    v("Endpoint", Endpoint, json::kOmitEmpty);
    v("Tags", Tags, json::kOmitEmpty);
    v("Value", Value, json::kOmitEmpty);
    v("Timestamp", Timestamp, json::kOmitEmpty);
    v("MetricType", MetricType, json::kOmitEmpty);
    v("Frequency", Frequency, json::kOmitEmpty);
  }
};

// Values travel by reference: exactly one holder at a time.
using MetricValuePtr = std::unique_ptr<MetricValue>;

// A value whose "Value" is a text: the JSON form in which local programs push string values and
// plugins of report type 1 print them.
struct StringMetricValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  std::string Value;
  int64_t Timestamp = 0;
  template <class V>
  void Fields(V& v) {
    v("Metric", Metric);
    v("Endpoint", Endpoint);
    v("Tags", Tags);
    v("Value", Value);
    v("Timestamp", Timestamp);
  }
};

}  // namespace agent
