// The one path every upstream call takes: take a connection (from a cache, or a fresh one for the
// call), let the caller stamp its request, call with a deadline, then give the connection back,
// close it, or clear its server's idle connections.
//
// Finding the address, building the request and the log lines belong to the callers (the
// transfer and heartbeat clients); how a call is carried belongs here. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/event_loop.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"
#include "upstream/grpc_cache.h"
#include "upstream/grpc_channel.h"

namespace agent {

// How a call gets its connection.
enum class ConnPolicy {
  kCachedAny,    // any idle connection of the cache, else one dialled to the address
  kCachedExact,  // an idle connection to the address, else one dialled to it
  kPerCall,      // a connection of its own, closed after the call; honours the environment's proxy
};

struct Route {
  std::string addr;  // the address proposed (dialled when no cached connection serves)
  ConnPolicy policy = ConnPolicy::kPerCall;
  GrpcCache* cache = nullptr;         // for the cached policies
  bool clear_on_failure = false;      // a failed call closes every idle connection to its server
  std::function<void()> on_new_conn;  // runs when the call dialled a new connection
};

struct CallOutcome {
  enum Stage { kConnectFailed, kRejected, kCallFailed, kOk };
  Stage stage = kConnectFailed;
  // The connection's address: the entry it came from, or the proposed one for a new connection.
  std::string addr;
  bool new_conn = false;
  // The dial error, the caller's rejection, or the call's error text
  // ("rpc error: code = Unavailable desc = ...").
  std::string error;
  rpc::RpcStatus status;
  std::string reply;  // the serialized reply (kOk)
  bool ok() const { return stage == kOk; }
};

class Outbound {
 public:
  // `loop` and `pool` (for name resolution; may be null) must outlive this object.
  Outbound(EventLoop& loop, WorkPool* pool) : loop_(loop), pool_(pool) {}
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Builds the request once the connection is known: the serialized request, or an error that
  // ends the call before anything is sent.
  using Prepare = std::function<Result<std::string>(const std::string& addr, bool new_conn)>;
  // The same for a request that takes a while to build (a large one is built on the pool).
  using AsyncPrepare =
      std::function<Task<Result<std::string>>(const std::string& addr, bool new_conn)>;

  // One call of `method` with a deadline of `timeout_s` seconds (0 or less: fails at once with
  // DEADLINE_EXCEEDED).
  Task<CallOutcome> Call(Route route, std::string method, int64_t timeout_s, Prepare prepare);
  Task<CallOutcome> Call(Route route, std::string method, int64_t timeout_s,
                         AsyncPrepare prepare);

  // Ends every call in flight (they fail with CANCELLED; their connections are closed) and refuses
  // new ones. Idle cached connections are closed by their cache's owner.
  void Stop();
  // Calls in flight.
  size_t InFlight() const { return in_flight_.size(); }
  bool stopped() const { return stopped_; }
  // The work pool (may be null).
  WorkPool* pool() const { return pool_; }

 private:
  EventLoop& loop_;
  WorkPool* pool_;
  bool stopped_ = false;
  std::set<rpc::Channel*> in_flight_;
};

}  // namespace agent
