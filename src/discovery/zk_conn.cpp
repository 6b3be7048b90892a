#include "discovery/zk_conn.h"

#ifndef THREADED
#define THREADED
#endif
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace agent::zk {

namespace {

constexpr size_t kMaxQueuedEvents = 32;

// The client writes a line for every failed connection attempt (several per second while a server
// is down). Its lines go to the agent log at debug level, at most a few per minute; the rest are
// counted and the count is written with the next line that passes.
class ClientLogThrottle {
 public:
  void Write(const char* message) {
    using Clock = std::chrono::steady_clock;
    int64_t suppressed = 0;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      if (now - window_start_ >= std::chrono::minutes(1)) {
        window_start_ = now;
        passed_ = 0;
      }
      if (passed_ >= kPerMinute) {
        ++suppressed_;
        return;
      }
      ++passed_;
      suppressed = suppressed_;
      suppressed_ = 0;
    }
    std::string msg = "[zookeeper] ";
    msg += message ? message : "";
    if (suppressed > 0) msg += " (" + std::to_string(suppressed) + " client lines suppressed)";
    DEBUG(msg);
  }

 private:
  static constexpr int kPerMinute = 6;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  int passed_ = 0;
  int64_t suppressed_ = 0;
};

ClientLogThrottle& Throttle() {
  static ClientLogThrottle t;
  return t;
}

void ClientLog(const char* message) { Throttle().Write(message); }

void InitClientLogging() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

std::string ZkError(int rc) { return std::string("zk: ") + zerror(rc); }

}  // namespace

StateClass Classify(int state) {
  if (state == 0 || state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE)
    return StateClass::Connecting;
  if (state == ZOO_CONNECTED_STATE || state == ZOO_READONLY_STATE) return StateClass::Connected;
  if (state == ZOO_NOTCONNECTED_STATE) return StateClass::Disconnected;
  if (state == ZOO_EXPIRED_SESSION_STATE) return StateClass::Expired;
  return StateClass::Unknown;
}

std::string StateName(int state) {
  if (state == 0 || state == ZOO_CONNECTING_STATE) return "StateConnecting";
  if (state == ZOO_ASSOCIATING_STATE) return "StateAssociating";
  if (state == ZOO_CONNECTED_STATE) return "StateHasSession";
  if (state == ZOO_READONLY_STATE) return "StateConnectedReadOnly";
  if (state == ZOO_NOTCONNECTED_STATE) return "StateDisconnected";
  if (state == ZOO_EXPIRED_SESSION_STATE) return "StateExpired";
  if (state == ZOO_AUTH_FAILED_STATE) return "StateAuthFailed";
  return "unknown state";
}

std::string EventTypeName(int type) {
  if (type == ZOO_CREATED_EVENT) return "EventNodeCreated";
  if (type == ZOO_DELETED_EVENT) return "EventNodeDeleted";
  if (type == ZOO_CHANGED_EVENT) return "EventNodeDataChanged";
  if (type == ZOO_CHILD_EVENT) return "EventNodeChildrenChanged";
  if (type == ZOO_SESSION_EVENT) return "EventSession";
  if (type == ZOO_NOTWATCHING_EVENT) return "EventNotWatching";
  return "Unknown";
}

std::string EventText(const Event& e) {
  return "{Type:" + EventTypeName(e.type) + " State:" + StateName(e.state) + " Path:" + e.path +
         "}";
}

