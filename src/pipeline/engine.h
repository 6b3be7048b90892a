// The delivery engine: one destination per transfer cluster (main; gray when "transfer" "gray" is
// set), each with its circuit breaker, its spool directory and its replayer, and the one place
// where a batch is carried to them: attempts with pauses, the breaker's windows, the spool when a
// batch cannot be delivered, and a count with a log line when it cannot be stored either. Every
// producer of values ends here: the batch sender (built-in and plugin values, through the receive
// queue), and the replayers of the spool.
//
// FanOut is the main-then-gray sequence for callers that answer synchronously (the push routes):
// one attempt per cluster, no spool, the first failure is the answer.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "config/config.h"
#include "metrics/metric_value.h"
#include "pipeline/counters.h"
#include "pipeline/delivery.h"
#include "pipeline/spool.h"
#include "pipeline/spool_replayer.h"
#include "upstream/transfer_client.h"

namespace agent {

// Batch sends since the last breaker evaluation, and the breakers of the two clusters.
struct SendStats {
  int64_t ReqCount = 0;
  Breaker Main;
  Breaker Gray;
  Breaker& Of(Cluster c) { return c == Cluster::kGray ? Gray : Main; }
};

// The main-then-gray sequence of a synchronous caller: `call(kMain)`, then, when `gray` is true
// and the main call succeeded, `call(kGray)`. The result is the first failure, or success.
Task<Status> FanOut(bool gray, std::function<Task<Status>(Cluster)> call);

class DeliveryEngine {
 public:
  // "resend" and "transfer" "gray" are read from `config` at each batch. The replayer of the
  // gray directory exists when a gray cluster is configured at construction.
  DeliveryEngine(EventLoop& loop, ConfigHolder& config, TransferSender& sender, SpoolDir& main_dir,
                 SpoolDir& gray_dir, PipelineCounters& counters, ReplayOptions replay = {});
  DeliveryEngine(const DeliveryEngine&) = delete;
  DeliveryEngine& operator=(const DeliveryEngine&) = delete;

  // Carries one batch to each cluster: straight to the spool while the cluster's breaker window
  // is open; otherwise up to three attempts, then the spool ("resend" "enabled"), else counted
  // lost. Returns once every cluster has settled it; the breaker evaluation follows. After
  // Shutdown it returns at once (what was unsettled is in the spool).
  Task<void> Deliver(std::shared_ptr<std::vector<MetricValuePtr>> values);

  // Starts the replayers of the spool directories.
  void StartReplay();
  // Stops: the values of every batch being delivered go to the spool of each cluster that has
  // not settled them, followed by `more` (values that never reached a batch), and every task
  // ends. Returns the number of values stored.
  size_t Shutdown(const std::vector<const MetricValue*>& more = {});

  const SendStats& Stats() const { return stats_; }
  Scope& scope() { return scope_; }
  bool stopped() const { return stopped_; }
  // Tasks still running (deliveries and replayers).
  size_t ActiveTasks() const;
  SpoolReplayer& main_replayer() { return *main_replayer_; }
  SpoolReplayer* gray_replayer() { return gray_replayer_.get(); }

 private:
  // A batch on its way, and which clusters have settled it.
  struct InFlight {
    std::shared_ptr<std::vector<MetricValuePtr>> values;
    bool main_done = false;
    bool gray_done = false;
  };
  // Attempts against one cluster, with the breaker's counts; true when one succeeded.
  Task<bool> Attempts(Cluster cluster, std::shared_ptr<const EncodedBatch> batch);
  // Settles the batch for one cluster (spool or attempts); false when the engine stopped.
  Task<bool> Carry(Cluster cluster, int64_t now, std::shared_ptr<const EncodedBatch> batch,
                   const std::vector<MetricValuePtr>& values);
  // Spools `values` to the cluster's directory; what cannot be stored is counted and logged.
  void Spool(Cluster cluster, const std::vector<MetricValuePtr>& values);
  void Evaluate(int64_t start);

  EventLoop& loop_;
  ConfigHolder& config_;
  TransferSender& sender_;
  SpoolDir& main_dir_;
  SpoolDir& gray_dir_;
  PipelineCounters& counters_;
  Scope scope_;
  std::unique_ptr<SpoolReplayer> main_replayer_;
  std::unique_ptr<SpoolReplayer> gray_replayer_;
  std::list<InFlight> in_flight_;
  SendStats stats_;
  bool stopped_ = false;
};

}  // namespace agent
