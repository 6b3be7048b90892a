// ExpiringMap<K, V>: an in-memory key/value table whose entries expire a fixed time after they
// were last Set. Expired entries are invisible at once (Get, Items) and are removed from memory
// by Purge, which an optional background task calls every purge interval. Time comes from the
// given Clock, so tests drive expiry with a FakeClock. Thread-safe: readers share the lock,
// writers take it exclusively; no user code runs under it except copying/moving K and V.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ticker.h"

namespace agent {

template <class K, class V, class Hash = std::hash<K>>
class ExpiringMap {
 public:
  using Duration = std::chrono::milliseconds;

  // Entries live `ttl` after their last Set. A `purge_interval` above zero starts a task that
  // purges expired entries at that (real-time) interval until the map is destroyed.
  explicit ExpiringMap(Duration ttl, Duration purge_interval = Duration(0),
                       Clock& clock = RealClock())
      : ttl_(ttl), clock_(clock) {
    if (purge_interval.count() > 0) {
      purger_ = std::jthread([this, purge_interval](std::stop_token st) {
        while (SleepFor(purge_interval, st)) Purge();
      });
    }
  }
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;
  // Stops and joins the purge task (the jthread member is destroyed first).
  ~ExpiringMap() = default;

  // Stores the value and restarts the entry's expiry.
  void Set(const K& key, V value) {
    auto deadline = clock_.Now() + ttl_;
    std::unique_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) {
      items_.emplace(key, Entry{std::move(value), deadline});
    } else {
      it->second.value = std::move(value);
      it->second.deadline = deadline;
    }
  }

  // A copy of the value, or nullopt when absent or expired.
  std::optional<V> Get(const K& key) const {
    auto now = clock_.Now();
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Removes the entry; true when a live (unexpired) entry was removed.
  bool Delete(const K& key) {
    auto now = clock_.Now();
    std::unique_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    bool live = !Expired(it->second, now);
    items_.erase(it);
    return live;
  }

  // A snapshot of the unexpired entries, in no particular order.
  std::vector<std::pair<K, V>> Items() const {
    auto now = clock_.Now();
    std::shared_lock lk(mu_);
    std::vector<std::pair<K, V>> out;
    out.reserve(items_.size());
    for (const auto& [k, e] : items_) {
      if (!Expired(e, now)) out.emplace_back(k, e.value);
    }
    return out;
  }

  // Entries held in memory, including expired ones not yet purged.
  size_t Size() const {
    std::shared_lock lk(mu_);
    return items_.size();
  }

  // Removes every expired entry; returns how many were removed.
  size_t Purge() {
    auto now = clock_.Now();
    std::unique_lock lk(mu_);
    return std::erase_if(items_, [&](const auto& kv) { return Expired(kv.second, now); });
  }

 private:
  struct Entry {
    V value;
    std::chrono::system_clock::time_point deadline;
  };
  static bool Expired(const Entry& e, std::chrono::system_clock::time_point now) {
    return now > e.deadline;
  }

  const Duration ttl_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<K, Entry, Hash> items_;
  std::jthread purger_;  // last member: stopped and joined before the table goes away
};

}  // namespace agent
