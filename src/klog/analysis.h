// Picking the kernel's records out of system-log lines of the traditional form
//   "Mar  5 12:00:01 host kernel: [ 1234.567890] message"
// (month, day padded to two with a blank, time, host, facility and ":", message).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace agent::klog {

// Where a line's wall-clock date is placed: the current year and the zone's current offset east
// of UTC in seconds.
struct LocalDate {
  int year = 1970;
  int64_t utc_offset = 0;
};
// The current year and zone offset at Unix time `now`.
LocalDate LocalDateAt(int64_t now);

// One kernel line. The views point into the analysed text.
struct KlogInfo {
  int64_t time_stamp = 0;         // Unix seconds of the line's date
  std::string_view facility;      // "kernel"
  std::string_view machine_time;  // left empty
  std::string_view message;       // the rest after the facility and the optional machine time
};

// "Jan" (any case), day of one or two digits, "h:mm:ss" or "hh:mm:ss" -> Unix seconds of that
// wall-clock time in `date`'s year and zone. Error when it does not parse or is no valid date.
Result<int64_t> FormatTime(std::string_view month, std::string_view day, std::string_view time_info,
                           const LocalDate& date);

// The kernel record of a line, or nothing for a line of another facility, a malformed date or
// a line that ends right after the facility.
std::optional<KlogInfo> AnalysisKlogString(std::string_view text, const LocalDate& date);

}  // namespace agent::klog