std::vector<std::string> SplitServers(const std::string& conn_str) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= conn_str.size()) {
    size_t comma = conn_str.find(',', start);
    if (comma == std::string::npos) comma = conn_str.size();
    std::string item = conn_str.substr(start, comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

std::string ClientHosts(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ',';
    out += s;
    bool has_port;
    if (!s.empty() && s[0] == '[') {
      has_port = s.find("]:") != std::string::npos;  // [v6]:port
    } else {
      has_port = s.find(':') != std::string::npos;
    }
    if (!has_port) out += ":2181";
  }
  return out;
}

std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// ZkWatch

bool ZkWatch::Deliver(Event e) {
  {
    std::lock_guard lk(mu_);
    if (event_) return false;
    event_ = std::move(e);
    cv_.notify_all();
  }
  return true;
}

std::optional<Event> ZkWatch::Wait(std::stop_token st) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, st, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

std::optional<Event> ZkWatch::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

// ---------------------------------------------------------------------------
// ZkConn

// What the client holds for one armed watch. `done` is set as the very last access by the client's
// callback once the watch fired on its node; the slot may be freed from then on.
struct ZkConn::WatchSlot {
  ZkWatchPtr watch;
  std::atomic<bool> done{false};
};

ZkConn::ZkConn(ZkConnPool* pool, std::vector<std::string> servers)
    : pool_(pool), servers_(std::move(servers)) {}

ZkConn::~ZkConn() {
  if (zh_) zookeeper_close(zh_);
  // The client calls nobody any more: the watches still armed end with the session.
  std::lock_guard lk(watch_mu_);
  for (auto& slot : watches_) {
    if (!slot->done.load(std::memory_order_acquire))
      slot->watch->Deliver(Event{ZOO_NOTWATCHING_EVENT, 0, ""});
  }
}

int ZkConn::State() const { return zh_ ? zoo_state(zh_) : 0; }

void ZkConn::SessionWatcher(_zhandle*, int type, int state, const char* path, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* self = static_cast<ZkConn*>(ctx);
  std::lock_guard lk(self->ev_mu_);
  if (self->events_.size() < kMaxQueuedEvents) {
    self->events_.push_back(Event{type, state, path ? path : ""});
    self->ev_cv_.notify_all();
  }
}

void ZkConn::PathWatcher(_zhandle*, int type, int state, const char* path, void* ctx) {
  auto* slot = static_cast<WatchSlot*>(ctx);
  if (slot == nullptr || slot->done.load(std::memory_order_acquire)) return;
  if (type == ZOO_SESSION_EVENT) {
    // Connection loss and reconnection keep the watch armed; only the end of the session ends it.
    StateClass c = Classify(state);
    if (c == StateClass::Connecting || c == StateClass::Connected) return;
    slot->watch->Deliver(Event{type, state, path ? path : ""});
    return;
  }
  slot->watch->Deliver(Event{type, state, path ? path : ""});
  slot->done.store(true, std::memory_order_release);  // last access to the slot
}

std::optional<Event> ZkConn::NextEvent(std::chrono::milliseconds limit) {
  std::unique_lock lk(ev_mu_);
  if (!ev_cv_.wait_for(lk, limit, [&] { return !events_.empty(); })) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Result<std::string> ZkConn::ReadNode(const std::string& path) {
  std::string buf(4096, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    int len = static_cast<int>(buf.size());
    struct Stat stat {};
    int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc != ZOK) return Error{ZkError(rc)};
    if (stat.dataLength <= static_cast<int>(buf.size())) {
      buf.resize(len < 0 ? 0 : len);
      return buf;
    }
    buf.assign(stat.dataLength, '\0');  // the node is larger than the buffer: read it again
  }
  return Error{"zk: node data keeps changing size"};
}

Result<std::vector<std::string>> ZkConn::ReadChildren(const std::string& path) {
  String_vector sv{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &sv);
  if (rc != ZOK) return Error{ZkError(rc)};
  std::vector<std::string> out;
  out.reserve(sv.count);
  for (int i = 0; i < sv.count; ++i) out.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  return out;
}

Result<std::shared_ptr<ZkConn>> ZkConn::Usable() {
  Result<std::string> conn_str = pool_->getConnstrByConn(this);
  if (!conn_str.ok()) return Error{conn_str.error()};
  return pool_->GetZkInstance(*conn_str);
}

Result<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  if (Classify(State()) != StateClass::Disconnected) return ReadNode(path);
  Result<ZkConnPtr> other = Usable();
  if (!other.ok()) return Error{other.error()};
  return (*other)->ReadNode(path);
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  if (Classify(State()) != StateClass::Disconnected) return ReadChildren(path);
  Result<ZkConnPtr> other = Usable();
  if (!other.ok()) return Error{other.error()};
  return (*other)->ReadChildren(path);
}

