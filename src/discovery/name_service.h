// The name service: fills the NameContainer from ZooKeeper at start, follows every cluster node
// through one-shot children watches, and re-reads all clusters periodically.
//
// Layout in ZooKeeper: a cluster is a node P; every registered server is a child P/C whose data is
// an encoded NameNodeContent. The agent only reads.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"

namespace agent {

// Short names of the three clusters.
inline constexpr const char* kHeartbeatNs = "heartbeatns";
inline constexpr const char* kTransferNs = "transferns";
inline constexpr const char* kTransferGray = "transfergray";

struct NameServiceOptions {
  // Pause between two periodic re-reads of every cluster.
  std::chrono::milliseconds refresh_period{std::chrono::seconds(300)};
  // Start-up fetch: attempts per short name and the pause after each failed one.
  int fetch_tries = 3;
  std::chrono::milliseconds retry_pause{100};
};

// Short name -> cluster node path.
using ShortNameTable = std::map<std::string, std::string>;

// Owns the refresh task and the watcher tasks; destroying it stops and joins them (the process
// itself never does). `cfg`, `names` and `pool` must outlive it.
class NameService {
 public:
  NameService(ConfigHolder& cfg, NameContainer& names, zk::ZkConnPool& pool,
              NameServiceOptions opts = {});
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Start-up: builds the short-name table from the configuration (read once: heartbeat.ns,
  // transfer.ns, and transfer.gray when non-empty), fetches every cluster with a watch before
  // returning, then starts the periodic refresh (which reads "zk" afresh each time). Call once.
  void InitNameService();

  // Fetch with a watch: lists the children (arming a one-shot watch), reads and decodes every
  // child, replaces the short name's list, and starts a watcher task that fetches again when the
  // watch fires. A failure before the children are listed leaves the cached list alone.
  Status FetchZkName(const std::string& conn_str, const std::string& short_name,
                     const std::string& path);
  // Fetch without a watch (periodic refresh); no watcher task, nothing logged on success.
  Status FetchZkListName(const std::string& conn_str, const std::string& short_name,
                         const std::string& path);
  // FetchZkName for every short name, each up to `fetch_tries` times.
  void updateNames(const std::string& conn_str, const ShortNameTable& table);
  // FetchZkListName once for every short name.
  void updateListNames(const std::string& conn_str, const ShortNameTable& table);

  // The table built by InitNameService.
  ShortNameTable zookeeperName() const;
  // Watcher tasks currently waiting for (or handling) a watch event.
  size_t ActiveWatchers();

 private:
  void StartWatcher(zk::ZkWatchPtr watch, std::string conn_str, std::string short_name,
                    std::string path);
  void RefreshLoop(std::stop_token st);

  ConfigHolder& cfg_;
  NameContainer& names_;
  zk::ZkConnPool& pool_;
  NameServiceOptions opts_;

  mutable std::mutex table_mu_;
  ShortNameTable table_;

  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  bool stopping_ = false;
  std::list<Watcher> watchers_;
  std::jthread refresh_;
};

}  // namespace agent
