/*
 * Keeps a NameContainer in step with ZooKeeper by listing each configured cluster node, reading
 * and decoding its children, and storing the outcome as one batch per short name. A start-up pass
 * with retries comes first; only then do the periodic re-read and the keeper loop start. A fetch
 * that arms a watch spawns a follower task, which fetches again on the event and so arms the next
 * watch. The tasks share the table, the watch counts and the stop flag on one loop thread, and a
 * fetch tests the flag after every suspension because Stop() may have run in between.
 */
#include "discovery/name_service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "log/log.h"

namespace agent {

namespace {

constexpr const char* kStopped = "name service stopped";

// Joins with exactly one slash, so "/a" and "/a/" with child "b" both give "/a/b"; an empty parent
// gives "/b".
std::string ChildPath(const std::string& parent, const std::string& child) {
  if (!parent.empty() && parent.back() == '/') return parent + child;
  return parent + "/" + child;
}

}  // namespace

NameService::NameService(EventLoop& loop, ConfigHolder& cfg, NameContainer& names,
                         zk::ZkConnPool& pool, NameServiceOptions opts)
    : loop_(loop), cfg_(cfg), names_(names), pool_(pool), opts_(opts), scope_(loop) {}

NameService::~NameService() { Stop(); }

void NameService::Stop() {
  if (stopped_) return;
  // Set before the pool is closed: closing ends pending requests and watches, and the tasks this
  // resumes must find the flag set so that they return instead of fetching again.
  stopped_ = true;
  if (refresh_timer_ != 0) loop_.Cancel(refresh_timer_);
  refresh_timer_ = 0;
  scope_.Stop();
  pool_.CloseAll();
}

Task<void> NameService::InitNameService() {
  if (stopped_) co_return;
  ConfigPtr cfg = cfg_.Get();
  table_.clear();
  table_[kHeartbeatNs] = cfg->Heartbeat.Ns;
  table_[kTransferNs] = cfg->Transfer.Ns;
  // An empty gray path is left out of the table, since a fetch of an empty path fails with
  // "Invalid Path" and the keeper would retry it forever.
  if (!cfg->Transfer.Gray.empty()) table_[kTransferGray] = cfg->Transfer.Gray;
  Status fetched = co_await UpdateNames(cfg->Zk, table_);
  (void)fetched;  // every failure is logged; the agent runs on with what it has
  // Stop() may have run during the fetch; a timer that already exists means the re-read and the
  // keeper are running, and a second set must not start.
  if (stopped_ || refresh_timer_ != 0) co_return;
  int64_t period = std::max<int64_t>(1, opts_.refresh_period_s);
  refresh_timer_ = loop_.Every(period, period, [this] { StartRefresh(); });
  scope_.Spawn(KeepWatches());
}

Task<void> NameService::KeepWatches() {
  const int64_t min_pause = std::max<int64_t>(1, opts_.rearm_min_s);
  // A maximum configured below the minimum is raised to it, which makes the pause constant.
  const int64_t max_pause = std::max(min_pause, opts_.rearm_max_s);
  int64_t pause = min_pause;
  for (;;) {
    const bool slept = co_await scope_.SleepSeconds(pause);
    if (!slept || stopped_) co_return;
    const std::string conn_str = cfg_.Get()->Zk;
    if (conn_str.empty()) continue;  // nothing to reach; the refresh reports it
    bool failed = false;
    // Iterating by reference across the co_await relies on table_ staying unchanged once this task
    // has been spawned.
    for (const auto& [short_name, path] : table_) {
      if (Watched(short_name)) continue;
      Status st = co_await FetchZkName(conn_str, short_name, path);
      if (stopped_) co_return;
      if (!st.ok()) {
        failed = true;
        ERRORF("[nameservice][keepWatches] no watch on %s (%s) yet: %v; next try in %d s",
               short_name, path, st.error(), std::min(pause * 2, max_pause));
      }
    }
    // One pause serves all clusters: with the defaults, repeated failures give 5, 10, 20, 30, 30
    // seconds, and a pass without a failure returns to 5.
    pause = failed ? std::min(pause * 2, max_pause) : min_pause;
  }
}

void NameService::StartRefresh() {
  // A pass still running (a slow ensemble) takes this tick.
  if (stopped_ || refreshing_) return;
  refreshing_ = true;
  scope_.Spawn(RefreshPass(), [this] {
    refreshing_ = false;
    ++refreshes_;
  });
}

Task<void> NameService::RefreshPass() {
  Status st = co_await UpdateListNames(cfg_.Get()->Zk, table_);
  (void)st;
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
Task<Status> NameService::UpdateNames(std::string conn_str, ShortNameTable table) {
  Status result;
  for (const auto& entry : table) {
    const std::string& short_name = entry.first;
    const std::string& path = entry.second;
    Status last;
    bool ok = false;
    for (int tries = 1; tries <= opts_.fetch_tries; ++tries) {
      Status st = co_await FetchZkName(conn_str, short_name, path);
      if (stopped_) co_return Error{kStopped};
      if (st.ok()) {
        ok = true;
        break;
      }
      last = st;
      bool paused = co_await scope_.Sleep(opts_.retry_pause);
      if (!paused) co_return Error{kStopped};
      ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%v, err :%v", tries,
             last.error());
    }
    if (!ok) {
      ERRORF("[update_names]fetch zkName err,  zk_servers:%v, short_name:%v, full_name:%v, err:%v",
             conn_str, short_name, path, last.error());
      // A later success does not clear this, so the caller learns of a failure even when the last
      // short name went well.
      result = last;
    }
  }
  // The level is tested first so that the dump text is built only when it will be written.
  if (log::Enabled(log::kDebug)) DEBUGF("[update_names]name container info:%s", names_.Dump());
  co_return result;
}

Task<Status> NameService::UpdateListNames(std::string conn_str, ShortNameTable table) {
  Status result;
  for (const auto& entry : table) {
    const std::string& short_name = entry.first;
    Status st = co_await FetchZkListName(conn_str, short_name, entry.second);
    if (stopped_) co_return Error{kStopped};
    if (!st.ok()) {
      ERRORF("[nameservice][updateNames]fetch node name error: %v, zk server: %s, short name: %s",
             st.error(), conn_str, short_name);
      result = st;
    }
  }
  if (log::Enabled(log::kDebug))
    DEBUGF("[nameservice][updateNames] name container info:%s", names_.Dump());
  co_return result;
}

Task<Status> NameService::FetchZkName(std::string conn_str, std::string short_name,
                                      std::string path) {
  if (stopped_) co_return Error{kStopped};
  INFOF(
      "[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, connstr: "
      "%s",
      short_name, path, conn_str);
  Result<zk::ZkConnPtr> conn = co_await pool_.GetZkInstance(conn_str);
  if (stopped_) co_return Error{kStopped};
  if (!conn.ok()) {
    ERROR("get zk instance error", conn.error());
    co_return Error{conn.error()};
  }
  // The watch is armed together with the listing, before the children are read. A change during
  // those reads is not lost, because the watch object keeps its event until the follower waits for
  // it.
  Result<zk::WatchedChildren> listed = co_await (*conn)->GetChildrenWatcher(path);
  if (stopped_) co_return Error{kStopped};
  if (!listed.ok()) {
    ERRORF("get children %s instance error, err :%v", path, listed.error());
    co_return Error{listed.error()};
  }
  INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%v", path,
        BracketList(listed->children));

  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const std::string& child : listed->children) {
    std::string full = ChildPath(path, child);
    Result<std::string> data = co_await (*conn)->GetNode(full);
    if (stopped_) co_return Error{kStopped};
    if (!data.ok()) {
      ERROR("get child data err", data.error(), full);
      // A child that is gone or unreadable costs only itself. If every child is skipped, the batch
      // is empty and the short name ends up with no servers.
      continue;
    }
    Result<NameNodeContent> rec = NameContainer::Decode(*data);
    if (!rec.ok()) {
      ERROR("parse name node content error", full, rec.error());
      continue;
    }
    // Path and record are added as a pair, after both checks, so that equal indexes belong
    // together in SetNameBatch.
    paths.push_back(std::move(full));
    records.push_back(std::move(rec).value());
  }
  // Lookups see the previous list until this point, as nothing is stored while the children are
  // being read.
  names_.SetNameBatch(short_name, paths, records);

  // The watch's task does not look at the result of its fetch: a failed fetch arms no new watch,
  // and the periodic re-read keeps the short name current.
  ++armed_;
  // Counted before the follower is spawned, which takes the count down again, and before
  // short_name is moved into it.
  ++watches_[short_name];
  scope_.Spawn(FollowWatch(std::move(listed->watch), std::move(conn_str), std::move(short_name),
                           std::move(path)));
  co_return Status::Ok();
}

