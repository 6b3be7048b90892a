// BatchSender: the receive queue, the batch it fills, and the batch sender that hands each batch
// to the delivery engine (retries, gray path, circuit breakers, spool: engine.h).
//
// Producers (the collection passes and the plugin runs) put values into receive_queue(). One
// consumer task (StoreMetricValue) moves them into the batch and sends it once it holds "size"
// values; the batch timer (PackageDataTimer) sends whatever has gathered at each tick. A send
// holds the batch from start to end, pauses and remote calls included, so appends wait for it.
//
// With a journal (SetJournal), every value the queue accepts is appended to it and every batch
// the engine has settled is marked done; the journal is written at the end of every pass of the
// loop that added to it, so a crash loses only what the pass in progress accepted.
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
#include "pipeline/engine.h"
#include "pipeline/journal.h"
#include "pipeline/receive_queue.h"
#include "pipeline/spool.h"
#include "upstream/transfer_client.h"

namespace agent {

class BatchSender {
 public:
  // `capacity` is the queue capacity ("queuelen"; 100000 when it is 0 or less). "size", "resend"
  // and "transfer" "gray" are read from `config` at each use. `main_dir` and `gray_dir` are the
  // spool directories of the two clusters (and their replayers', see engine()).
  BatchSender(EventLoop& loop, ConfigHolder& config, int64_t capacity, TransferSender& sender,
              SpoolDir& main_dir, SpoolDir& gray_dir, PipelineCounters& counters,
              ReplayOptions replay = {});

  // Journals every value the queue accepts (an open journal, set before the first value; null:
  // none). The journal is written at the end of every pass of the loop that added to it.
  void SetJournal(Journal* journal) { journal_ = journal; }
  // The engine the batches go to (and the spool replayers with it).
  DeliveryEngine& engine() { return engine_; }
  const DeliveryEngine& engine() const { return engine_; }
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // The queue producers put values into.
  ReceiveQueue& receive_queue() { return queue_; }

  // Starts the consumer task: a random 0-9 s pause, then values from the queue into the batch.
  void StoreMetricValue();
  // Starts the batch timer with a period of `interval` seconds ("frequency" of "package"; 60 s
  // when it is 0 or less).
  void PackageDataTimer(int64_t interval);

  // Appends one value to the batch (when no send holds it; tests and the consumer).
  void AppendData(MetricValuePtr value) { items.push_back(std::move(value)); }
  // Sends the current batch now (as a timer tick would, also when it is empty).
  Task<void> SendData();

  // Stops: every value not yet delivered is written to the spool directory of each cluster that
  // still needs it ("resend" enabled; otherwise counted as lost and logged), and the tasks end
  // (their pauses and calls are cut short). Returns the number of values stored.
  size_t Shutdown();
  // Tasks still running (consumer, timer passes, a send).
  size_t ActiveTasks() const { return scope_.Active(); }

  // Values in the batch being filled.
  size_t BatchLen() const { return items.size(); }
  const SendStats& Stats() const { return engine_.Stats(); }
  Scope& scope() { return scope_; }

 private:
  Task<void> Consumer();
  // One tick of the batch timer (a tick that comes while one runs waits for it, at most one).
  Task<void> TimerTick();
  // The send itself; the caller holds the batch.
  Task<void> SendLocked();
  // Has the journal written at the next pass of the loop.
  void FlushSoon();

  // The batch is held by the consumer's append or by a send; the others wait their turn.
  struct HoldAwaiter;
  HoldAwaiter Acquire();
  void Release();

  EventLoop& loop_;
  ConfigHolder& config_;
  PipelineCounters& counters_;
  DeliveryEngine engine_;
  ReceiveQueue queue_;
  Scope scope_;
  Journal* journal_ = nullptr;
  EventLoop::TimerId flush_timer_ = 0;

  std::vector<MetricValuePtr> items;  // the batch being filled
  MetricValuePtr hand_;               // taken from the queue, waiting to join the batch
  // Sequence numbers (the order of acceptance) of the last value taken by the consumer, of the
  // value in its hand and of the last value in the batch being filled.
  uint64_t taken_ = 0;
  uint64_t hand_seq_ = 0;
  uint64_t batch_last_ = 0;

  bool held_ = false;
  std::vector<std::coroutine_handle<>> waiting_;  // tasks waiting for the batch
  bool timer_running_ = false;
  bool timer_pending_ = false;
  EventLoop::TimerId timer_ = 0;
  bool stopped_ = false;
};

}  // namespace agent
