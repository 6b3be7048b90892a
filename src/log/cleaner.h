// The log cleaner: deletes old log files and keeps the number of files within the configured
// total size.
//
// A pass works only on the directory entries of "logdir" whose names start with "logprefix" (none
// at all when the prefix is empty). A file older than "logretention" seconds (at least 3600; a
// lower value is raised to 3600 in the live record) is deleted. The remaining files get a number
// from their name: the part before the first "." with its first 13 characters dropped, read as a
// decimal number (0 when it is not one). With the logger's names and a five-character prefix that
// is the running index. Every file whose number lies more than "logtotalsize" / "logsize" below
// the highest number is deleted. A "logsize" of 0 or less skips this count rule; a name whose part
// before the first "." is shorter than 13 characters takes no part in it.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/clock.h"
#include "config/config.h"

namespace agent::log {

// One pass at time `now`.
void cleanLog(ConfigHolder& holder, std::chrono::system_clock::time_point now);

// The cleaner task: a pass at once, then one after every pause of 600 s, until `st` is stopped.
void CleanLog(ConfigHolder& holder, Clock& clock, std::stop_token st);

}  // namespace agent::log
