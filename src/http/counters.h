// Counters of the pushed requests that the push and bare-metal handlers keep and the
// statistics document reads. One instance per process.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::http {

struct PushCounters {
  // Failed pushed uploads (answered 400), except failed gray forwardings.
  std::atomic<int64_t> ThirdPartFailedNum{0};
  // Failed gray forwardings of pushed uploads.
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};

}  // namespace agent::http
