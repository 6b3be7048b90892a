// Helpers of the fuzz targets: an invariant that fails ends the run (abort) with a message, so
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "log/quiet.h"

#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// True when `part` lies inside `whole` (a view the parser took from it).
inline bool Within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace fuzz

// Every target is one translation unit including this header: the parsers log what they refuse,
// which must neither fill a disk nor slow the run, so the process logger is opened in a scratch
// directory and silenced before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)agent::log::InitLogger("/tmp/agent-fuzz-log", "fuzz_", ".log", 1, "ERROR");
  agent::log::SetLogLevelValue(agent::log::kFatal + 1);
  return 0;
}
