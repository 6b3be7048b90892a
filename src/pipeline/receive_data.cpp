#include "pipeline/receive_data.h"

#include <cstdio>

#include "base/ticker.h"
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

bool WindowOpen(int64_t start, int64_t length, int64_t now) {
  return start > 0 && length > 0 && now - start < length;
}

int64_t NextWindow(int64_t length) {
  switch (length) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    default:
      return 300;
  }
}

// One cluster's part of the back-off evaluation.
void EvaluateCluster(std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
                     std::atomic<int64_t>& start, std::atomic<int64_t>& length, int64_t now) {
  const int64_t f = failed.load();
  const int64_t s = success.load();
  if (f > 0 && now - start.load() > length.load()) {
    if (f / (f + s) == 0) {  // at least one attempt succeeded
      start.store(0);
      length.store(0);
    } else {
      start.store(now);
      length.store(NextWindow(length.load()));
    }
  }
}

}  // namespace

ReceiveData::ReceiveData(ConfigHolder& config, int64_t capacity, TransferSender& sender,
                         Spool& spool, PipelineCounters& counters, Clock& clock, RandFn rand)
    : config_(config),
      sender_(sender),
      spool_(spool),
      counters_(counters),
      clock_(clock),
      rand_(rand ? std::move(rand) : RandFn(RandInt)),
      receiveQueue_(QueueCapacity(capacity)) {}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::Stop() {
  consumer_.request_stop();
  timer_.request_stop();
  if (consumer_.joinable()) consumer_.join();
  if (timer_.joinable()) timer_.join();
}

void ReceiveData::StoreMetricValue() {
  consumer_ = std::jthread([this](std::stop_token st) {
    if (!clock_.Sleep(std::chrono::seconds(rand_(10)), st)) return;
    std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
    std::fflush(stdout);
    while (!st.stop_requested()) {
      std::optional<MetricValuePtr> v = receiveQueue_.Pop(st);
      if (!v) return;
      Consume(std::move(*v), st);
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t interval) {
  if (interval <= 0) {
    ERRORF("[cache][PackageDataTimer] package frequency %d is not positive, using %d seconds\n",
           interval, kTimerFallbackSeconds);
    interval = kTimerFallbackSeconds;
  }
  StartTimer(std::chrono::seconds(interval));
}

void ReceiveData::StartTimer(std::chrono::milliseconds period) {
  timer_ = std::jthread([this, period](std::stop_token st) {
    Ticker ticker(period);
    while (ticker.Wait(st)) TimerTick(st);
  });
}

void ReceiveData::appendData(MetricValuePtr value) {
  std::lock_guard lk(lock_);
  items.push_back(std::move(value));
}

size_t ReceiveData::BatchLen() {
  std::lock_guard lk(lock_);
  return items.size();
}

void ReceiveData::Consume(MetricValuePtr value, std::stop_token st) {
  if (receiveQueue_.Size() >= receiveQueue_.Capacity()) {
    // A waiting producer refilled the freed slot at once: the queue stays full, shed load.
    dropped_.fetch_add(1);
    ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
    return;
  }
  int64_t sent_at = -1;
  {
    std::unique_lock lk(lock_);
    items.push_back(std::move(value));
    if (static_cast<int64_t>(items.size()) >= config_.Get()->Package.Size) sent_at = SendLocked(st);
  }
  if (sent_at >= 0) Evaluate(sent_at);
}

void ReceiveData::TimerTick(std::stop_token st) {
  int64_t sent_at = -1;
  {
    std::unique_lock lk(lock_);
    if (!items.empty()) sent_at = SendLocked(st);
  }
  if (sent_at >= 0) Evaluate(sent_at);
}

void ReceiveData::sendData(std::stop_token st) {
  int64_t sent_at;
  {
    std::unique_lock lk(lock_);
    sent_at = SendLocked(st);
  }
  Evaluate(sent_at);
}

bool ReceiveData::Attempts(bool gray, std::stop_token st) {
  auto& retries = gray ? counters_.TransferGrayRetryNum : counters_.TransferRetryNum;
  auto& success = gray ? stats_.SuccessCountGray : stats_.SuccessCount;
  auto& failed = gray ? stats_.FailedCountGray : stats_.FailedCount;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      const int64_t bound = attempt == 1 ? 5 : 30;
      if (!clock_.Sleep(std::chrono::seconds(rand_(bound)), st)) return false;
    }
    Status s = gray ? sender_.UpdateGary(items) : sender_.Update(items, attempt);
    if (s.ok()) {
      success.fetch_add(1);
      return true;
    }
    failed.fetch_add(1);
    if (gray)
      ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    else
      ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", attempt);
  }
  return false;
}

int64_t ReceiveData::SendLocked(std::stop_token st) {
  const int64_t now = clock_.NowUnix();
  stats_.ReqCount.fetch_add(1);
  ConfigPtr cfg = config_.Get();

  // Transfer cluster.
  if (WindowOpen(stats_.StartSleepTime.load(), stats_.SleepTime.load(), now)) {
    spool_.startToStore(cfg->Resender.Datadir, items, "datadir");
  } else if (!Attempts(false, st) && cfg->Resender.Enabled) {
    spool_.startToStore(cfg->Resender.Datadir, items, "datadir");
  }

  // Gray cluster, independent of the outcome above.
  if (WindowOpen(stats_.StartSleepTimeGray.load(), stats_.SleepTimeGray.load(), now)) {
    std::printf(
        "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
        "sleep time: %lld\n",
        static_cast<long long>(stats_.ReqCount.load()),
        static_cast<long long>(stats_.SuccessCountGray.load()),
        static_cast<long long>(stats_.FailedCountGray.load()),
        static_cast<long long>(stats_.StartSleepTimeGray.load()),
        static_cast<long long>(stats_.SleepTimeGray.load()));
    std::fflush(stdout);
    spool_.startToStore(cfg->Resender.Datadirgray, items, "datadirgray");
  } else if (!cfg->Transfer.Gray.empty()) {
    if (!Attempts(true, st) && cfg->Resender.Enabled)
      spool_.startToStore(cfg->Resender.Datadirgray, items, "datadirgray");
  }

  items.clear();
  return now;
}

void ReceiveData::Evaluate(int64_t start) {
  std::lock_guard lk(eval_lock_);
  if (stats_.ReqCount.load() < kMinReqForEvaluation) return;
  EvaluateCluster(stats_.FailedCount, stats_.SuccessCount, stats_.StartSleepTime, stats_.SleepTime,
                  start);
  EvaluateCluster(stats_.FailedCountGray, stats_.SuccessCountGray, stats_.StartSleepTimeGray,
                  stats_.SleepTimeGray, start);
  stats_.ReqCount.store(0);
  stats_.SuccessCount.store(0);
  stats_.FailedCount.store(0);
  stats_.SuccessCountGray.store(0);
  stats_.FailedCountGray.store(0);
}

}  // namespace agent
