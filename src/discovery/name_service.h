// The name service: fills the NameContainer from ZooKeeper at start, follows every cluster node
// through one-shot children watches, and re-reads all clusters periodically. Everything runs on
// the event loop: the fetches are tasks, the periodic re-read is a timer entry, and every armed
// watch has a task waiting for its event.
//
// Layout in ZooKeeper: a cluster is a node P; every registered server is a child P/C whose data is
// an encoded NameNodeContent. The agent only reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"
#include "config/clusters.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"

namespace agent {

struct NameServiceOptions {
  // Period of the re-read of every cluster, in whole seconds (at least 1).
  int64_t refresh_period_s = 300;
  // Start-up fetch: attempts per short name and the pause after each failed one.
  int fetch_tries = 3;
  std::chrono::milliseconds retry_pause{100};
  // A cluster without an armed watch (ZooKeeper unreachable at start, its node not created yet, a
  // re-fetch after a watch event that failed) is fetched with a watch again after this many
  // seconds, the pause doubling after each failure up to the maximum.
  int64_t rearm_min_s = 5;
  int64_t rearm_max_s = 30;
};

// Short name -> cluster node path.
using ShortNameTable = std::map<std::string, std::string>;

// Loop thread only. `loop`, `cfg`, `names` and `pool` must outlive it. To end it: Stop(), run the
// loop until ActiveTasks() is 0 (and InitNameService, when still running, has returned), then
// destroy it.
class NameService {
 public:
  NameService(EventLoop& loop, ConfigHolder& cfg, NameContainer& names, zk::ZkConnPool& pool,
              NameServiceOptions opts = {});
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Start-up: builds the short-name table from the configuration (read once: heartbeat.ns,
  // transfer.ns, and transfer.gray when non-empty), fetches every cluster with a watch, each up to
  // `fetch_tries` times, then starts the periodic re-read (which reads "zk" afresh each time) and
  // the keeper that arms the watch of every cluster left without one (so a ZooKeeper that comes
  // up late, or a cluster node created later, is followed within seconds).
  // Returns when the start-up fetch is done, or at once after Stop(). Call once.
  Task<void> InitNameService();

  // Fetch with a watch: lists the children (arming a one-shot watch), reads and decodes every
  // child, replaces the short name's list, and starts a task that fetches again when the watch
  // fires. A failure before the children are listed leaves the cached list alone.
  Task<Status> FetchZkName(std::string conn_str, std::string short_name, std::string path);
  // Fetch without a watch (periodic re-read); nothing logged on success.
  Task<Status> FetchZkListName(std::string conn_str, std::string short_name, std::string path);
  // FetchZkName for every short name, each up to `fetch_tries` times. Fails with the last
  // short name's error when one of them could not be fetched.
  Task<Status> UpdateNames(std::string conn_str, ShortNameTable table);
  // FetchZkListName once for every short name; fails like UpdateNames.
  Task<Status> UpdateListNames(std::string conn_str, ShortNameTable table);

  // Cancels the periodic re-read, ends the pauses of the start-up fetch and closes the ZooKeeper
  // sessions of the pool (their requests and watches end); the service does nothing more.
  void Stop();
  bool stopped() const { return stopped_; }

  // The table built by InitNameService.
  const ShortNameTable& zookeeper_name() const { return table_; }
  // Watches armed and waiting for their event.
  size_t ArmedWatches() const { return armed_; }
  // Whether the cluster of `short_name` has a watch armed (or one being renewed).
  bool Watched(const std::string& short_name) const {
    auto it = watches_.find(short_name);
    return it != watches_.end() && it->second > 0;
  }
  // Tasks of the service still running (watch followers and periodic re-reads).
  size_t ActiveTasks() const { return scope_.Active(); }
  // Periodic re-reads done so far (completed passes).
  uint64_t Refreshes() const { return refreshes_; }

 private:
  Task<void> FollowWatch(zk::ZkWatchPtr watch, std::string conn_str, std::string short_name,
                         std::string path);
  Task<void> RefreshPass();
  void StartRefresh();
  // Arms the watch of every cluster that has none, as soon as ZooKeeper lets it.
  Task<void> KeepWatches();

  EventLoop& loop_;
  ConfigHolder& cfg_;
  NameContainer& names_;
  zk::ZkConnPool& pool_;
  NameServiceOptions opts_;
  Scope scope_;

  ShortNameTable table_;
  EventLoop::TimerId refresh_timer_ = 0;
  bool refreshing_ = false;
  bool stopped_ = false;
  size_t armed_ = 0;
  std::map<std::string, int> watches_;  // short name -> watches armed or being renewed
  uint64_t refreshes_ = 0;
};

}  // namespace agent
