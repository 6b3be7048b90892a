#include "discovery/name_service.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/ticker.h"
#include "log/log.h"

namespace agent {

namespace {

std::string ChildPath(const std::string& parent, const std::string& child) {
  if (!parent.empty() && parent.back() == '/') return parent + child;
  return parent + "/" + child;
}

// Decodes a child's data; the error names what is wrong like the protobuf runtime does.
Result<NameNodeContent> DecodeRecord(const std::string& data) {
  NameNodeContent rec;
  if (!rec.ParsePartialFromString(data))
    return Error{"proto: cannot parse invalid wire-format data"};
  if (!rec.IsInitialized())
    return Error{"proto: required field " + rec.InitializationErrorString() + " not set"};
  return rec;
}

}  // namespace

NameService::NameService(ConfigHolder& cfg, NameContainer& names, zk::ZkConnPool& pool,
                         NameServiceOptions opts)
    : cfg_(cfg), names_(names), pool_(pool), opts_(opts) {}

NameService::~NameService() {
  std::list<Watcher> watchers;
  {
    std::lock_guard lk(tasks_mu_);
    stopping_ = true;
    watchers.swap(watchers_);
  }
  if (refresh_.joinable()) {
    refresh_.request_stop();
    refresh_.join();
  }
  for (auto& w : watchers) w.thread.request_stop();
  for (auto& w : watchers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void NameService::InitNameService() {
  ConfigPtr cfg = cfg_.Get();
  ShortNameTable table;
  table[kHeartbeatNs] = cfg->Heartbeat.Ns;
  table[kTransferNs] = cfg->Transfer.Ns;
  if (!cfg->Transfer.Gray.empty()) table[kTransferGray] = cfg->Transfer.Gray;
  {
    std::lock_guard lk(table_mu_);
    table_ = table;
  }
  updateNames(cfg->Zk, table);
  std::lock_guard lk(tasks_mu_);
  if (stopping_ || refresh_.joinable()) return;
  refresh_ = std::jthread([this](std::stop_token st) { RefreshLoop(st); });
}

ShortNameTable NameService::zookeeperName() const {
  std::lock_guard lk(table_mu_);
  return table_;
}

void NameService::RefreshLoop(std::stop_token st) {
  while (SleepFor(opts_.refresh_period, st)) {
    updateListNames(cfg_.Get()->Zk, zookeeperName());
  }
}

void NameService::updateNames(const std::string& conn_str, const ShortNameTable& table) {
  for (const auto& [short_name, path] : table) {
    Status st;
    bool ok = false;
    for (int tries = 1; tries <= opts_.fetch_tries; ++tries) {
      st = FetchZkName(conn_str, short_name, path);
      if (st.ok()) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(opts_.retry_pause);
      ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%v, err :%v", tries,
             st.error());
    }
    if (!ok) {
      ERRORF("[update_names]fetch zkName err,  zk_servers:%v, short_name:%v, full_name:%v, err:%v",
             conn_str, short_name, path, st.error());
    }
  }
  if (log::Enabled(log::kDebug)) DEBUGF("[update_names]name container info:%s", names_.Dump());
}

void NameService::updateListNames(const std::string& conn_str, const ShortNameTable& table) {
  for (const auto& [short_name, path] : table) {
    Status st = FetchZkListName(conn_str, short_name, path);
    if (!st.ok()) {
      ERRORF("[nameservice][updateNames]fetch node name error: %v, zk server: %s, short name: %s",
             st.error(), conn_str, short_name);
    }
  }
  if (log::Enabled(log::kDebug))
    DEBUGF("[nameservice][updateNames] name container info:%s", names_.Dump());
}

Status NameService::FetchZkName(const std::string& conn_str, const std::string& short_name,
                                const std::string& path) {
  INFOF(
      "[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, connstr: "
      "%s",
      short_name, path, conn_str);
  Result<zk::ZkConnPtr> conn = pool_.GetZkInstance(conn_str);
  if (!conn.ok()) {
    ERROR("get zk instance error", conn.error());
    return Error{conn.error()};
  }
  auto listed = (*conn)->GetChildrenWatcher(path);
  if (!listed.ok()) {
    ERRORF("get children %s instance error, err :%v", path, listed.error());
    return Error{listed.error()};
  }
  auto& [children, watch] = *listed;
  INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%v", path,
        zk::BracketList(children));

  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const std::string& child : children) {
    std::string full = ChildPath(path, child);
    Result<std::string> data = (*conn)->GetNode(full);
    if (!data.ok()) {
      ERROR("get child data err", data.error(), full);
      continue;
    }
    Result<NameNodeContent> rec = DecodeRecord(*data);
    if (!rec.ok()) {
      ERROR("parse name node content error", full, rec.error());
      continue;
    }
    paths.push_back(std::move(full));
    records.push_back(std::move(rec).value());
  }
  names_.SetNameBatch(short_name, paths, records);
  StartWatcher(std::move(watch), conn_str, short_name, path);
  return Status::Ok();
}

Status NameService::FetchZkListName(const std::string& conn_str, const std::string& short_name,
                                    const std::string& path) {
  Result<zk::ZkConnPtr> conn = pool_.GetZkInstance(conn_str);
  if (!conn.ok()) {
    ERRORF("[name_container][FetchZkName] get zk instance error, connStr=%s", conn_str);
    return Error{conn.error()};
  }
  Result<std::vector<std::string>> children = (*conn)->ListChildren(path);
  if (!children.ok()) {
    ERRORF("[name_container][FetchZkName] get children %s instance error=%v", path,
           children.error());
    return Error{children.error()};
  }
  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const std::string& child : *children) {
    std::string full = ChildPath(path, child);
    Result<std::string> data = (*conn)->GetNode(full);
    if (!data.ok()) {
      ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%v", full,
             data.error());
      continue;
    }
    Result<NameNodeContent> rec = DecodeRecord(*data);
    if (!rec.ok()) {
      ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%v",
             full, rec.error());
      continue;
    }
    paths.push_back(std::move(full));
    records.push_back(std::move(rec).value());
  }
  names_.SetNameBatch(short_name, paths, records);
  return Status::Ok();
}

void NameService::StartWatcher(zk::ZkWatchPtr watch, std::string conn_str, std::string short_name,
                               std::string path) {
  std::lock_guard lk(tasks_mu_);
  if (stopping_) return;
  // Forget the watcher tasks that have ended.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  watchers_.push_back(
      Watcher{std::jthread([this, watch = std::move(watch), conn_str = std::move(conn_str),
                            short_name = std::move(short_name), path = std::move(path),
                            done](std::stop_token st) {
                std::optional<zk::Event> ev = watch->Wait(st);
                if (ev) {
                  INFO("cat watcher", zk::EventText(*ev));
                  // The result does not matter here: a failed fetch arms no new watch, and the
                  // periodic refresh keeps the short name current.
                  (void)FetchZkName(conn_str, short_name, path);
                }
                done->store(true, std::memory_order_release);
              }),
              done});
}

size_t NameService::ActiveWatchers() {
  std::lock_guard lk(tasks_mu_);
  size_t n = 0;
  for (auto& w : watchers_) n += w.done->load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace agent
