#include "pipeline/receive_queue.h"

namespace agent {

ReceiveQueue::ReceiveQueue(EventLoop& loop, size_t capacity)
    : loop_(loop), cap_(capacity == 0 ? 1 : capacity) {}

ReceiveQueue::PushAwaiter ReceiveQueue::Push(MetricValuePtr v) {
  return PushAwaiter(*this, std::move(v));
}

ReceiveQueue::PopAwaiter ReceiveQueue::Pop() { return PopAwaiter(*this); }

bool ReceiveQueue::TryPush(MetricValuePtr& v) {
  if (closed_ || items_.size() >= cap_) return false;
  if (consumer_) {
    // The consumer waits on an empty queue: hand the value over directly.
    PopAwaiter* c = consumer_;
    consumer_ = nullptr;
    c->v_ = std::move(v);
    loop_.After(std::chrono::nanoseconds(0), [h = c->h_] { h.resume(); });
    return true;
  }
  items_.push_back(std::move(v));
  return true;
}

void ReceiveQueue::TakeFront(MetricValuePtr& out) {
  out = std::move(items_.front());
  items_.pop_front();
  if (!producers_.empty()) {
    PushAwaiter* p = producers_.front();
    producers_.pop_front();
    items_.push_back(std::move(p->v_));
    p->queued_ = true;
    loop_.After(std::chrono::nanoseconds(0), [h = p->h_] { h.resume(); });
  }
}

std::vector<MetricValuePtr> ReceiveQueue::Close() {
  closed_ = true;
  std::vector<MetricValuePtr> out;
  out.reserve(items_.size() + producers_.size());
  for (auto& v : items_) out.push_back(std::move(v));
  items_.clear();
  for (PushAwaiter* p : producers_) {
    out.push_back(std::move(p->v_));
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

bool ReceiveQueue::PushAwaiter::await_ready() {
  if (q_.closed_) return true;  // not queued
  if (q_.TryPush(v_)) {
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
  q_.consumer_ = this;
}

}  // namespace agent
