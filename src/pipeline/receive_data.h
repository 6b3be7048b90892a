// ReceiveData: the receive queue, the batch it fills, and the batch sender with its retries,
// gray path and back-off (circuit breaker).
//
// Producers put values into receiveQueue(). One consumer task (StoreMetricValue) moves them into
// the batch and sends it when it holds "size" values; a timer task (PackageDataTimer) sends
// whatever has gathered at each tick. A send holds the batch lock from start to end, pauses and
// remote calls included, and spools the batch (Spool) when it cannot be delivered or while the
// back-off window of its cluster is open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/rand.h"
#include "config/config.h"
#include "metrics/metric_value.h"
#include "pipeline/counters.h"
#include "pipeline/receive_queue.h"
#include "pipeline/spool.h"
#include "upstream/transfer_sender.h"

namespace agent {

// Attempt counters since the last back-off evaluation, and the back-off windows. Readable by
// anyone; written by the sender and the evaluation.
struct SendStats {
  std::atomic<int64_t> ReqCount{0};
  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailedCount{0};
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
  // Unix seconds at which the current window began (0: none) and its length in seconds.
  std::atomic<int64_t> StartSleepTime{0};
  std::atomic<int64_t> SleepTime{0};
  std::atomic<int64_t> StartSleepTimeGray{0};
  std::atomic<int64_t> SleepTimeGray{0};
};

class ReceiveData {
 public:
  // `capacity` is the queue capacity ("queuelen"; 100000 when it is 0 or less). "size",
  // "resend" and "transfer" "gray" are read from `config` at each use. Pauses and time come from
  // `clock`, the random pause lengths from `rand`.
  ReceiveData(ConfigHolder& config, int64_t capacity, TransferSender& sender, Spool& spool,
              PipelineCounters& counters, Clock& clock, RandFn rand = RandInt);
  // Stops the tasks.
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // The queue producers put values into (waiting while it is full).
  ReceiveQueue& receiveQueue() { return receiveQueue_; }

  // Starts the consumer task: a random 0-9 s pause, then values from the queue into the batch.
  void StoreMetricValue();
  // Starts the batch timer task with a period of `interval` seconds ("frequency" of "package";
  // 60 s when it is 0 or less).
  void PackageDataTimer(int64_t interval);
  // The same with any period (tests).
  void StartTimer(std::chrono::milliseconds period);
  // Stops and joins both tasks (a send in progress ends at its next pause).
  void Stop();

  // Appends one value to the batch.
  void appendData(MetricValuePtr value);
  // Sends the current batch to both clusters (spooling what cannot be delivered), empties it,
  // then runs the back-off evaluation. `st` cuts the pauses short.
  void sendData(std::stop_token st = {});

  // One value taken from the queue: appended (and the batch sent once it holds "size" values)
  // while the queue has room, dropped when the queue is still full.
  void Consume(MetricValuePtr value, std::stop_token st = {});
  // One tick of the batch timer: sends the batch when it is not empty.
  void TimerTick(std::stop_token st = {});

  // Values in the current batch.
  size_t BatchLen();
  const SendStats& Stats() const { return stats_; }
  // Values dropped because the queue stayed full.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  // Sends the batch; the caller holds the batch lock. Returns the send's start time.
  int64_t SendLocked(std::stop_token st);
  // Attempts against one cluster; true when one attempt succeeded.
  bool Attempts(bool gray, std::stop_token st);
  void Evaluate(int64_t start);

  ConfigHolder& config_;
  TransferSender& sender_;
  Spool& spool_;
  PipelineCounters& counters_;
  Clock& clock_;
  RandFn rand_;

  ReceiveQueue receiveQueue_;
  std::mutex lock_;  // guards items; held for the whole of a batch send
  std::vector<MetricValuePtr> items;
  std::mutex eval_lock_;  // one back-off evaluation at a time
  SendStats stats_;
  std::atomic<int64_t> dropped_{0};

  std::jthread consumer_;
  std::jthread timer_;
};

}  // namespace agent
