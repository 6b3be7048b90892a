#include "metrics/metric.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace agent {

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // to_chars with a precision writes what printf("%.1f") writes: the exact binary value rounded
  // to one decimal, an exact half to the even digit.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  if (res.ec != std::errc()) return v;
  double out = v;
  std::from_chars(buf, res.ptr, out);
  return out;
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
