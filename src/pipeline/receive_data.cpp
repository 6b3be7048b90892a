/*
 * Fills a batch from the queue, sends it to the main cluster and then to the gray one, and spools
 * what could not be delivered. The consumer, the timer and sendData are coroutines on one loop
 * sharing items and the breaker counts; each takes the batch with Acquire, runs SendLocked, then
 * calls Release and Evaluate. A stop can come at any suspension, so stopped_ is read again after
 * each wait for the batch or a send, and a task that finds it set neither sends nor spools.
 */
#include "pipeline/receive_data.h"

#include <cstdio>

#include "log/log.h"

namespace agent {

namespace {

constexpr int64_t kMinReqForEvaluation = 10;
constexpr int64_t kTimerFallbackSeconds = 60;
constexpr int64_t kQueueFallbackCapacity = 100000;

size_t QueueCapacity(int64_t queuelen) {
  if (queuelen > 0) return static_cast<size_t>(queuelen);
  ERRORF("[cache][ReceiveData] package queuelen %d is not positive, using %d\n", queuelen,
         kQueueFallbackCapacity);
  return static_cast<size_t>(kQueueFallbackCapacity);
}

const char* ClusterName(Cluster c) { return c == Cluster::kGray ? "gray" : "main"; }

}  // namespace

// Waits until the batch is free, then holds it.
struct ReceiveData::HoldAwaiter {
  ReceiveData& d;
  // Takes a free batch without suspending. Otherwise the coroutine queues up and owns the batch
  // once Release picks it, which is why await_resume sets nothing.
  bool await_ready() {
    if (d.held_) return false;
    d.held_ = true;
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) { d.waiting_.push_back(h); }
  void await_resume() const {}
};

ReceiveData::ReceiveData(EventLoop& loop, ConfigHolder& config, int64_t capacity,
                         TransferSender& sender, SpoolDir& main_dir, SpoolDir& gray_dir,
                         PipelineCounters& counters)
    : loop_(loop),
      config_(config),
      sender_(sender),
      main_dir_(main_dir),
      gray_dir_(gray_dir),
      counters_(counters),
      queue_(loop, QueueCapacity(capacity)),
      scope_(loop) {}

ReceiveData::HoldAwaiter ReceiveData::Acquire() { return HoldAwaiter{*this}; }

// While tasks wait, held_ stays true, so an Acquire made before the chosen waiter runs joins the
// queue instead of slipping in ahead of it.
void ReceiveData::Release() {
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  // Handed over: the next waiter holds the batch when it runs.
  std::coroutine_handle<> next = waiting_.front();
  waiting_.erase(waiting_.begin());
  // Resumed from the loop, not in place, so the releasing task gets through Evaluate before the
  // next send adds to the counts.
  loop_.After(std::chrono::nanoseconds(0), [next] { next.resume(); });
}

void ReceiveData::StoreMetricValue() { scope_.Spawn(Consumer()); }

Task<void> ReceiveData::Consumer() {
  bool elapsed = co_await scope_.SleepSeconds(loop_.env().RandInt(10));
  if (!elapsed) co_return;
  std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
  std::fflush(stdout);
  for (;;) {
    MetricValuePtr v = co_await queue_.Pop();
    if (!v || stopped_) co_return;
    // The size is read after the pop. With capacity 3, three values queued and a producer waiting,
    // the pop leaves 2, the refill makes 3, and the value just taken is dropped. Without a waiter
    // the size is 2 and the value goes on.
    if (queue_.Size() >= queue_.Capacity()) {
      // A waiting producer refilled the freed slot at once: the queue stays full, shed load.
      counters_.DroppedNum.fetch_add(1);
      ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    // Until it is in the batch, the value is in the consumer's hand (a stop spools it too).
    hand_ = std::move(v);
    co_await Acquire();
    if (stopped_) {
      // The batch was already passed to this task, so it must be passed on for the tasks queued
      // behind it to wake.
      Release();
      co_return;
    }
    items.push_back(std::move(hand_));
    hand_.reset();
    bool sent = false;
    int64_t start = 0;
    // Read from the configuration at each append, so a change applies to the batch already being
    // filled. With a size of 100 the hundredth value starts the send; with 0 or less every append
    // does.
    if (static_cast<int64_t>(items.size()) >= config_.Get()->Package.Size) {
      start = loop_.env().NowUnix();
      co_await SendLocked();
      sent = true;
    }
    Release();
    if (stopped_) co_return;
    if (sent) Evaluate(start);
  }
}

void ReceiveData::PackageDataTimer(int64_t interval) {
  if (interval <= 0) {
    ERRORF("[cache][PackageDataTimer] package frequency %d is not positive, using %d seconds\n",
           interval, kTimerFallbackSeconds);
    interval = kTimerFallbackSeconds;
  }
  timer_ = loop_.Every(interval, interval, [this] {
    if (stopped_) return;
    if (timer_running_) {
      timer_pending_ = true;  // at most one tick waits for the running one
      return;
    }
    timer_running_ = true;
    scope_.Spawn(TimerTick());
  });
}

Task<void> ReceiveData::TimerTick() {
  do {
    // Cleared before the wait, so a tick arriving during this pass asks for another. Three ticks
    // during one long send set the same flag and give a single extra pass.
    timer_pending_ = false;
    co_await Acquire();
    if (stopped_) {
      Release();
      break;
    }
    bool sent = false;
    const int64_t start = loop_.env().NowUnix();
    // Idle ticks add nothing to ReqCount; sendData has no such check and counts even an empty
    // batch.
    if (!items.empty()) {
      co_await SendLocked();
      sent = true;
    }
    Release();
    if (stopped_) break;
    if (sent) Evaluate(start);
  } while (timer_pending_);
  timer_running_ = false;
}

Task<void> ReceiveData::sendData() {
  co_await Acquire();
  if (stopped_) {
    Release();
    co_return;
  }
  const int64_t start = loop_.env().NowUnix();
  co_await SendLocked();
  Release();
  if (!stopped_) Evaluate(start);
}

// Counts attempts, not batches: two failures and then a success add 2 to FailedCount and 1 to
// SuccessCount, while ReqCount rises once for the whole send.
Task<bool> ReceiveData::Attempts(Cluster cluster, std::shared_ptr<const EncodedBatch> batch) {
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

void ReceiveData::Spool(Cluster cluster, const std::vector<MetricValuePtr>& values) {
  SpoolDir& dir = cluster == Cluster::kGray ? gray_dir_ : main_dir_;
  const size_t stored = dir.Store(values);
  if (stored < values.size()) {
    const size_t lost = values.size() - stored;
    counters_.LostNum.fetch_add(static_cast<int64_t>(lost));
    ERRORF("[cache][startToStore] %d of %d values for the %s cluster could not be stored\n", lost,
           values.size(), ClusterName(cluster));
  }
}

Task<void> ReceiveData::SendLocked() {
  const int64_t now = loop_.env().NowUnix();
  ++stats_.ReqCount;
  ConfigPtr cfg = config_.Get();

  // Shared with the encoded batch, so the values outlive the attempts and Shutdown can still reach
  // them while this coroutine is suspended.
  sending_ = std::make_shared<std::vector<MetricValuePtr>>(std::move(items));
  items.clear();
  main_done_ = false;
  gray_done_ = false;
  auto batch = std::make_shared<const EncodedBatch>(
      std::shared_ptr<const std::vector<MetricValuePtr>>(sending_));

  // Main cluster: straight to the spool while its window is open, whatever "resend" says.
  if (stats_.Main.Open(now)) {
    Spool(Cluster::kMain, *sending_);
  } else {
    bool ok = co_await Attempts(Cluster::kMain, batch);
    if (stopped_) co_return;  // the stop has spooled what was not delivered
    if (!ok) {
      if (cfg->Resender.Enabled) {
        Spool(Cluster::kMain, *sending_);
      } else {
        counters_.LostNum.fetch_add(static_cast<int64_t>(sending_->size()));
        ERRORF("[cache][sendData] %d values lost: not delivered and resend is disabled\n",
               sending_->size());
      }
    }
  }
  // Set whether the batch was delivered, spooled or counted lost, so a stop during the gray
  // attempts does not spool it for main again.
  main_done_ = true;

  // Gray cluster, independent of the outcome above.
  if (stats_.Gray.Open(now)) {
    std::printf(
        "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
        "sleep time: %lld\n",
        static_cast<long long>(stats_.ReqCount), static_cast<long long>(stats_.Gray.SuccessCount),
        static_cast<long long>(stats_.Gray.FailedCount),
        static_cast<long long>(stats_.Gray.StartSleepTime),
        static_cast<long long>(stats_.Gray.SleepTime));
    std::fflush(stdout);
    Spool(Cluster::kGray, *sending_);
  } else if (!cfg->Transfer.Gray.empty()) {
    bool ok = co_await Attempts(Cluster::kGray, batch);
    if (stopped_) co_return;
    if (!ok) {
      if (cfg->Resender.Enabled) {
        Spool(Cluster::kGray, *sending_);
      } else {
        counters_.LostNum.fetch_add(static_cast<int64_t>(sending_->size()));
        ERRORF("[cache][sendData] %d values lost for the gray cluster: resend is disabled\n",
               sending_->size());
      }
    }
  }
  gray_done_ = true;
  sending_.reset();
}

// Nine sends leave the counts growing; the tenth evaluates both breakers and clears them. Batches
// spooled without an attempt count too, so a breaker may be evaluated with no attempts of its own.
void ReceiveData::Evaluate(int64_t start) {
  if (stats_.ReqCount < kMinReqForEvaluation) return;
  stats_.Main.Evaluate(start);
  stats_.Gray.Evaluate(start);
  stats_.ReqCount = 0;
  for (Breaker* b : {&stats_.Main, &stats_.Gray}) {
    b->SuccessCount = 0;
    b->FailedCount = 0;
  }
}

// Runs without suspending, so no task moves values while they are gathered. The result adds up
// both clusters: a value stored for main and gray counts twice.
size_t ReceiveData::Shutdown() {
  if (stopped_) return 0;
  stopped_ = true;
  loop_.Cancel(timer_);
  ConfigPtr cfg = config_.Get();

  // Everything not delivered yet, in the order it was collected.
  std::vector<MetricValuePtr> queued = queue_.Close();
  // Holds borrowed pointers into items, hand_ and queued, so none of these may change until keep
  // has run for both clusters.
  std::vector<const MetricValue*> common;
  for (const auto& v : items) common.push_back(v.get());
  if (hand_) common.push_back(hand_.get());
  for (const auto& v : queued) common.push_back(v.get());

  // Puts the batch in flight ahead of the newer values unless the cluster is done with it. With 50
  // in flight and 20 newer, a stop during the gray attempts gives main 20 and gray 70.
  auto pending_for = [&](bool done) {
    std::vector<const MetricValue*> out;
    if (sending_ && !done)
      for (const auto& v : *sending_) out.push_back(v.get());
    out.insert(out.end(), common.begin(), common.end());
    return out;
  };
  std::vector<const MetricValue*> main_values = pending_for(main_done_);
  std::vector<const MetricValue*> gray_values;
  if (!cfg->Transfer.Gray.empty()) gray_values = pending_for(gray_done_);

  size_t stored = 0;
  auto keep = [&](Cluster cluster, SpoolDir& dir, const std::vector<const MetricValue*>& values) {
    if (values.empty()) return;
    size_t n = cfg->Resender.Enabled ? dir.Store(values) : 0;
    stored += n;
    if (n < values.size()) {
      counters_.LostNum.fetch_add(static_cast<int64_t>(values.size() - n));
      ERRORF("[cache][Shutdown] %d values for the %s cluster lost at stop%s\n", values.size() - n,
             ClusterName(cluster), cfg->Resender.Enabled ? "" : ": resend is disabled");
    }
    if (n > 0)
      INFOF("[cache][Shutdown] %d values not yet delivered written to %s\n", n, dir.path());
  };
  keep(Cluster::kMain, main_dir_, main_values);
  keep(Cluster::kGray, gray_dir_, gray_values);

  // The values now live in the spool; the tasks wind down without sending or spooling again.
  items.clear();
  hand_.reset();
  scope_.Stop();
  return stored;
}

}  // namespace agent
