// The receive queue: every built-in value on its way to the batch sender, bounded.
//
// Producers (the collection passes) await Push, which suspends them while the queue is full; the
// consumer awaits Pop. When the consumer takes a value while producers wait, the first waiting
// producer's value takes the freed slot at once (so the queue stays full, which the consumer
// reads as overload). Loop thread only; waiting tasks are resumed from the loop.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <vector>

#include "base/event_loop.h"
#include "metrics/metric_value.h"

namespace agent {

class ReceiveQueue {
 public:
  ReceiveQueue(EventLoop& loop, size_t capacity);
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return cap_; }
  // Producers waiting for room.
  size_t Waiting() const { return producers_.size(); }
  bool closed() const { return closed_; }

  class PushAwaiter;
  class PopAwaiter;
  // `bool queued = co_await q.Push(v);` false once the queue is closed (the value is then kept
  // by Close's result when it was waiting, or dropped when it arrives after Close).
  PushAwaiter Push(MetricValuePtr v);
  // `MetricValuePtr v = co_await q.Pop();` null once the queue is closed.
  PopAwaiter Pop();
  // Without waiting: false (value left in `v`) when full or closed.
  bool TryPush(MetricValuePtr& v);

  // Closes the queue: the waiting consumer gets null, waiting producers get false; returns every
  // value queued or waiting, in order.
  std::vector<MetricValuePtr> Close();

  class PushAwaiter {
   public:
    PushAwaiter(ReceiveQueue& q, MetricValuePtr v) : q_(q), v_(std::move(v)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    bool await_resume() const { return queued_; }

   private:
    friend class ReceiveQueue;
    ReceiveQueue& q_;
    MetricValuePtr v_;
    bool queued_ = false;
    std::coroutine_handle<> h_;
  };

  class PopAwaiter {
   public:
    explicit PopAwaiter(ReceiveQueue& q) : q_(q) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    MetricValuePtr await_resume() { return std::move(v_); }

   private:
    friend class ReceiveQueue;
    ReceiveQueue& q_;
    MetricValuePtr v_;
    std::coroutine_handle<> h_;
  };

 private:
  // Moves the front value into `out` and lets the first waiting producer in.
  void TakeFront(MetricValuePtr& out);

  EventLoop& loop_;
  const size_t cap_;
  bool closed_ = false;
  std::deque<MetricValuePtr> items_;
  std::deque<PushAwaiter*> producers_;
  PopAwaiter* consumer_ = nullptr;
};

}  // namespace agent
