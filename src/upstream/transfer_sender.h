// The transfer client as the batch sender and the spool replayer see it: one attempt per call,
// an error when the call failed. Callers own retries and spooling.
#pragma once

#include <vector>

#include "base/result.h"
#include "metrics/metric_value.h"

namespace agent {

class TransferSender {
 public:
  virtual ~TransferSender() = default;
  // Sends the batch to the transfer cluster; `attempt` is 0, 1 or 2. Must not change the batch.
  virtual Status Update(const std::vector<MetricValuePtr>& batch, int attempt) = 0;
  // Sends the batch to the gray transfer cluster. Must not change the batch.
  virtual Status UpdateGary(const std::vector<MetricValuePtr>& batch) = 0;
};

}  // namespace agent
