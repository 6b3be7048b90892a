// ZooKeeper connections of the name service: a thin wrapper over the multi-threaded ZooKeeper C
// client, and the pool that keeps one connection per connection string.
//
// The C client reconnects by itself while a session lives; a connection whose session expired
// (or that was never able to start) is replaced by the pool on the next GetZkInstance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

struct _zhandle;

namespace agent::zk {

// What a client state value means to the name service.
enum class StateClass { Connecting, Connected, Disconnected, Expired, Unknown };
StateClass Classify(int state);
// The client's name for a state ("StateConnecting", "StateHasSession", ...); "unknown state" for
// values without a name.
std::string StateName(int state);
// Same for event types ("EventNodeChildrenChanged", "EventSession", ...).
std::string EventTypeName(int type);

// One event delivered by the ZooKeeper client (a session-state change or a watch firing).
struct Event {
  int type = 0;
  int state = 0;
  std::string path;
};
// "{Type:EventNodeChildrenChanged State:StateHasSession Path:/a/b}".
std::string EventText(const Event& e);

// Splits a connection string on ",", trims blanks and drops empty entries: the server list as
// configured (used in log texts).
std::vector<std::string> SplitServers(const std::string& conn_str);
// The host string handed to the client: entries without a port get ":2181".
std::string ClientHosts(const std::vector<std::string>& servers);
// "[a b c]": how server and child lists are printed in log lines.
std::string BracketList(const std::vector<std::string>& items);

struct ZkOptions {
  // Session time-out requested from the servers.
  std::chrono::milliseconds session_timeout{3000};
  // Pause between two connecting events while a connection is set up.
  std::chrono::milliseconds connecting_pause{1000};
  // Set-up is given up at this connecting event.
  int max_connecting_events = 10;
};

// A one-shot watch: delivers exactly one event (the node's children changed, the node was removed,
// or the watch ended with its session). Thread-safe.
class ZkWatch {
 public:
  // Waits for the event; nullopt when `st` is stopped first.
  std::optional<Event> Wait(std::stop_token st);
  // Waits at most `limit`; nullopt when nothing arrived.
  std::optional<Event> WaitFor(std::chrono::milliseconds limit);

 private:
  friend class ZkConn;
  // Keeps the first event only. Returns false when one was already delivered.
  bool Deliver(Event e);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Event> event_;
};
using ZkWatchPtr = std::shared_ptr<ZkWatch>;

class ZkConnPool;

// One client connection (one ZooKeeper session). Closed when the last holder lets go of it;
// watches still pending then end with the session. Thread-safe.
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The client's current state value.
  int State() const;
  // The server list this connection was made with, as configured.
  const std::vector<std::string>& Servers() const { return servers_; }

  // Data of a node. Reconnects through the pool when this connection is found disconnected.
  Result<std::string> GetNode(const std::string& path);
  // Child names of a node, in the order the server lists them. Reconnects like GetNode.
  Result<std::vector<std::string>> ListChildren(const std::string& path);
  // Child names, and a one-shot watch on the node's children set on this very connection (no
  // reconnect check).
  Result<std::pair<std::vector<std::string>, ZkWatchPtr>> GetChildrenWatcher(
      const std::string& path);

  // The next session-state event, waiting at most `limit`; nullopt when none arrived. Events that
  // nobody reads are kept up to a small bound, then dropped.
  std::optional<Event> NextEvent(std::chrono::milliseconds limit);

 private:
  friend class ZkConnPool;
  struct WatchSlot;
  ZkConn(ZkConnPool* pool, std::vector<std::string> servers);
  static void SessionWatcher(_zhandle* zh, int type, int state, const char* path, void* ctx);
  static void PathWatcher(_zhandle* zh, int type, int state, const char* path, void* ctx);
  Result<std::string> ReadNode(const std::string& path);
  Result<std::vector<std::string>> ReadChildren(const std::string& path);
  // A connection to use instead of this one when it is disconnected (or this one).
  Result<std::shared_ptr<ZkConn>> Usable();

  ZkConnPool* pool_;
  std::vector<std::string> servers_;
  _zhandle* zh_ = nullptr;

  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<Event> events_;

  std::mutex watch_mu_;
  std::vector<std::unique_ptr<WatchSlot>> watches_;
};
using ZkConnPtr = std::shared_ptr<ZkConn>;

// Process-wide table connection string -> connection. Must outlive every connection it made.
// Thread-safe; the table lock is never held across a ZooKeeper operation or a connection set-up.
class ZkConnPool {
 public:
  explicit ZkConnPool(ZkOptions opts = {});
  ~ZkConnPool();
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The cached connection for the string while it is usable (connected or still connecting),
  // else a new one from initZkConn.
  Result<ZkConnPtr> GetZkInstance(const std::string& conn_str);
  // Connects and waits until the session is up; the connection then replaces any earlier one for
  // the same string in the table.
  Result<ZkConnPtr> initZkConn(const std::string& conn_str);
  // The connection string under which this very connection is stored.
  Result<std::string> getConnstrByConn(const ZkConn* conn);

  const ZkOptions& options() const { return opts_; }

 private:
  ZkOptions opts_;
  std::mutex mu_;  // ZkConnPoolMu
  std::map<std::string, ZkConnPtr> pool_;
};

}  // namespace agent::zk
