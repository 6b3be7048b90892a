// Counters of the pushed requests that the push and bare-metal handlers keep and the
// statistics document reads: the "push" scope of the statistics store (http/stats.h). Loop
// thread only, like the handlers.
#pragma once

#include <cstdint>

namespace agent::http {

struct PushCounters {
  // Failed pushed uploads (answered 400), except failed gray forwardings.
  int64_t ThirdPartFailedNum = 0;
  // Failed gray forwardings of pushed uploads.
  int64_t ThirdPartGrayFailedNum = 0;
};

}  // namespace agent::http
