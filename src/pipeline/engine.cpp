/*
 * Carries each batch to the main cluster and then, when one is configured, to the gray one, until
 * it is sent, spooled or counted as lost. Deliver lists the batch in in_flight_, and Carry settles
 * it for one cluster at a time, by the spool or by Attempts, whose hooks feed the counts that
 * Evaluate judges and resets. Shutdown may come while a delivery is suspended: it stores what
 * in_flight_ still shows as unsettled and sets stopped_, which tells the resumed delivery to leave
 * the batch alone.
 */
#include "pipeline/engine.h"

#include <cstdio>

#include "log/log.h"

namespace agent {

namespace {

constexpr int64_t kMinReqForEvaluation = 10;

const char* ClusterName(Cluster c) { return c == Cluster::kGray ? "gray" : "main"; }

}  // namespace

Task<Status> FanOut(bool gray, std::function<Task<Status>(Cluster)> call) {
  Status main = co_await call(Cluster::kMain);
  if (!main.ok() || !gray) co_return main;
  Status second = co_await call(Cluster::kGray);
  co_return second;
}

DeliveryEngine::DeliveryEngine(EventLoop& loop, ConfigHolder& config, TransferSender& sender,
                               SpoolDir& main_dir, SpoolDir& gray_dir, PipelineCounters& counters,
                               ReplayOptions replay)
    : loop_(loop),
      config_(config),
      sender_(sender),
      main_dir_(main_dir),
      gray_dir_(gray_dir),
      counters_(counters),
      scope_(loop),
      main_replayer_(std::make_unique<SpoolReplayer>(loop, Cluster::kMain, main_dir, main_dir,
                                                     sender, counters, replay)) {
  // Decided once, here; without a gray cluster the pointer stays null, so StartReplay, ActiveTasks
  // and Shutdown test it first.
  if (!config.Get()->Transfer.Gray.empty()) {
    gray_replayer_ = std::make_unique<SpoolReplayer>(loop, Cluster::kGray, gray_dir, main_dir,
                                                     sender, counters, replay);
  }
}

void DeliveryEngine::StartReplay() {
  main_replayer_->Start();
  if (gray_replayer_) gray_replayer_->Start();
}

size_t DeliveryEngine::ActiveTasks() const {
  return scope_.Active() + main_replayer_->ActiveTasks() +
         (gray_replayer_ ? gray_replayer_->ActiveTasks() : 0);
}

Task<bool> DeliveryEngine::Attempts(Cluster cluster, std::shared_ptr<const EncodedBatch> batch) {
  // The hooks hold this reference into stats_, so the engine must outlive the attempts. They count
  // attempts, not batches: two failures and then a success add 2 to FailedCount and 1 to
  // SuccessCount.
  Breaker& b = stats_.Of(cluster);
  AttemptHooks hooks;
  hooks.succeeded = [&b] { ++b.SuccessCount; };
  hooks.failed = [&b, cluster](int attempt) {
    ++b.FailedCount;
    if (cluster == Cluster::kGray)
      ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    else
      ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", attempt);
  };
  bool ok = co_await SendWithRetries(scope_, sender_, counters_, cluster, std::move(batch),
                                     std::move(hooks));
  co_return ok;
}

void DeliveryEngine::Spool(Cluster cluster, const std::vector<MetricValuePtr>& values) {
  SpoolDir& dir = cluster == Cluster::kGray ? gray_dir_ : main_dir_;
  const size_t stored = dir.Store(values);
  if (stored < values.size()) {
    const size_t lost = values.size() - stored;
    counters_.LostNum += static_cast<int64_t>(lost);
    ERRORF("[cache][startToStore] %d of %d values for the %s cluster could not be stored\n", lost,
           values.size(), ClusterName(cluster));
  }
}

Task<bool> DeliveryEngine::Carry(Cluster cluster, int64_t now,
                                 std::shared_ptr<const EncodedBatch> batch,
                                 const std::vector<MetricValuePtr>& values) {
  Breaker& b = stats_.Of(cluster);
  // `now` is the time Deliver began, for the gray cluster too, however long the main attempts
  // took. A window of 30 s begun at 1000 is open at 1029 and over at 1030.
  if (b.Open(now)) {
    // Straight to the spool while the window is open, whatever "resend" says.
    if (cluster == Cluster::kGray) {
      std::printf(
          "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
          "sleep time: %lld\n",
          static_cast<long long>(stats_.ReqCount), static_cast<long long>(b.SuccessCount),
          static_cast<long long>(b.FailedCount), static_cast<long long>(b.StartSleepTime),
          static_cast<long long>(b.SleepTime));
      std::fflush(stdout);
    }
    Spool(cluster, values);
    co_return true;
  }
  bool ok = co_await Attempts(cluster, std::move(batch));
  // Tested before `ok`: Shutdown has already dealt with this batch, and going on would spool it or
  // count it as lost a second time.
  if (stopped_) co_return false;  // the stop has spooled what was not delivered
  if (ok) co_return true;
  if (config_.Get()->Resender.Enabled) {
    Spool(cluster, values);
  } else {
    counters_.LostNum += static_cast<int64_t>(values.size());
    if (cluster == Cluster::kGray)
      ERRORF("[cache][sendData] %d values lost for the gray cluster: resend is disabled\n",
             values.size());
    else
      ERRORF("[cache][sendData] %d values lost: not delivered and resend is disabled\n",
             values.size());
  }
  co_return true;
}

Task<void> DeliveryEngine::Deliver(std::shared_ptr<std::vector<MetricValuePtr>> values) {
  loop_.AssertOnLoop("DeliveryEngine");
  if (stopped_ || !values) co_return;
  const int64_t now = loop_.env().NowUnix();
  ++stats_.ReqCount;
  const bool gray = !config_.Get()->Transfer.Gray.empty();

  // A std::list keeps `it` valid while other deliveries add and erase entries during the awaits
  // below. Without a gray cluster gray_done starts as true, so Shutdown collects nothing from this
  // batch for it.
  auto it = in_flight_.insert(in_flight_.end(), InFlight{values, false, !gray});
  auto batch = std::make_shared<const EncodedBatch>(
      std::shared_ptr<const std::vector<MetricValuePtr>>(values));

  // Each cluster on its own: the main result does not decide the gray send, nor the reverse.
  bool carried = co_await Carry(Cluster::kMain, now, batch, *values);
  if (!carried) co_return;  // stopped: the entry belongs to Shutdown now
  // Set before the gray send begins, so that a stop during that send stores the batch for the gray
  // cluster alone.
  it->main_done = true;
  if (gray) {
    carried = co_await Carry(Cluster::kGray, now, batch, *values);
    if (!carried) co_return;
    it->gray_done = true;
  }
  in_flight_.erase(it);
  Evaluate(now);
}

void DeliveryEngine::Evaluate(int64_t start) {
  // Nine batches change nothing; at ten both breakers are judged and all counts restart, even
  // where a breaker stayed as it was. Batches that went straight to the spool count too.
  if (stats_.ReqCount < kMinReqForEvaluation) return;
  stats_.Main.Evaluate(start);
  stats_.Gray.Evaluate(start);
  stats_.ReqCount = 0;
  for (Breaker* b : {&stats_.Main, &stats_.Gray}) {
    b->SuccessCount = 0;
    b->FailedCount = 0;
  }
}

size_t DeliveryEngine::Shutdown(const std::vector<const MetricValue*>& more) {
  loop_.AssertOnLoop("DeliveryEngine");
  if (stopped_) return 0;
  // Set before anything is stored or stopped, so that a delivery resumed by the stop sees it and
  // does not touch its erased entry.
  stopped_ = true;
  ConfigPtr cfg = config_.Get();
  // Collects the values whose flag for one cluster is still false, then `more`. The result holds
  // raw pointers into the batches, so it must be used before in_flight_ is cleared.
  auto pending_for = [&](bool InFlight::*done) {
    std::vector<const MetricValue*> out;
    for (const InFlight& f : in_flight_)
      if (!(f.*done))
        for (const auto& v : *f.values) out.push_back(v.get());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  size_t stored = 0;
  auto keep = [&](Cluster cluster, SpoolDir& dir, const std::vector<const MetricValue*>& values) {
    if (values.empty()) return;
    // With resend disabled nothing is stored and all these values count as lost. The returned
    // total adds up per cluster: 5 values stored for both make 10.
    size_t n = cfg->Resender.Enabled ? dir.Store(values) : 0;
    stored += n;
    if (n < values.size()) {
      counters_.LostNum += static_cast<int64_t>(values.size() - n);
      ERRORF("[cache][Shutdown] %d values for the %s cluster lost at stop%s\n", values.size() - n,
             ClusterName(cluster), cfg->Resender.Enabled ? "" : ": resend is disabled");
    }
    if (n > 0)
      INFOF("[cache][Shutdown] %d values not yet delivered written to %s\n", n, dir.path());
  };
  keep(Cluster::kMain, main_dir_, pending_for(&InFlight::main_done));
  if (!cfg->Transfer.Gray.empty())
    keep(Cluster::kGray, gray_dir_, pending_for(&InFlight::gray_done));
  in_flight_.clear();
  scope_.Stop();
  main_replayer_->Stop();
  if (gray_replayer_) gray_replayer_->Stop();
  return stored;
}

}  // namespace agent
