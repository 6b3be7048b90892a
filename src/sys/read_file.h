// Reading kernel files (procfs, sysfs) whole: open, read until the end, close.
#pragma once

#include <string>

#include "base/result.h"

namespace agent::sys {

// The whole content of `path`; the error reads "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadProcFile(const std::string& path);
// Same into `out` (reusing its capacity); returns the error text, empty on success.
std::string ReadProcFileInto(const std::string& path, std::string& out);

}  // namespace agent::sys
