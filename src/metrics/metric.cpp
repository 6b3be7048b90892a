#include "metrics/metric.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace agent {

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // glibc prints the exact binary value and rounds ties to even, which is the rule we want.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.1f", v);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return v;
  return std::strtod(buf, nullptr);
}

MetricValuePtr NewMetricValue(std::string metric, std::string metric_type,
                              const std::vector<std::string>& tags, double value) {
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += ',';
    joined += tags[i];
  }
  return NewTaggedValue(std::move(metric), std::move(metric_type), std::move(joined), value);
}

MetricValuePtr NewTaggedValue(std::string metric, std::string metric_type, std::string tag,
                              double value) {
  auto mv = std::make_unique<MetricValue>();
  mv->Metric = std::move(metric);
  mv->MetricType = std::move(metric_type);
  mv->Tags = std::move(tag);
  mv->Value = RoundOneDecimal(value);
  return mv;
}

}  // namespace agent
