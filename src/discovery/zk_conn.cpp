#include "discovery/zk_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "discovery/zk_clock.h"
#include "log/log.h"

namespace agent::zk {

namespace {

// The client writes a line for every failed connection attempt (many per second while a server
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

void ClientLog(const char* message) {
  static ClientLogThrottle throttle;
  throttle.Write(message);
}

void InitClientLogging() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

std::vector<std::string> Names(const String_vector* sv) {
  std::vector<std::string> out;
  if (sv == nullptr) return out;
  out.reserve(sv->count);
  for (int i = 0; i < sv->count; ++i) out.emplace_back(sv->data[i]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ZkWatch

void ZkWatch::Deliver(Event e) {
  if (event_) return;
  event_ = std::move(e);
  if (waiter_) {
    loop_.After(std::chrono::nanoseconds(0), [w = std::move(waiter_), ev = *event_] { w(ev); });
    waiter_ = nullptr;
  }
}

CallbackAwaiter<Event> ZkWatch::Wait() {
  return AwaitCallback<Event>([this](std::function<void(Event)> done) {
    if (event_) {
      loop_.After(std::chrono::nanoseconds(0),
                  [done = std::move(done), ev = *event_] { done(ev); });
      return;
    }
    waiter_ = std::move(done);
  });
}

// ---------------------------------------------------------------------------
// ZkConn

// What the client holds for one armed watch. The client may call it until the watch fires on its
// node, until the request that arms it fails, or until the handle is closed; it is freed then.
struct ZkConn::WatchSlot {
  ZkConn* conn;
  ZkWatchPtr watch;
};

// One request in flight: what the completion hands its result to.
template <class T>
struct ZkConn::Request {
  ZkConn* conn;
  std::function<void(Result<T>)> done;
  WatchSlot* slot = nullptr;
};

namespace {

// A connected client wants its timer for its next ping (a third of the session time-out after
// its last send, 1 s with the 3 s session) or for its receive time-out (two thirds without
// hearing from the server). That deadline is met on the loop's whole-second grid, so that the wake
// the once-a-second work makes serves it too:
// - on the grid second before it when one comes within kGridLead: the client is shown that second
//   plus kGridLead and finds its deadline reached. Pings made on the grid fall due exactly a second
//   apart, so once there they stay there. The client sees its clock up to kGridLead ahead at such
//   a drive, so a receive time-out could show up to that much early; the server answers a ping
//   within milliseconds, and the answer is read at the next drive.
// - otherwise on the grid second after it, the client shown that second: a ping up to a second
//   late (well inside the session time-out), after which the pings are on the grid.
constexpr auto kGridLead = std::chrono::milliseconds(500);

}  // namespace

ZkConn::ZkConn(EventLoop& loop, ZkConnPool* pool, std::vector<std::string> servers)
    : loop_(loop),
      pool_(pool),
      servers_(std::move(servers)),
      on_grid_(!loop.env().Simulated() && ClientClockWrapped()) {}

ZkConn::~ZkConn() { Close(); }

Status ZkConn::Open(const std::string& hosts, std::chrono::milliseconds session_timeout) {
  InitClientLogging();
  errno = 0;
  zh_ = zookeeper_init2(hosts.c_str(), &ZkConn::SessionWatcher,
                        static_cast<int>(session_timeout.count()), nullptr, this, 0, &ClientLog);
  if (zh_ == nullptr) {
    state_ = kClosedState;
    return Error{errno ? std::strerror(errno) : "invalid server list"};
  }
  // The server list is resolved again only when a connection is lost.
  zoo_set_servers_resolution_delay(zh_, -1);
  state_ = zoo_state(zh_);
  UpdateInterest();
  return Status::Ok();
}

int64_t ZkConn::SessionId() const {
  if (zh_ == nullptr) return 0;
  const clientid_t* id = zoo_client_id(zh_);
  return id ? id->client_id : 0;
}

std::string ZkConn::SessionPassword() const {
  if (zh_ == nullptr) return "";
  const clientid_t* id = zoo_client_id(zh_);
  return id ? std::string(id->passwd, sizeof id->passwd) : "";
}

size_t ZkConn::ArmedWatches() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(),
                                           [](const auto& s) { return !s->watch->fired(); }));
}

void ZkConn::Drive(int events, MonoTime shown) {
  if (zh_ == nullptr) return;
  std::optional<ClientClockAt> clock;
  if (shown != MonoTime{}) clock.emplace(shown);
  // The client writes every message as two sends (its length, then its body) on a socket without
  // Nagle's delay, so each would leave as a segment of its own. Held back while the client runs
  // and let go at the end of the pass, a ping (sent from zookeeper_interest once the connection
  // has been idle a third of the session time-out) or a request leaves as one segment.
  const int corked = fd_;
  SetCork(corked, true);
  // The result tells nothing the state does not: the client handles lost connections itself, and
  // its callbacks have recorded what happened.
  zookeeper_process(zh_, events);
  if (zh_ != nullptr) state_ = zoo_state(zh_);
  UpdateInterest(shown);
  SetCork(corked, false);
}

void ZkConn::SetCork(int fd, bool on) {
  if (fd < 0) return;
  const int value = on ? 1 : 0;
  // A descriptor the client closed meanwhile fails here harmlessly; nothing waits on it.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void ZkConn::UpdateInterest(MonoTime shown) {
  if (zh_ == nullptr) return;
  int fd = -1;
  int interest = 0;
  struct timeval tv {};
  int rc = zookeeper_interest(zh_, &fd, &interest, &tv);
  state_ = zoo_state(zh_);
  if (rc == ZINVALIDSTATE) {
    // The session is over (expired, or authentication failed): the handle does nothing more.
    StopDriving();
    return;
  }
  if (interest == 0) fd = -1;
  uint32_t want =
      ((interest & ZOOKEEPER_READ) ? EPOLLIN : 0u) | ((interest & ZOOKEEPER_WRITE) ? EPOLLOUT : 0u);
  interest_ = interest;
  // A session with nothing to send, no answer awaited and nothing unread hears only the replies
  // to the client's pings (and, now and then, a watch's event). The loop does not wake for them:
  // the client reads them at its next timer, which comes before the receive time-out (the
  // client pings after a third of the session time-out without sending, and gives up after two
  // thirds without receiving). Errors and hang-ups still wake the loop at once; a watch's event
  // waits for that timer (a second at most with the 3 s session).
  quiet_ = false;
  if (fd >= 0 && want == EPOLLIN && pending_ == 0 && state_ == ZOO_CONNECTED_STATE) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) {
      quiet_ = true;
      want = 0;
    }
  }
  auto on_ready = [this](uint32_t revents) {
    int ev = 0;
    if (revents & EPOLLIN) ev |= ZOOKEEPER_READ;
    if (revents & EPOLLOUT) ev |= ZOOKEEPER_WRITE;
    if (revents & (EPOLLERR | EPOLLHUP)) ev |= interest_;  // let the client find the error
    Drive(ev);
  };
  if (fd != fd_) {
    if (fd_ >= 0) loop_.Unwatch(fd_);
    fd_ = -1;
    if (fd >= 0 && loop_.Watch(fd, want, on_ready).ok()) fd_ = fd;
  } else if (fd_ >= 0 && !loop_.Modify(fd_, want).ok()) {
    // The client replaced its socket by one under the same number: watch the new one.
    loop_.Unwatch(fd_);
    fd_ = -1;
    if (loop_.Watch(fd, want, on_ready).ok()) fd_ = fd;
  }

  auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  // A failure here (a connection given up) queued completions: let the client run them soon.
  if (rc != ZOK) wait = std::min<std::chrono::microseconds>(wait, std::chrono::milliseconds(10));
  if (timer_ != 0) loop_.Cancel(timer_);
  // The client's deadline on the clock it was shown, met on the grid (see kGridLead).
  const MonoTime now = loop_.env().Mono();
  const MonoTime due =
      (shown != MonoTime{} ? shown : now) + std::chrono::duration_cast<MonoTime::duration>(wait);
  if (on_grid_ && rc == ZOK && state_ == ZOO_CONNECTED_STATE) {
    MonoTime grid = EventLoop::CeilSecond(due - kGridLead);
    MonoTime show = grid + kGridLead;
    if (grid <= now || grid > due) {
      grid = EventLoop::CeilSecond(due);
      show = grid;
    }
    if (grid > now) {
      timer_ = loop_.At(grid, [this, show] {
        timer_ = 0;
        Drive(quiet_ ? ZOOKEEPER_READ : 0, show);
      });
      return;
    }
  }
  timer_ = loop_.After(wait, [this] {
    timer_ = 0;
    // What came while the loop did not watch for it is read first.
    Drive(quiet_ ? ZOOKEEPER_READ : 0);
  });
}

