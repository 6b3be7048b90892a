// Creating metric values, and the list type every collector returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric_value.h"

namespace agent {

// What a collector returns: a list of values (possibly empty), or no list at all (a failure the
// collector has already logged).
using MetricValues = std::vector<MetricValuePtr>;
using CollectorResult = std::optional<MetricValues>;

// The value printed with one decimal ("%.1f": the exact binary value rounded to the nearest
// one-decimal number, an exact half to the even digit) and read back. NaN and the infinities come
// back unchanged.
double RoundOneDecimal(double v);

// A new value with Metric, MetricType, Value (rounded as above) and Tags (the list joined by ",");
// Endpoint, Timestamp and Frequency stay empty/zero for the caller or the scheduler.
MetricValuePtr NewMetricValue(std::string metric, std::string metric_type,
                              const std::vector<std::string>& tags, double value);
// NewMetricValue with a ready tag text ("" for none); saves building a list on hot paths.
MetricValuePtr NewTaggedValue(std::string metric, std::string metric_type, std::string tags,
                              double value);

// The metric type of every built-in value.
inline constexpr std::string_view kGauge = "gauge";

}  // namespace agent