Task<void> NameService::FollowWatch(zk::ZkWatchPtr watch, std::string conn_str,
                                    std::string short_name, std::string path) {
  zk::Event ev = co_await watch->Wait();
  // Lowered ahead of the stop check, so watches ended by closing the sessions leave the count too.
  --armed_;
  if (stopped_) co_return;
  INFO("cat watcher", zk::EventText(ev));
  // The watch counts as in place until its renewal is settled: should that fail, the keeper arms
  // a new one.
  Status st = co_await FetchZkName(conn_str, short_name, path);
  (void)st;
  // Gives up the fired watch's share: a successful renewal has raised the count from 1 to 2, and
  // this returns it to 1; after a failed one it drops from 1 to 0, and KeepWatches sees the
  // cluster as unwatched.
  --watches_[short_name];
}

Task<Status> NameService::FetchZkListName(std::string conn_str, std::string short_name,
                                          std::string path) {
  if (stopped_) co_return Error{kStopped};
  Result<zk::ZkConnPtr> conn = co_await pool_.GetZkInstance(conn_str);
  if (stopped_) co_return Error{kStopped};
  if (!conn.ok()) {
    ERRORF("[name_container][FetchZkName] get zk instance error, connStr=%s", conn_str);
    co_return Error{conn.error()};
  }
  Result<std::vector<std::string>> children = co_await (*conn)->ListChildren(path);
  if (stopped_) co_return Error{kStopped};
  if (!children.ok()) {
    ERRORF("[name_container][FetchZkName] get children %s instance error=%v", path,
           children.error());
    // Returning before SetNameBatch keeps the servers already cached, so an outage does not empty
    // the list.
    co_return Error{children.error()};
  }
  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const std::string& child : *children) {
    std::string full = ChildPath(path, child);
    Result<std::string> data = co_await (*conn)->GetNode(full);
    if (stopped_) co_return Error{kStopped};
    if (!data.ok()) {
      ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%v", full,
             data.error());
      continue;
    }
    Result<NameNodeContent> rec = NameContainer::Decode(*data);
    if (!rec.ok()) {
      ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%v",
             full, rec.error());
      continue;
    }
    paths.push_back(std::move(full));
    records.push_back(std::move(rec).value());
  }
  // A cluster listed successfully but without children does empty the short name's list, unlike a
  // failed listing.
  names_.SetNameBatch(short_name, paths, records);
  co_return Status::Ok();
}

}  // namespace agent
