// Process-wide random numbers for pauses, offsets and job ids.
#pragma once

#include <cstdint>

namespace agent {

// A uniformly drawn whole number from 0 to n-1; 0 when n <= 0. Thread-safe.
int64_t RandInt(int64_t n);

}  // namespace agent
