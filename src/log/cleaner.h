// The log cleaner: deletes old log files and keeps the number of files within the configured
// total size.
//
// A pass works only on the directory entries of "logdir" whose names start with "logprefix" (none
// at all when the prefix is empty). A file older than "logretention" seconds (at least 3600; the
// owner of the task raises a lower value to 3600 in the live record) is deleted. The remaining
// files get a number from their name: the part before the first "." with its first 13 characters
// dropped, read as a decimal number (0 when it is not one). With the logger's names and a
// five-character prefix that is the running index. Every file whose number lies more than
// "logtotalsize" / "logsize" below the highest number is deleted. A "logsize" of 0 or less skips
// this count rule; a name whose part before the first "." is shorter than 13 characters takes no
// part in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace agent::log {

// The settings of a pass (the "log" section's keys).
struct CleanSettings {
  std::string Logdir;
  std::string Logprefix;
  int64_t Logsize = 0;       // MiB
  int64_t Logtotalsize = 0;  // MiB
  int64_t Logretention = 0;  // seconds; less than kMinRetention counts as kMinRetention
};

inline constexpr int64_t kMinRetention = 3600;
// The cleaner runs at start and then every ten minutes.
inline constexpr int64_t kCleanPeriodSeconds = 600;

// One pass at time `now`. Blocking (directory walk, removals): run it off the event loop.
void CleanPass(const CleanSettings& settings, std::chrono::system_clock::time_point now);

}  // namespace agent::log
