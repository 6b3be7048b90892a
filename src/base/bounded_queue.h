// BoundedQueue<T>: a fixed-capacity FIFO shared by producers and consumers.
// Push waits while the queue is full; Pop waits while it is empty. Both give up
// when the stop token fires. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace agent {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; returns false (item dropped) only when `st` is stopped first.
  bool Push(T item, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!not_full_.wait(lk, st, [&] { return q_.size() < cap_; })) return false;
    q_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Adds without waiting; false when full.
  bool TryPush(T item) {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt when `st` is stopped first.
  std::optional<T> Pop(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait(lk, st, [&] { return !q_.empty(); })) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return item;
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_, not_empty_;
  std::deque<T> q_;
};

}  // namespace agent