void ZkConn::StopDriving() {
  if (fd_ >= 0) loop_.Unwatch(fd_);
  fd_ = -1;
  if (timer_ != 0) loop_.Cancel(timer_);
  timer_ = 0;
}

void ZkConn::Close() {
  if (zh_ == nullptr) return;
  StopDriving();
  _zhandle* zh = zh_;
  zh_ = nullptr;  // requests made from here on fail at once
  // Calls every pending completion with ZCLOSING before it returns.
  zookeeper_close(zh);
  state_ = kClosedState;
  // The watches the client still held end with the session.
  std::list<std::unique_ptr<WatchSlot>> slots;
  slots.swap(slots_);
  for (auto& slot : slots) slot->watch->Deliver(NotWatchingEvent());
  WakeSessionWaiters();
}

template <class T>
void ZkConn::Defer(std::function<void(T)> done, T value) {
  loop_.After(
      std::chrono::nanoseconds(0),
      [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

template <class T>
void ZkConn::Finish(Request<T>* req, Result<T> result) {
  --pending_;
  Defer<Result<T>>(std::move(req->done), std::move(result));
  delete req;
}

void ZkConn::DropSlot(WatchSlot* slot) {
  slots_.remove_if([slot](const std::unique_ptr<WatchSlot>& s) { return s.get() == slot; });
}

void ZkConn::WakeSessionWaiters() {
  std::map<uint64_t, SessionWaiter> waiters;
  waiters.swap(session_waiters_);
  for (auto& [id, w] : waiters) {
    loop_.Cancel(w.timer);
    Defer<bool>(std::move(w.done), true);
  }
}

CallbackAwaiter<bool> ZkConn::NextSessionEvent(std::chrono::nanoseconds limit) {
  return AwaitCallback<bool>([this, limit](std::function<void(bool)> done) {
    if (zh_ == nullptr) {
      Defer<bool>(std::move(done), true);
      return;
    }
    uint64_t id = next_waiter_++;
    EventLoop::TimerId timer = loop_.After(limit, [this, id] {
      auto it = session_waiters_.find(id);
      if (it == session_waiters_.end()) return;
      std::function<void(bool)> d = std::move(it->second.done);
      session_waiters_.erase(it);
      d(false);
    });
    session_waiters_[id] = SessionWaiter{std::move(done), timer};
  });
}

void ZkConn::SessionWatcher(_zhandle*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* self = static_cast<ZkConn*>(ctx);
  self->state_ = state;
  self->WakeSessionWaiters();
}

void ZkConn::PathWatcher(_zhandle*, int type, int state, const char* path, void* ctx) {
  auto* slot = static_cast<WatchSlot*>(ctx);
  if (slot == nullptr) return;
  Event ev{type, state, path ? path : ""};
  if (type == ZOO_SESSION_EVENT) {
    // A lost connection and its recovery keep the watch armed; only the end of the session ends
    // it (the client keeps the slot until it is closed).
    StateClass c = Classify(state);
    if (c == StateClass::Connecting || c == StateClass::Connected) return;
    slot->watch->Deliver(std::move(ev));
    return;
  }
  slot->watch->Deliver(std::move(ev));
  slot->conn->DropSlot(slot);  // the client forgets a watch once it fired
}

void ZkConn::DataDone(int rc, const char* value, int len, const Stat*, const void* data) {
  auto* req = static_cast<Request<std::string>*>(const_cast<void*>(data));
  if (rc != ZOK) {
    req->conn->Finish<std::string>(req, Error{ErrorText(rc)});
    return;
  }
  std::string bytes = value != nullptr && len > 0 ? std::string(value, len) : std::string();
  req->conn->Finish<std::string>(req, std::move(bytes));
}

void ZkConn::ChildrenDone(int rc, const String_vector* names, const void* data) {
  auto* req = static_cast<Request<std::vector<std::string>>*>(const_cast<void*>(data));
  if (rc != ZOK) {
    req->conn->Finish<std::vector<std::string>>(req, Error{ErrorText(rc)});
    return;
  }
  req->conn->Finish<std::vector<std::string>>(req, Names(names));
}

void ZkConn::WatchDone(int rc, const String_vector* names, const void* data) {
  auto* req = static_cast<Request<WatchedChildren>*>(const_cast<void*>(data));
  ZkConn* conn = req->conn;
  if (rc != ZOK) {
    // No watch was registered: the client never calls this slot.
    conn->DropSlot(req->slot);
    conn->Finish<WatchedChildren>(req, Error{ErrorText(rc)});
    return;
  }
  conn->Finish<WatchedChildren>(req, WatchedChildren{Names(names), req->slot->watch});
}

template <class T, class Submit>
CallbackAwaiter<Result<T>> ZkConn::StartRequest(std::string path, Submit submit) {
  using R = Result<T>;
  return AwaitCallback<R>([this, path = std::move(path), submit](std::function<void(R)> done) {
    if (zh_ == nullptr) return done(Error{ErrorText(ZCLOSING)});
    auto* req = new Request<T>{this, std::move(done)};
    int rc = submit(path, req);
    if (rc != ZOK) {
      std::function<void(R)> d = std::move(req->done);
      delete req;
      return d(Error{ErrorText(rc)});
    }
    ++pending_;
    UpdateInterest();
  });
}

CallbackAwaiter<Result<std::string>> ZkConn::ReadNode(std::string path) {
  return StartRequest<std::string>(std::move(path), [this](const std::string& p, auto* req) {
    return zoo_aget(zh_, p.c_str(), 0, &ZkConn::DataDone, req);
  });
}

CallbackAwaiter<Result<std::vector<std::string>>> ZkConn::ReadChildren(std::string path) {
  return StartRequest<std::vector<std::string>>(
      std::move(path), [this](const std::string& p, auto* req) {
        return zoo_aget_children(zh_, p.c_str(), 0, &ZkConn::ChildrenDone, req);
      });
}

CallbackAwaiter<Result<WatchedChildren>> ZkConn::ReadChildrenWatch(std::string path) {
  return StartRequest<WatchedChildren>(std::move(path), [this](const std::string& p, auto* req) {
    // The slot is in place before the client may call it.
    slots_.push_back(
        std::make_unique<WatchSlot>(WatchSlot{this, std::make_shared<ZkWatch>(loop_)}));
    req->slot = slots_.back().get();
    int rc = zoo_awget_children(zh_, p.c_str(), &ZkConn::PathWatcher, req->slot,
                                &ZkConn::WatchDone, req);
    if (rc != ZOK) DropSlot(req->slot);
    return rc;
  });
}

Task<Result<ZkConnPtr>> ZkConn::Replacement() {
  if (pool_ == nullptr) co_return Error{"get connstr fail, conn is Invalid"};
  Result<std::string> conn_str = pool_->GetConnStrByConn(this);
  if (!conn_str.ok()) co_return Error{conn_str.error()};
  Result<ZkConnPtr> other = co_await pool_->GetZkInstance(*conn_str);
  co_return other;
}

Task<Result<std::string>> ZkConn::GetNode(std::string path) {
  ZkConnPtr self = shared_from_this();
  if (path.empty()) co_return Error{"Invalid Path"};
  if (Classify(State()) != StateClass::Disconnected) {
    Result<std::string> data = co_await ReadNode(std::move(path));
    co_return data;
  }
  Result<ZkConnPtr> other = co_await Replacement();
  if (!other.ok()) co_return Error{other.error()};
  Result<std::string> data = co_await (*other)->ReadNode(std::move(path));
  co_return data;
}

Task<Result<std::vector<std::string>>> ZkConn::ListChildren(std::string path) {
  ZkConnPtr self = shared_from_this();
  if (path.empty()) co_return Error{"Invalid Path"};
  if (Classify(State()) != StateClass::Disconnected) {
    Result<std::vector<std::string>> names = co_await ReadChildren(std::move(path));
    co_return names;
  }
  Result<ZkConnPtr> other = co_await Replacement();
  if (!other.ok()) co_return Error{other.error()};
  Result<std::vector<std::string>> names = co_await (*other)->ReadChildren(std::move(path));
  co_return names;
}

Task<Result<WatchedChildren>> ZkConn::GetChildrenWatcher(std::string path) {
  ZkConnPtr self = shared_from_this();
  if (path.empty()) co_return Error{"Invalid Path"};
  Result<WatchedChildren> listed = co_await ReadChildrenWatch(std::move(path));
  co_return listed;
}

// ---------------------------------------------------------------------------
// ZkConnPool

ZkConnPool::ZkConnPool(EventLoop& loop, ZkOptions opts) : loop_(loop), opts_(opts) {}

ZkConnPool::~ZkConnPool() {
  CloseAll();
  for (auto& weak : made_) {
    if (ZkConnPtr conn = weak.lock()) conn->pool_ = nullptr;
  }
}

void ZkConnPool::CloseAll() {
  closed_ = true;
  std::map<std::string, ZkConnPtr> table;
  table.swap(pool_);
  for (auto& [conn_str, conn] : table) conn->Close();
  // Also the ones being set up, and the ones replaced in the table but still held somewhere.
  for (auto& weak : made_) {
    if (ZkConnPtr conn = weak.lock()) conn->Close();
  }
}

Task<Result<ZkConnPtr>> ZkConnPool::GetZkInstance(std::string conn_str) {
  if (closed_) co_return Error{ErrorText(ZCLOSING)};
  auto it = pool_.find(conn_str);
  if (it != pool_.end()) {
    StateClass c = Classify(it->second->State());
    if (c == StateClass::Connecting || c == StateClass::Connected) co_return it->second;
  }
  // A set-up for the same string in progress serves this caller too.
  std::shared_ptr<Setup> joined;
  for (const auto& setup : setups_) {
    if (setup->conn_str == conn_str) {
      joined = setup;
      break;
    }
  }
  if (joined) {
    // A named awaiter: GCC 12 destroys a capturing lambda twice when it is built inside the
    // co_await expression itself.
    auto joining =
        AwaitCallback<Result<ZkConnPtr>>([joined](std::function<void(Result<ZkConnPtr>)> done) {
          joined->waiters.push_back(std::move(done));
        });
    Result<ZkConnPtr> r = co_await joining;
    co_return r;
  }
  Result<ZkConnPtr> r = co_await InitZkConn(std::move(conn_str));
  co_return r;
}

Task<Result<ZkConnPtr>> ZkConnPool::InitZkConn(std::string conn_str) {
  if (conn_str.empty()) {
    ERRORF("connect zk server failed:connection string is empty");
    co_return Error{"connection string is empty"};
  }
  if (closed_) co_return Error{ErrorText(ZCLOSING)};
  std::vector<std::string> servers = SplitServers(conn_str);
  std::string shown = BracketList(servers);

  ZkConnPtr conn(new ZkConn(loop_, this, servers));
  std::erase_if(made_, [](const std::weak_ptr<ZkConn>& w) { return w.expired(); });
  made_.push_back(conn);
  Status opened = conn->Open(ClientHosts(servers), opts_.session_timeout);
  if (!opened.ok()) {
    ERRORF("connect zk server[\"%s\"] failed:%s", shown, opened.error());
    co_return Error{opened.error()};
  }

  auto setup = std::make_shared<Setup>(Setup{conn_str, conn, {}});
  setups_.push_back(setup);
  Result<ZkConnPtr> result = co_await WaitSession(conn, shown);
  setups_.remove(setup);
  if (result.ok()) {
    if (closed_) {
      conn->Close();
      result = Error{ErrorText(ZCLOSING)};
    } else {
      // An earlier connection for the string is closed once its last holder lets go of it.
      pool_[conn_str] = conn;
    }
  }
  for (auto& waiter : setup->waiters) {
    loop_.After(std::chrono::nanoseconds(0),
                [waiter = std::move(waiter), result] { waiter(result); });
  }
  co_return result;
}

Task<Result<ZkConnPtr>> ZkConnPool::WaitSession(ZkConnPtr conn, std::string shown) {
  int connecting = 0;
  for (;;) {
    int state = conn->State();
    switch (Classify(state)) {
      case StateClass::Connected:
        co_return conn;
      case StateClass::Connecting:
        if (++connecting >= opts_.max_connecting_events) {
          conn->Close();
          ERRORF("connect zk server:[\"%s\"] timeout 10s", shown);
          co_return Error{"connect zk server[\"" + shown + "\"] timeout 10s"};
        }
        break;
      case StateClass::Disconnected:
        ERRORF("connect zk server[\"%s\"] failed", shown);
        co_return Error{"connect zk server[\"" + shown + "\"] failed"};
      case StateClass::Closed:
        // Closed by CloseAll while it was set up: nothing failed.
        co_return Error{ErrorText(ZCLOSING)};
      default: {
        std::string text =
            "connect zk server:[\"" + shown + "\"] failed, state [\"" + StateName(state) + "\"]";
        ERRORF("%s", text);
        co_return Error{text};
      }
    }
    bool woken = co_await conn->NextSessionEvent(opts_.connecting_pause);
    (void)woken;
  }
}

Result<std::string> ZkConnPool::GetConnStrByConn(const ZkConn* conn) const {
  for (const auto& [k, v] : pool_) {
    if (v.get() == conn) return k;
  }
  return Error{"get connstr fail, conn is Invalid"};
}

}  // namespace agent::zk
