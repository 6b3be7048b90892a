// The receive queue: every built-in value on its way to the batch sender.
#pragma once

#include "base/bounded_queue.h"
#include "metrics/metric_value.h"

namespace agent {

using ReceiveQueue = BoundedQueue<MetricValuePtr>;

}  // namespace agent
