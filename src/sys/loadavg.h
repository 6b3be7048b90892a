// Reader of /proc/loadavg.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three fields as numbers; fewer than three fields, or a field that is not a number,
// is an error.
Result<Loadavg> ParseLoadAvg(std::string_view text);
// Reads and parses <proc_root>/loadavg.
Result<Loadavg> LoadAvg(const std::string& proc_root = "/proc");

}  // namespace agent::sys
