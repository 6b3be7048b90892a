// ZooKeeper sessions of the name service on the event loop, over the single-threaded ZooKeeper C
// client, and the pool that keeps one session per connection string.
//
// The loop drives each client: it watches the client's descriptor for the interest the client
// asks for, arms a timer for the time-out the client returns, and hands both to the client; the
// interest is asked for again after every request and every pass of the client. Completions,
// watches and session events are delivered on the loop, each from a pass of its own (never from
// inside the client), so a caller may issue requests or close the session from any of them.
//
// Threading: everything here runs on the loop's thread, except ZkConn::State(), which any thread
// may read.
//
// The client reconnects by itself while a session lives; a connection whose session ended (or that
// was never able to start) is replaced by the pool on the next GetZkInstance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"
#include "discovery/zk_text.h"

struct _zhandle;
struct Stat;
struct String_vector;

namespace agent::zk {

struct ZkOptions {
  // Session time-out requested from the servers.
  std::chrono::milliseconds session_timeout{3000};
  // While a session is set up its state is checked this often (and at every session event).
  std::chrono::milliseconds connecting_pause{1000};
  // Set-up is given up at this connecting check.
  int max_connecting_events = 10;
};

// A one-shot watch: delivers exactly one event (the node's children changed, the node was removed,
// or the watch ended with its session).
class ZkWatch {
 public:
  explicit ZkWatch(EventLoop& loop) : loop_(loop) {}
  ZkWatch(const ZkWatch&) = delete;
  ZkWatch& operator=(const ZkWatch&) = delete;

  bool fired() const { return event_.has_value(); }
  const std::optional<Event>& event() const { return event_; }
  // Awaits the event; the waiting task resumes from a pass of the loop, also when the event came
  // already. One waiter at a time.
  CallbackAwaiter<Event> Wait();

 private:
  friend class ZkConn;
  // Keeps the first event only.
  void Deliver(Event e);

  EventLoop& loop_;
  std::optional<Event> event_;
  std::function<void(Event)> waiter_;
};
using ZkWatchPtr = std::shared_ptr<ZkWatch>;

// The children of a node and the watch armed on them.
struct WatchedChildren {
  std::vector<std::string> children;
  ZkWatchPtr watch;
};

class ZkConnPool;

// One client connection (one ZooKeeper session). Made by ZkConnPool; closed by Close() or when the
// last holder lets go of it. Closing completes every pending request with an error and ends every
// pending watch with an EventNotWatching event.
class ZkConn : public std::enable_shared_from_this<ZkConn> {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The client's current state value (kClosedState once closed). The single-threaded client
  // calls its watchers from the loop, which writes it.
  int State() const {
    loop_.AssertOnLoop("ZkConn");
    return state_;
  }
  // The server list this connection was made with, as configured.
  const std::vector<std::string>& Servers() const { return servers_; }
  // The session's id and password (while it lives), for tools that need to end it from outside.
  int64_t SessionId() const;
  std::string SessionPassword() const;

  // Data of a node. Reconnects through the pool when this connection is found disconnected.
  Task<Result<std::string>> GetNode(std::string path);
  // Child names of a node, in the order the server lists them. Reconnects like GetNode.
  Task<Result<std::vector<std::string>>> ListChildren(std::string path);
  // Child names, and a one-shot watch on the node's children set on this very connection (no
  // reconnect check).
  Task<Result<WatchedChildren>> GetChildrenWatcher(std::string path);

  // Resolves with true at the next session event (or when the connection is closed), with false
  // once `limit` has passed without one.
  CallbackAwaiter<bool> NextSessionEvent(std::chrono::nanoseconds limit);

  // Ends the session at once. Idempotent.
  void Close();
  bool closed() const { return zh_ == nullptr; }

  // Requests sent and not answered yet.
  size_t PendingRequests() const { return pending_; }
  // Watches armed on this connection that have not delivered their event.
  size_t ArmedWatches() const;

 private:
  friend class ZkConnPool;
  struct WatchSlot;
  template <class T>
  struct Request;

  ZkConn(EventLoop& loop, ZkConnPool* pool, std::vector<std::string> servers);
  // Starts the client on `hosts`; the session is then set up in the background.
  Status Open(const std::string& hosts, std::chrono::milliseconds session_timeout);

  // One request each, without the reconnect check.
  CallbackAwaiter<Result<std::string>> ReadNode(std::string path);
  CallbackAwaiter<Result<std::vector<std::string>>> ReadChildren(std::string path);
  CallbackAwaiter<Result<WatchedChildren>> ReadChildrenWatch(std::string path);
  // The connection to use instead of this disconnected one.
  Task<Result<std::shared_ptr<ZkConn>>> Replacement();

