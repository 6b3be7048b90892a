/*
 * Keeps one entry per caller address under a single mutex: the recording calls create or refresh
 * the entry and update its figures. Current is the only place where old entries are removed.
 */
#include "gateway/agents.h"

namespace gateway {

AgentTable::Entry& AgentTable::At(const std::string& ip, int64_t now) {
  Entry& e = agents_[ip];
  e.last_seen = now;
  return e;
}

void AgentTable::Heard(const std::string& ip, int64_t now) {
  if (ip.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  At(ip, now);
}

void AgentTable::Heartbeat(const std::string& ip, int64_t count, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = At(ip, now);
  ++e.heartbeats;
  e.last_count = count;
}

void AgentTable::Version(const std::string& ip, const std::string& version, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = At(ip, now);
  ++e.version_reports;
  e.version = version;
}

int64_t AgentTable::Current(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (auto it = agents_.begin(); it != agents_.end();) {
    const int64_t age = now - it->second.last_seen;
    // Ages of 301 to 3600 s stay in the table without being counted. erase returns the following
    // iterator, so this branch must not advance again.
    if (age > kForgetSeconds) {
      it = agents_.erase(it);
      continue;
    }
    if (age <= kCurrentSeconds) ++n;
    ++it;
  }
  return n;
}

std::map<std::string, AgentTable::Entry> AgentTable::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agents_;
}

}  // namespace gateway
