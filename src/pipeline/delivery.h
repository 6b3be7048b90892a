// The delivery rules shared by the batch sender and the spool replayers: how one batch is tried
// against one cluster (three attempts, random pauses between them), and the circuit breaker that
// keeps the live sender from hammering a cluster that fails every attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/task.h"
#include "config/clusters.h"
#include "pipeline/counters.h"
#include "upstream/batch.h"
#include "upstream/transfer_client.h"

namespace agent {

// What a caller learns of each attempt.
struct AttemptHooks {
  std::function<void(int attempt)> failed;  // after attempt 0, 1 or 2 failed
  std::function<void()> succeeded;
};

// Up to three attempts, numbered 0, 1 and 2. Before attempt 1 the cluster's retry counter is
// raised and a random 0-4 s pause taken, before attempt 2 the same with 0-29 s. True once an
// attempt succeeded; false after the third failure, or when the scope stops during a pause.
Task<bool> SendWithRetries(Scope& scope, TransferSender& sender, PipelineCounters& counters,
                           Cluster cluster, std::shared_ptr<const EncodedBatch> batch,
                           AttemptHooks hooks);

// The breaker of one cluster: attempt counts since the last evaluation and the back-off window.
struct Breaker {
  int64_t SuccessCount = 0;
  int64_t FailedCount = 0;
  // Unix seconds at which the current window began (0: none) and its length in seconds.
  int64_t StartSleepTime = 0;
  int64_t SleepTime = 0;

  // A window is running at `now`: batches go straight to the spool.
  bool Open(int64_t now) const {
    return StartSleepTime > 0 && SleepTime > 0 && now - StartSleepTime < SleepTime;
  }
  // The evaluation after a send that began at `start`: when attempts failed and no window is
  // running, a success among them closes the breaker, only failures open the next window (30,
  // 60, 120, then 300 s). The counts are reset by the caller.
  void Evaluate(int64_t start);
};

}  // namespace agent
