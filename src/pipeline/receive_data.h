// ReceiveData: the receive queue, the batch it fills, and the batch sender with its retries, gray
// path and circuit breakers.
//
// Producers put values into receiveQueue(). One consumer task (StoreMetricValue) moves them into
// the batch and sends it once it holds "size" values; the batch timer (PackageDataTimer) sends
// whatever has gathered at each tick. A send holds the batch from start to end, pauses and remote
// calls included, so appends wait for it; it spools the batch when it cannot be delivered or while
// the breaker window of its cluster is open.
//
// Shutdown() hands everything not yet delivered (the batch being sent, the batch being filled and
// the queue) to the spool at once, so a stop loses nothing that was collected.
//
// Loop thread only.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "config/config.h"
#include "metrics/metric_value.h"
#include "pipeline/counters.h"
#include "pipeline/delivery.h"
#include "pipeline/receive_queue.h"
#include "pipeline/spool.h"
#include "upstream/transfer_client.h"

namespace agent {

// Attempts per cluster since the last breaker evaluation, and the windows.
struct SendStats {
  int64_t ReqCount = 0;
  Breaker Main;
  Breaker Gray;
  Breaker& Of(Cluster c) { return c == Cluster::kGray ? Gray : Main; }
};

class ReceiveData {
 public:
  // `capacity` is the queue capacity ("queuelen"; 100000 when it is 0 or less). "size", "resend"
  // and "transfer" "gray" are read from `config` at each use. `main_dir` and `gray_dir` are the
  // spool directories of the two clusters.
  ReceiveData(EventLoop& loop, ConfigHolder& config, int64_t capacity, TransferSender& sender,
              SpoolDir& main_dir, SpoolDir& gray_dir, PipelineCounters& counters);
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // The queue producers put values into.
  ReceiveQueue& receiveQueue() { return queue_; }

  // Starts the consumer task: a random 0-9 s pause, then values from the queue into the batch.
  void StoreMetricValue();
  // Starts the batch timer with a period of `interval` seconds ("frequency" of "package"; 60 s
  // when it is 0 or less).
  void PackageDataTimer(int64_t interval);

  // Appends one value to the batch (when no send holds it; tests and the consumer).
  void appendData(MetricValuePtr value) { items.push_back(std::move(value)); }
  // Sends the current batch now (as a timer tick would, also when it is empty).
  Task<void> sendData();

  // Stops: every value not yet delivered is written to the spool directory of each cluster that
  // still needs it ("resend" enabled; otherwise counted as lost and logged), and the tasks end
  // (their pauses and calls are cut short). Returns the number of values stored.
  size_t Shutdown();
  // Tasks still running (consumer, timer passes, a send).
  size_t ActiveTasks() const { return scope_.Active(); }

  // Values in the batch being filled.
  size_t BatchLen() const { return items.size(); }
  const SendStats& Stats() const { return stats_; }
  Scope& scope() { return scope_; }

 private:
  Task<void> Consumer();
  // One tick of the batch timer (a tick that comes while one runs waits for it, at most one).
  Task<void> TimerTick();
  // The send itself; the caller holds the batch.
  Task<void> SendLocked();
  // Attempts against one cluster, with the breaker's counts; true when one succeeded.
  Task<bool> Attempts(Cluster cluster, std::shared_ptr<const EncodedBatch> batch);
  // Spools `values` to the cluster's directory; what cannot be stored is counted and logged.
  void Spool(Cluster cluster, const std::vector<MetricValuePtr>& values);
  void Evaluate(int64_t start);

  // The batch is held by the consumer's append or by a send; the others wait their turn.
  struct HoldAwaiter;
  HoldAwaiter Acquire();
  void Release();

  EventLoop& loop_;
  ConfigHolder& config_;
  TransferSender& sender_;
  SpoolDir& main_dir_;
  SpoolDir& gray_dir_;
  PipelineCounters& counters_;
  ReceiveQueue queue_;
  Scope scope_;

  std::vector<MetricValuePtr> items;  // the batch being filled
  MetricValuePtr hand_;               // taken from the queue, waiting to join the batch
  // The batch being sent, and which clusters are done with it (delivered, spooled or given up).
  std::shared_ptr<std::vector<MetricValuePtr>> sending_;
  bool main_done_ = true;
  bool gray_done_ = true;

  bool held_ = false;
  std::vector<std::coroutine_handle<>> waiting_;  // tasks waiting for the batch
  bool timer_running_ = false;
  bool timer_pending_ = false;
  EventLoop::TimerId timer_ = 0;
  bool stopped_ = false;
  SendStats stats_;
};

}  // namespace agent