  // One pass of the client (`events`: ZOOKEEPER_READ / ZOOKEEPER_WRITE), then its new interest.
  // Runs the client for `events`. `shown`, when set, is the instant the client reads as its clock
  // (a grid drive, see UpdateInterest).
  void Drive(int events, MonoTime shown = MonoTime{});
  // Asks the client what it waits for and sets the descriptor watch and the timer accordingly.
  void UpdateInterest(MonoTime shown = MonoTime{});
  // Holds back (`on`) or lets go of what the client writes on its socket `fd` (-1: none).
  static void SetCork(int fd, bool on);
  void StopDriving();
  void WakeSessionWaiters();
  void DropSlot(WatchSlot* slot);
  // Runs `done(value)` from a pass of its own.
  template <class T>
  void Defer(std::function<void(T)> done, T value);
  template <class T>
  void Finish(Request<T>* req, Result<T> result);
  // Sends one request: `submit(path, req)` hands `req` to the client and returns the client's
  // code; a refused request fails at once, with nothing pending.
  template <class T, class Submit>
  CallbackAwaiter<Result<T>> StartRequest(std::string path, Submit submit);

  static void SessionWatcher(_zhandle* zh, int type, int state, const char* path, void* ctx);
  static void PathWatcher(_zhandle* zh, int type, int state, const char* path, void* ctx);
  static void DataDone(int rc, const char* value, int len, const Stat* stat, const void* data);
  static void ChildrenDone(int rc, const String_vector* names, const void* data);
  static void WatchDone(int rc, const String_vector* names, const void* data);

  EventLoop& loop_;
  ZkConnPool* pool_;  // null once the pool is gone
  std::vector<std::string> servers_;
  _zhandle* zh_ = nullptr;
  int state_ = 0;

  int fd_ = -1;         // descriptor watched on the loop
  int interest_ = 0;    // what the client last asked for
  bool quiet_ = false;  // the descriptor is watched for errors only (see UpdateInterest)
  EventLoop::TimerId timer_ = 0;
  // The client's idle deadlines are moved onto the loop's grid (see UpdateInterest).
  bool on_grid_ = false;

  size_t pending_ = 0;
  std::list<std::unique_ptr<WatchSlot>> slots_;

  struct SessionWaiter {
    std::function<void(bool)> done;
    EventLoop::TimerId timer = 0;
  };
  std::map<uint64_t, SessionWaiter> session_waiters_;
  uint64_t next_waiter_ = 1;
};
using ZkConnPtr = std::shared_ptr<ZkConn>;

// Table connection string -> connection, one per distinct string. Loop thread only. Destroy it
// before the loop, once the tasks that use it have ended (CloseAll ends their requests).
class ZkConnPool {
 public:
  explicit ZkConnPool(EventLoop& loop, ZkOptions opts = {});
  // Closes every connection it made.
  ~ZkConnPool();
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The cached connection for the string while it is usable (connected or still connecting),
  // else the one being set up for it, else a new one from InitZkConn.
  Task<Result<ZkConnPtr>> GetZkInstance(std::string conn_str);
  // Connects and waits until the session is up, checking the state every connecting_pause and at
  // every session event; gives up at the max_connecting_events-th connecting check. The connection
  // then replaces any earlier one for the same string in the table.
  Task<Result<ZkConnPtr>> InitZkConn(std::string conn_str);
  // The connection string under which this very connection is stored.
  Result<std::string> GetConnStrByConn(const ZkConn* conn) const;

  // Closes every connection, the ones being set up included (their set-up fails); later requests
  // for a connection fail.
  void CloseAll();
  bool closed() const { return closed_; }
  // Connections in the table.
  size_t size() const { return pool_.size(); }

  EventLoop& loop() const { return loop_; }
  const ZkOptions& options() const { return opts_; }

 private:
  struct Setup {
    std::string conn_str;
    ZkConnPtr conn;
    std::vector<std::function<void(Result<ZkConnPtr>)>> waiters;
  };
  // Checks the new connection's state until its session is up, the set-up is given up or fails.
  Task<Result<ZkConnPtr>> WaitSession(ZkConnPtr conn, std::string shown);

  EventLoop& loop_;
  ZkOptions opts_;
  bool closed_ = false;
  std::map<std::string, ZkConnPtr> pool_;  // ZkConnPool
  std::list<std::shared_ptr<Setup>> setups_;
  std::vector<std::weak_ptr<ZkConn>> made_;
};

}  // namespace agent::zk