Result<std::pair<std::vector<std::string>, ZkWatchPtr>> ZkConn::GetChildrenWatcher(
    const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  auto slot = std::make_unique<WatchSlot>();
  slot->watch = std::make_shared<ZkWatch>();
  WatchSlot* raw = slot.get();
  ZkWatchPtr watch = slot->watch;
  {
    // Register the slot before the client may call it; free the slots whose watch has fired.
    std::lock_guard lk(watch_mu_);
    std::erase_if(watches_, [](const std::unique_ptr<WatchSlot>& s) {
      return s->done.load(std::memory_order_acquire);
    });
    watches_.push_back(std::move(slot));
  }
  String_vector sv{};
  int rc = zoo_wget_children(zh_, path.c_str(), &ZkConn::PathWatcher, raw, &sv);
  if (rc != ZOK) {
    // No watch was set: the client never calls this slot.
    raw->done.store(true, std::memory_order_release);
    return Error{ZkError(rc)};
  }
  std::vector<std::string> children;
  children.reserve(sv.count);
  for (int i = 0; i < sv.count; ++i) children.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  return std::make_pair(std::move(children), std::move(watch));
}

// ---------------------------------------------------------------------------
// ZkConnPool

ZkConnPool::ZkConnPool(ZkOptions opts) : opts_(opts) { InitClientLogging(); }

ZkConnPool::~ZkConnPool() {
  std::map<std::string, ZkConnPtr> old;
  {
    std::lock_guard lk(mu_);
    old.swap(pool_);
  }
}

Result<ZkConnPtr> ZkConnPool::GetZkInstance(const std::string& conn_str) {
  {
    std::lock_guard lk(mu_);
    auto it = pool_.find(conn_str);
    if (it != pool_.end()) {
      StateClass c = Classify(it->second->State());
      if (c == StateClass::Connecting || c == StateClass::Connected) return it->second;
    }
  }
  return initZkConn(conn_str);
}

Result<ZkConnPtr> ZkConnPool::initZkConn(const std::string& conn_str) {
  if (conn_str.empty()) {
    ERRORF("connect zk server failed:connection string is empty");
    return Error{"connection string is empty"};
  }
  std::vector<std::string> servers = SplitServers(conn_str);
  const std::string shown = BracketList(servers);
  std::string hosts = ClientHosts(servers);

  ZkConnPtr conn(new ZkConn(this, servers));
  errno = 0;
  conn->zh_ = zookeeper_init2(hosts.c_str(), &ZkConn::SessionWatcher,
                              static_cast<int>(opts_.session_timeout.count()), nullptr, conn.get(),
                              0, &ClientLog);
  if (conn->zh_ == nullptr) {
    std::string why = errno ? std::strerror(errno) : "invalid server list";
    ERRORF("connect zk server[\"%s\"] failed:%s", shown, why);
    return Error{why};
  }

  int connecting = 0;
  for (;;) {
    // The next session event, waiting at most one pause; when none comes, the client's current
    // state stands for one (the client reports no event while it keeps trying servers).
    std::optional<Event> ev = conn->NextEvent(opts_.connecting_pause);
    int state = ev ? ev->state : conn->State();
    switch (Classify(state)) {
      case StateClass::Connected: {
        ZkConnPtr replaced;
        {
          std::lock_guard lk(mu_);
          auto& slot = pool_[conn_str];
          replaced = std::move(slot);
          slot = conn;
        }
        return conn;  // `replaced` is closed here, outside the table lock
      }
      case StateClass::Connecting:
        if (++connecting >= opts_.max_connecting_events) {
          conn.reset();  // closes the connection
          ERRORF("connect zk server:[\"%s\"] timeout 10s", shown);
          return Error{"connect zk server[\"" + shown + "\"] timeout 10s"};
        }
        break;
      case StateClass::Disconnected:
        ERRORF("connect zk server[\"%s\"] failed", shown);
        return Error{"connect zk server[\"" + shown + "\"] failed"};
      default: {
        std::string text =
            "connect zk server:[\"" + shown + "\"] failed, state [\"" + StateName(state) + "\"]";
        ERRORF("%s", text);
        return Error{text};
      }
    }
  }
}

Result<std::string> ZkConnPool::getConnstrByConn(const ZkConn* conn) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : pool_) {
    if (v.get() == conn) return k;
  }
  return Error{"get connstr fail, conn is Invalid"};
}

}  // namespace agent::zk
