// Reader of /proc/meminfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::sys {

// KiB as the file gives them. SwapUsed is computed: SwapTotal - SwapFree.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

// Parses a meminfo text. Only the wanted keys ("Buffers:", "Cached:", "MemTotal:", "MemFree:",
// "MemAvailable:", "SwapTotal:", "SwapFree:") on lines of exactly three fields are used; a
// number that does not parse leaves its field 0, and so does a missing key.
Mem ParseMemInfo(std::string_view text);
// Reads and parses <proc_root>/meminfo; a read error is returned.
Result<Mem> MemInfo(const std::string& proc_root = "/proc");

}  // namespace agent::sys
