#include "pipeline/batch_sender.h"

#include <cstdio>

#include "log/log.h"

namespace agent {

namespace {

constexpr int64_t kTimerFallbackSeconds = 60;
constexpr int64_t kQueueFallbackCapacity = 100000;

size_t QueueCapacity(int64_t queuelen) {
  if (queuelen > 0) return static_cast<size_t>(queuelen);
  ERRORF("[cache][ReceiveData] package queuelen %d is not positive, using %d\n", queuelen,
         kQueueFallbackCapacity);
  return static_cast<size_t>(kQueueFallbackCapacity);
}

}  // namespace

// Waits until the batch is free, then holds it.
struct BatchSender::HoldAwaiter {
  BatchSender& d;
  bool await_ready() {
    if (d.held_) return false;
    d.held_ = true;
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) { d.waiting_.push_back(h); }
  void await_resume() const {}
};

BatchSender::BatchSender(EventLoop& loop, ConfigHolder& config, int64_t capacity,
                         TransferSender& sender, SpoolDir& main_dir, SpoolDir& gray_dir,
                         PipelineCounters& counters, ReplayOptions replay)
    : loop_(loop),
      config_(config),
      counters_(counters),
      engine_(loop, config, sender, main_dir, gray_dir, counters, replay),
      queue_(loop, QueueCapacity(capacity)),
      scope_(loop) {
  // The journal numbers values in the order they are accepted, which is the order the consumer
  // takes them in.
  queue_.OnAccept([this](const MetricValue& v) {
    if (!journal_) return;
    journal_->Append(v);
    FlushSoon();
  });
}

BatchSender::~BatchSender() {
  loop_.Cancel(flush_timer_);
  loop_.Cancel(timer_);
}

void BatchSender::FlushSoon() {
  if (flush_timer_ != 0 || stopped_) return;
  // Written at the next pass of the loop: everything accepted during this one goes in one write.
  flush_timer_ = loop_.After(std::chrono::nanoseconds(0), [this] {
    flush_timer_ = 0;
    if (journal_) journal_->Flush();
  });
}

BatchSender::HoldAwaiter BatchSender::Acquire() { return HoldAwaiter{*this}; }

void BatchSender::Release() {
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  // Handed over: the next waiter holds the batch when it runs.
  std::coroutine_handle<> next = waiting_.front();
  waiting_.erase(waiting_.begin());
  loop_.After(std::chrono::nanoseconds(0), [next] { next.resume(); });
}

void BatchSender::StoreMetricValue() { scope_.Spawn(Consumer()); }

Task<void> BatchSender::Consumer() {
  bool elapsed = co_await scope_.SleepSeconds(loop_.env().RandInt(10));
  if (!elapsed) co_return;
  std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
  std::fflush(stdout);
  for (;;) {
    MetricValuePtr v = co_await queue_.Pop();
    if (!v || stopped_) co_return;
    const uint64_t seq = ++taken_;
    if (queue_.Size() >= queue_.Capacity()) {
      // A waiting producer refilled the freed slot at once: the queue stays full, shed load.
      ++counters_.DroppedNum;
      ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    // Until it is in the batch, the value is in the consumer's hand (a stop spools it too).
    hand_ = std::move(v);
    hand_seq_ = seq;
    co_await Acquire();
    if (stopped_) {
      Release();
      co_return;
    }
    items.push_back(std::move(hand_));
    hand_.reset();
    batch_last_ = hand_seq_;
    if (static_cast<int64_t>(items.size()) >= config_.Get()->Package.Size) co_await SendLocked();
    Release();
    if (stopped_) co_return;
  }
}

void BatchSender::PackageDataTimer(int64_t interval) {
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

Task<void> BatchSender::TimerTick() {
  do {
    timer_pending_ = false;
    co_await Acquire();
    if (stopped_) {
      Release();
      break;
    }
    if (!items.empty()) co_await SendLocked();
    Release();
    if (stopped_) break;
  } while (timer_pending_);
  timer_running_ = false;
}

Task<void> BatchSender::SendData() {
  loop_.AssertOnLoop("BatchSender");
  co_await Acquire();
  if (stopped_) {
    Release();
    co_return;
  }
  co_await SendLocked();
  Release();
}

Task<void> BatchSender::SendLocked() {
  auto values = std::make_shared<std::vector<MetricValuePtr>>(std::move(items));
  items.clear();
  const uint64_t upto = batch_last_;
  co_await engine_.Deliver(std::move(values));
  if (stopped_) co_return;  // the stop settles the journal
  // Every value up to the batch's last is settled now (values shed before it included).
  if (journal_) {
    journal_->Done(upto);
    FlushSoon();
  }
}

size_t BatchSender::Shutdown() {
  loop_.AssertOnLoop("BatchSender");
  if (stopped_) return 0;
  stopped_ = true;
  loop_.Cancel(timer_);
  loop_.Cancel(flush_timer_);

  // Everything not delivered yet, in the order it was collected: the batch being sent (the
  // engine's), the batch being filled, the value in the consumer's hand, the queue.
  std::vector<MetricValuePtr> queued = queue_.Close();
  std::vector<const MetricValue*> common;
  for (const auto& v : items) common.push_back(v.get());
  if (hand_) common.push_back(hand_.get());
  for (const auto& v : queued) common.push_back(v.get());
  const size_t stored = engine_.Shutdown(common);

  // The values now live in the spool (or are counted lost); the journal has nothing left open.
  if (journal_) {
    journal_->Done(journal_->last_seq());
    journal_->Close();
  }
  items.clear();
  hand_.reset();
  scope_.Stop();
  return stored;
}

}  // namespace agent
