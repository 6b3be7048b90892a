// The receive queue: every built-in value on its way to the batch sender, bounded.
//
// Producers (the collection passes) await Push or PushAll, which suspend them while the queue is
// full; the consumer awaits Pop. When the consumer takes a value while producers wait, the first
// waiting producer's next value takes the freed slot at once (so the queue stays full, which the
// consumer reads as overload). Values a producer still holds when the queue closes are handed to
// Close's caller, so a stop loses none of them. Loop thread only; waiting tasks are resumed from
// the loop.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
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
  // `bool queued = co_await q.PushAll(std::move(values));` puts the values in order, waiting for
  // room as needed; false once the queue is closed (values still held then were handed to Close's
  // caller; values pushed after Close are counted in LateDrops()).
  PushAwaiter PushAll(std::vector<MetricValuePtr> values);
  PushAwaiter Push(MetricValuePtr v);
  // `MetricValuePtr v = co_await q.Pop();` null once the queue is closed.
  PopAwaiter Pop();
  // Without waiting: false (value left in `v`) when full or closed.
  bool TryPush(MetricValuePtr& v);

  // Closes the queue: the waiting consumer gets null, waiting producers get false; returns every
  // value queued or held by a waiting producer, in order.
  std::vector<MetricValuePtr> Close();
  // Values pushed after Close (dropped).
  size_t LateDrops() const { return late_drops_; }
  // Called for every value the queue accepts, in the order the consumer will get them.
  void OnAccept(std::function<void(const MetricValue&)> fn) { on_accept_ = std::move(fn); }

  class PushAwaiter {
   public:
    PushAwaiter(ReceiveQueue& q, std::vector<MetricValuePtr> v) : q_(q), values_(std::move(v)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    bool await_resume() const { return queued_; }

   private:
    friend class ReceiveQueue;
    ReceiveQueue& q_;
    std::vector<MetricValuePtr> values_;
    size_t next_ = 0;  // the first value not queued yet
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

  // Takes `v` in (the queue's tail or the waiting consumer) and reports it.
  void Accepted(const MetricValue& v) {
    if (on_accept_) on_accept_(v);
  }

  EventLoop& loop_;
  std::function<void(const MetricValue&)> on_accept_;
  const size_t cap_;
  bool closed_ = false;
  size_t late_drops_ = 0;
  std::deque<MetricValuePtr> items_;
  std::deque<PushAwaiter*> producers_;
  PopAwaiter* consumer_ = nullptr;
};

}  // namespace agent
