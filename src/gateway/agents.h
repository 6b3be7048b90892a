// The agents a gateway has heard from: per address the time of the last call, the liveness
// signals and version reports counted, and the version last reported. Entries not heard from for
// an hour are forgotten. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace gateway {

class AgentTable {
 public:
  // Agents count as current for this long after their last call.
  static constexpr int64_t kCurrentSeconds = 300;
  static constexpr int64_t kForgetSeconds = 3600;

  struct Entry {
    int64_t last_seen = 0;  // Unix seconds
    int64_t heartbeats = 0;
    int64_t last_count = 0;  // Count of the last liveness signal
    int64_t version_reports = 0;
    std::string version;
  };

  void Heard(const std::string& ip, int64_t now);
  void Heartbeat(const std::string& ip, int64_t count, int64_t now);
  void Version(const std::string& ip, const std::string& version, int64_t now);

  // Agents heard from in the last kCurrentSeconds (forgets the long silent ones).
  int64_t Current(int64_t now);
  // A copy of the table.
  std::map<std::string, Entry> Snapshot() const;

 private:
  Entry& At(const std::string& ip, int64_t now);  // with mu_ held
  mutable std::mutex mu_;
  std::map<std::string, Entry> agents_;
};

}  // namespace gateway
