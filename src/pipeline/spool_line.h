// The spool's line codec: one metric value per line as a JSON object, and the names of spool
// files (the decimal Unix time of their creation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "metrics/metric_value.h"

namespace agent {

// Appends the spool line of a value: its JSON form and a line feed, or a bare line feed when the
// value cannot be written as JSON (a number that is NaN or infinite).
void AppendSpoolLine(std::string& out, const MetricValue& v);

// Reads the line (without its line feed) into `out`, which should be a fresh value: the result is
// the codec's (json::Decode), with a fast path for the plain lines the writer produces.
Status DecodeSpoolLine(std::string_view line, MetricValue& out);

// The default text form of a value, for log lines.
std::string MetricValueText(const MetricValue& v);

// A spool file name read as a decimal Unix time ("strconv.ParseInt: parsing ..." errors).
Result<int64_t> ParseStamp(const std::string& name);

}  // namespace agent
