/*
 * Sends an encoded batch to one cluster in up to three attempts, and steps a breaker's pause up
 * from 30 to 300 seconds while failures come without a success.
 */
#include "pipeline/delivery.h"

namespace agent {

Task<bool> SendWithRetries(Scope& scope, TransferSender& sender, PipelineCounters& counters,
                           Cluster cluster, std::shared_ptr<const EncodedBatch> batch,
                           AttemptHooks hooks) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      ++counters.RetryNumOf(cluster);
      // The pause is 0-4 s before the second attempt and 0-29 s before the third.
      const int64_t bound = attempt == 1 ? 5 : 30;
      bool elapsed = co_await scope.SleepSeconds(scope.env().RandInt(bound));
      if (!elapsed) co_return false;
    }
    Status s = co_await sender.Send(cluster, batch, attempt);
    // Checked before the result, so a stop during the call runs neither hook.
    if (scope.stopping()) co_return false;
    if (s.ok()) {
      if (hooks.succeeded) hooks.succeeded();
      co_return true;
    }
    if (hooks.failed) hooks.failed(attempt);
  }
  co_return false;
}

void Breaker::Evaluate(int64_t start) {
  // A pause still running is left as it is, so repeated calls don't lengthen it.
  if (FailedCount <= 0 || start - StartSleepTime <= SleepTime) return;
  if (FailedCount / (FailedCount + SuccessCount) == 0) {  // at least one attempt succeeded
    StartSleepTime = 0;
    SleepTime = 0;
    return;
  }
  StartSleepTime = start;
  switch (SleepTime) {
    case 0:
      SleepTime = 30;
      break;
    case 30:
      SleepTime = 60;
      break;
    case 60:
      SleepTime = 120;
      break;
    default:
      SleepTime = 300;
  }
}

}  // namespace agent
