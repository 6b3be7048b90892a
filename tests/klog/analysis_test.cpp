// Which system-log lines are kernel records, and what their message is.
#include "klog/analysis.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent::klog {
namespace {

constexpr LocalDate kDate{2024, 3600};  // a leap year, one hour east of UTC

struct LineCase {
  const char* line;
  std::optional<std::string> message;  // nullopt: not a kernel record
};

TEST(AnalysisKlogString, PicksKernelRecordsAndTheirMessage) {
  const LineCase cases[] = {
      // Day 15, a machine time, then the text.
      {"Mar 15 08:01:02 host kernel: [12.345678] usb 1-1: new device", "usb 1-1: new device"},
      // A padded single-digit day whose machine time has blanks inside the brackets: the
      // machine-time part is the lone "[", so the message keeps the whole rest of the line.
      {"Jan  5 12:00:00 host kernel: [  12.345678] Out of memory", "[  12.345678] Out of memory"},
      {"Mar 15 08:01:02 host kernel: plain  text, two blanks", "plain  text, two blanks"},
      {"mar 15 8:01:02 host kernel: lower-case month, one-digit hour",
       "lower-case month, "
       "one-digit hour"},
      {"Feb 29 08:01:02 host kernel: a leap day", "a leap day"},
      {"Mar 15 08:01:02 host kernel:x [1.5] facility part with text after the colon",
       "facility part with text after the colon"},
      {"Mar 15 08:01:02 host kernel: [1.] not a machine time", "[1.] not a machine time"},
      {"Mar 15 08:01:02 host kernel: [5387.123]", ""},  // nothing after the machine time
      // Not kernel records.
      {"Mar 15 08:01:02 host sshd[2201]: Out of memory", std::nullopt},
      {"Jan  5 12:00:00 host kernel:", std::nullopt},  // ends right after the facility
      {"Mar 15 08:01:02 host kernel:", std::nullopt},  // fewer than six parts
      {"Foo 15 08:01:02 host kernel: bad month", std::nullopt},
      {"Feb 30 08:01:02 host kernel: no such day", std::nullopt},
      {"Mar 15 24:00:00 host kernel: no such hour", std::nullopt},
      {"Mar 15 08:1:02 host kernel: one-digit minutes", std::nullopt},
      {"Mar 15 08:01:02.5 host kernel: fraction", std::nullopt},
      {"Mar 115 08:01:02 host kernel: three-digit day", std::nullopt},
      {"", std::nullopt},
  };
  for (const LineCase& c : cases) {
    std::optional<KlogInfo> info = AnalysisKlogString(c.line, kDate);
    ASSERT_EQ(info.has_value(), c.message.has_value()) << c.line;
    if (!info) continue;
    EXPECT_EQ(info->message, *c.message) << c.line;
    EXPECT_EQ(info->facility, "kernel");
    EXPECT_TRUE(info->machine_time.empty());
  }
}

TEST(FormatTime, TakesTheWallClockTimeInTheGivenYearAndZone) {
  // 2024-03-15 08:01:02 at UTC+1.
  Result<int64_t> t = FormatTime("Mar", "15", "08:01:02", kDate);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, 1710486062);
  EXPECT_FALSE(FormatTime("Feb", "29", "00:00:00", LocalDate{2023, 0}).ok()) << "no leap day";
  EXPECT_TRUE(FormatTime("FEB", "29", "0:00:00", LocalDate{2024, 0}).ok());
}

}  // namespace
}  // namespace agent::klog
