// ExpiringMap<K, V>: an in-memory key/value table whose entries expire a fixed time after they
// were last Set. Expired entries are invisible at once (Get, Items) and are removed from memory
// by Purge, which the owner runs periodically (a timer entry of its event loop). Time comes from
// the given Env, so tests drive expiry on simulated time. Not thread-safe: its owners (the spool's
// file marks, the process records) live on the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/env.h"

namespace agent {

template <class K, class V, class Hash = std::hash<K>>
class ExpiringMap {
 public:
  using Duration = std::chrono::milliseconds;

  // Entries live `ttl` after their last Set.
  explicit ExpiringMap(Duration ttl, Env& env = RealEnv()) : ttl_(ttl), env_(env) {}
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  // Stores the value and restarts the entry's expiry.
  void Set(const K& key, V value) {
    auto deadline = env_.Now() + ttl_;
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
    auto now = env_.Now();
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Removes the entry; true when a live (unexpired) entry was removed.
  bool Delete(const K& key) {
    auto now = env_.Now();
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    bool live = !Expired(it->second, now);
    items_.erase(it);
    return live;
  }

  // A snapshot of the unexpired entries, in no particular order.
  std::vector<std::pair<K, V>> Items() const {
    auto now = env_.Now();
    std::vector<std::pair<K, V>> out;
    out.reserve(items_.size());
    for (const auto& [k, e] : items_) {
      if (!Expired(e, now)) out.emplace_back(k, e.value);
    }
    return out;
  }

  // Entries held in memory, including expired ones not yet purged.
  size_t Size() const { return items_.size(); }

  // Removes every expired entry; returns how many were removed.
  size_t Purge() {
    auto now = env_.Now();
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
  Env& env_;
  std::unordered_map<K, Entry, Hash> items_;
};

}  // namespace agent
