/*
 * Turns one system-log line into a kernel record without copying it. AnalysisKlogString cuts the
 * line at blanks, finds the fields by whether the day was padded, and hands month, day and time to
 * FormatTime, which checks them strictly and computes Unix seconds by calendar arithmetic. The
 * line carries no year or zone, so the caller supplies both as a LocalDate, which LocalDateAt can
 * provide. The returned views are valid only as long as the caller's text.
 */
#include "klog/analysis.h"

#include <time.h>

#include <array>
#include <cctype>
#include <string>

#include "base/text.h"

namespace agent::klog {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day falls at the end of
  // the counted year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// One or two digits at `pos` (exactly two when `fixed_two`), advancing `pos`; -1 otherwise.
int Number(std::string_view s, size_t& pos, bool fixed_two) {
  // The cast is needed because isdigit is undefined for negative char values. A third digit stays
  // unread: "123" yields 12 with `pos` at 2, so callers must check what follows.
  if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return -1;
  int v = s[pos++] - '0';
  if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos++] - '0');
  } else if (fixed_two) {
    return -1;
  }
  return v;
}

// Whether `part` holds a bracketed number with a fraction, "[123.456]", anywhere.
bool HasMachineTime(std::string_view part) {
  for (size_t i = part.find('['); i != std::string_view::npos; i = part.find('[', i + 1)) {
    size_t j = i + 1;
    size_t int_digits = 0;
    while (j < part.size() && std::isdigit(static_cast<unsigned char>(part[j]))) ++j, ++int_digits;
    // A bracket such as "[12]" or "[drm]" is no machine time; the search goes on at the next '['.
    if (int_digits == 0 || j >= part.size() || part[j] != '.') continue;
    ++j;
    size_t frac_digits = 0;
    while (j < part.size() && std::isdigit(static_cast<unsigned char>(part[j]))) ++j, ++frac_digits;
    if (frac_digits > 0 && j < part.size() && part[j] == ']') return true;
  }
  return false;
}

}  // namespace

LocalDate LocalDateAt(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  return LocalDate{tm.tm_year + 1900, static_cast<int64_t>(tm.tm_gmtoff)};
}

Result<int64_t> FormatTime(std::string_view month, std::string_view day, std::string_view time_info,
                           const LocalDate& date) {
  auto fail = [&] {
    return Error{"cannot parse \"" + std::string(month) + " " + std::string(day) + " " +
                 std::string(time_info) + "\" as a date"};
  };
  if (month.size() != 3) return fail();
  int mon = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    const std::string_view m = kMonths[i];
    if (StartsWithNoCase(month, m)) {
      mon = static_cast<int>(i) + 1;
      break;
    }
  }
  if (mon == 0) return fail();
  size_t pos = 0;
  const int d = Number(day, pos, false);
  // The day is checked against the given year, so "Feb 29" fails in a year such as 2023.
  if (d < 1 || pos != day.size() || d > DaysInMonth(date.year, mon)) return fail();
  pos = 0;
  const int hh = Number(time_info, pos, false);
  if (hh < 0 || hh > 23 || pos >= time_info.size() || time_info[pos++] != ':') return fail();
  const int mm = Number(time_info, pos, true);
  if (mm < 0 || mm > 59 || pos >= time_info.size() || time_info[pos++] != ':') return fail();
  const int ss = Number(time_info, pos, true);
  if (ss < 0 || ss > 59 || pos != time_info.size()) return fail();
  // The fields are first counted as if they were UTC; subtracting the offset then gives the real
  // instant. At an offset of 3600, 12:00:00 becomes 11:00:00 UTC.
  return DaysFromCivil(date.year, static_cast<unsigned>(mon), static_cast<unsigned>(d)) * 86400 +
         hh * 3600 + mm * 60 + ss - date.utc_offset;
}

std::optional<KlogInfo> AnalysisKlogString(std::string_view text, const LocalDate& date) {
  // The line split at every single blank; only the first eight parts are needed, and where the
  // part at index 7 starts (the message may begin there).
  constexpr size_t kWanted = 8;
  std::array<std::string_view, kWanted> parts;
  std::array<size_t, kWanted> starts{};
  size_t n = 0;
  size_t start = 0;
  while (n < kWanted) {
    size_t blank = text.find(' ', start);
    starts[n] = start;
    if (blank == std::string_view::npos) {
      parts[n++] = text.substr(start);
      break;
    }
    parts[n++] = text.substr(start, blank - start);
    start = blank + 1;
  }
  if (n < 6) return std::nullopt;

  // A day padded with a blank leaves an empty second part and shifts the later fields by one. "Mar
  // 15 12:00:01 host kernel: [12345.678901] usb" has the facility at index 4 and the machine time
  // at 5; with a padded day they sit at 5 and 6.
  const size_t total = parts[1].empty() ? 7 : 6;
  const size_t day_pos = total - 5, time_pos = total - 4, facility_pos = total - 2,
               mac_pos = total - 1;
  std::string_view facility = parts[facility_pos];
  facility = facility.substr(0, facility.find(':'));
  if (facility != "kernel") return std::nullopt;
  Result<int64_t> ts = FormatTime(parts[0], parts[day_pos], parts[time_pos], date);
  if (!ts.ok()) return std::nullopt;
  // Only the padded form can fail here: it needs a seventh part, while the earlier check
  // guarantees six.
  if (mac_pos >= n) return std::nullopt;

  KlogInfo info;
  info.time_stamp = *ts;
  info.facility = facility;
  size_t msg_part = mac_pos;
  if (HasMachineTime(parts[mac_pos])) ++msg_part;
  // The remaining parts joined again with single blanks: the text from that part on.
  if (msg_part < n) {
    info.message = text.substr(starts[msg_part]);
  } else {
    info.message = std::string_view();  // the machine time was the last part
  }
  return info;
}

}  // namespace agent::klog
