// Setting the logger's level as a number, for programs that must write nothing at all (the fuzz
// targets): a level above kFatal silences the process-wide logger.
#pragma once

namespace agent::log {

// Opens the default logger if none is open, then sets the level; above kFatal nothing is written.
void SetLogLevelValue(int level);

}  // namespace agent::log
