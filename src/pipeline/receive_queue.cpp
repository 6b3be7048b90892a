/*
 * Passes values in order from suspended producers to one consumer through a bounded deque. A
 * waiting coroutine is known by a pointer to its awaiter, which stays valid while it is suspended;
 * whoever serves it fills in the awaiter, unregisters it and posts its resumption to the loop, so
 * no coroutine runs inside a queue operation.
 */
#include "pipeline/receive_queue.h"

namespace agent {

ReceiveQueue::ReceiveQueue(EventLoop& loop, size_t capacity)
    : loop_(loop), cap_(capacity == 0 ? 1 : capacity) {}

ReceiveQueue::PushAwaiter ReceiveQueue::PushAll(std::vector<MetricValuePtr> values) {
  return PushAwaiter(*this, std::move(values));
}

ReceiveQueue::PushAwaiter ReceiveQueue::Push(MetricValuePtr v) {
  std::vector<MetricValuePtr> one;
  one.push_back(std::move(v));
  return PushAwaiter(*this, std::move(one));
}

ReceiveQueue::PopAwaiter ReceiveQueue::Pop() { return PopAwaiter(*this); }

bool ReceiveQueue::TryPush(MetricValuePtr& v) {
  loop_.AssertOnLoop("ReceiveQueue");
  if (closed_ || items_.size() >= cap_) return false;
  if (v) Accepted(*v);
  if (consumer_) {
    // The consumer waits on an empty queue: hand the value over directly.
    PopAwaiter* c = consumer_;
    // Cleared at once, so a second push before the consumer runs goes to items_ and does not
    // overwrite the value handed over.
    consumer_ = nullptr;
    c->v_ = std::move(v);
    loop_.After(std::chrono::nanoseconds(0), [h = c->h_] { h.resume(); });
    return true;
  }
  items_.push_back(std::move(v));
  return true;
}

// Needs a non-empty queue. With a and b queued at capacity 2 and a producer holding c and d,
// taking a leaves b and c and the producer waits on; taking b lets d in and resumes it.
void ReceiveQueue::TakeFront(MetricValuePtr& out) {
  out = std::move(items_.front());
  items_.pop_front();
  if (producers_.empty()) return;
  PushAwaiter* p = producers_.front();
  if (p->values_[p->next_]) Accepted(*p->values_[p->next_]);
  items_.push_back(std::move(p->values_[p->next_++]));
  if (p->next_ < p->values_.size()) return;  // still holds values: waits on
  producers_.pop_front();
  p->queued_ = true;
  loop_.After(std::chrono::nanoseconds(0), [h = p->h_] { h.resume(); });
}

// Queued values come before those of waiting producers, which keeps the order they would have been
// popped in.
std::vector<MetricValuePtr> ReceiveQueue::Close() {
  loop_.AssertOnLoop("ReceiveQueue");
  closed_ = true;
  std::vector<MetricValuePtr> out;
  for (auto& v : items_) out.push_back(std::move(v));
  items_.clear();
  for (PushAwaiter* p : producers_) {
    for (size_t i = p->next_; i < p->values_.size(); ++i) out.push_back(std::move(p->values_[i]));
    p->next_ = p->values_.size();
    p->queued_ = false;
    loop_.After(std::chrono::nanoseconds(0), [h = p->h_] { h.resume(); });
  }
  producers_.clear();
  if (consumer_) {
    PopAwaiter* c = consumer_;
    consumer_ = nullptr;
    loop_.After(std::chrono::nanoseconds(0), [h = c->h_] { h.resume(); });
  }
  return out;
}

// A producer that finds others waiting queues nothing yet, even if there is room, so it cannot
// overtake them.
bool ReceiveQueue::PushAwaiter::await_ready() {
  if (q_.closed_) {
    q_.late_drops_ += values_.size() - next_;
    return true;  // not queued
  }
  // Nobody waits before this producer: put what fits now.
  if (q_.producers_.empty()) {
    while (next_ < values_.size() && q_.TryPush(values_[next_])) ++next_;
  }
  if (next_ == values_.size()) {
    queued_ = true;
    return true;
  }
  return false;
}

void ReceiveQueue::PushAwaiter::await_suspend(std::coroutine_handle<> h) {
  h_ = h;
  q_.producers_.push_back(this);
}

bool ReceiveQueue::PopAwaiter::await_ready() {
  if (q_.closed_) return true;
  if (q_.items_.empty()) return false;
  q_.TakeFront(v_);
  return true;
}

void ReceiveQueue::PopAwaiter::await_suspend(std::coroutine_handle<> h) {
  h_ = h;
  // There is one slot, so only one Pop may wait at a time.
  q_.consumer_ = this;
}

}  // namespace agent
