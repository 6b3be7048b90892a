// Connection cache: idle gRPC client connections to the transfer or heartbeat servers, kept per
// address ("ip:port") in first-in first-out lists and reused call after call.
//
// A connection taken from a cache belongs to one call. It goes back when its GrpcConnPtr is
// released (or Close() is called), or is closed instead when it is in a failure state or its
// address was cleared meanwhile.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "discovery/name_container.h"

namespace agent {

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string ConnStateName(grpc_connectivity_state s);
// TRANSIENT_FAILURE or SHUTDOWN.
bool IsFailureState(grpc_connectivity_state s);

// Opens a client channel to `target` without transport security. The dial does not block: the
// connection is set up in the background and the first call waits for it within its deadline.
// Every channel gets a connection of its own (no sharing between channels). With `use_proxy`
// false a proxy named in the environment is ignored; with true gRPC's default proxy handling
// applies.
Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, bool use_proxy);

// gRPC status as an error text: "rpc error: code = Unavailable desc = <message>".
std::string GrpcErrorText(const grpc::Status& s);

// Runs one unary call `f(context)` with a deadline `timeout_s` seconds from now. A timeout of 0
// or less is an expired deadline: the call fails at once with DEADLINE_EXCEEDED and is not sent.
template <class F>
grpc::Status CallWithTimeout(int64_t timeout_s, F&& f) {
  if (timeout_s <= 0)
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_s));
  return f(ctx);
}

class GrpcCache;

// One cached connection.
class GrpcConn {
 public:
  GrpcConn(std::shared_ptr<grpc::Channel> c, std::string address, int64_t ts, GrpcCache& cache)
      : C(std::move(c)), addr(std::move(address)), timeStamp(ts), gCache(cache) {}

  // The connectivity state, read without starting a connection attempt.
  grpc_connectivity_state State() const { return C->GetState(false); }
  // Gives the connection back to its cache, or closes it when its state is TRANSIENT_FAILURE or
  // SHUTDOWN. Consumes the object: `this` must have come from GrpcConnPtr::release().
  void Close();

  std::shared_ptr<grpc::Channel> C;
  std::string addr;   // the address it was dialled to
  int64_t timeStamp;  // Unix seconds: created, later last given back
  GrpcCache& gCache;
};

// Gives a connection back on every way out of a call.
struct GrpcConnReturn {
  void operator()(GrpcConn* c) const {
    if (c) c->Close();
  }
};
using GrpcConnPtr = std::unique_ptr<GrpcConn, GrpcConnReturn>;

// What GetOneConn hands out.
struct TakenConn {
  GrpcConnPtr conn;
  bool isNewCreated = false;
  // Address of the cache entry the connection came from; empty for a new connection.
  std::string existedAddr;
};

// Thread-safe. The table's lock is never held while a connection is closed or its state read.
// Must outlive every connection taken from it.
class GrpcCache {
 public:
  // `names` answers GetAllServiceAddr; `cfg` gives the agent's own address for the heartbeat
  // ring. `clock` stamps connections.
  GrpcCache(NameContainer& names, ConfigHolder& cfg, Clock& clock = RealClock());
  ~GrpcCache();
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // An idle connection to any address (the address with a non-empty list is drawn at random, the
  // front of its list taken); a new connection to `addr` when there is none usable.
  Result<TakenConn> GetOneConn(const std::string& addr);
  // The connection to the heartbeat server that the hash ring assigns to the agent's address.
  Result<TakenConn> GetOneHbsConn();

  // Appends the connection to the list of `addr`; closes it when `addr` has no entry.
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  // Removes the entries of the addresses and closes their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // Makes sure `addr` has an entry.
  void mallocGrpcCache(const std::string& addr);

  // "ip:port" of every server registered under the short name.
  Result<std::set<std::string>> GetAllServiceAddr(const std::string& short_name);

  // The sweeper: every `period` (first run one period after start) closes the idle connections
  // of addresses no longer registered under `short_name`. Returns when `st` is stopped.
  void ClearExpireConns(const std::string& short_name, std::stop_token st,
                        std::chrono::milliseconds period = std::chrono::seconds(1800));
  // One pass of the sweeper.
  void SweepOnce(const std::string& short_name);

  // Address -> number of idle connections.
  std::map<std::string, int64_t> GetConnNums() const;
  // Address -> one "YYYY-MM-DD hh:mm:ss" local time per idle connection, in list order.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  friend class GrpcConn;
  // Takes the front connection of `addr`'s list (any address when `addr` is empty).
  std::unique_ptr<GrpcConn> Take(const std::string& addr, std::string* from);
  Result<TakenConn> NewConn(const std::string& addr);

  NameContainer& names_;
  ConfigHolder& cfg_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<GrpcConn>>> grpcCache;
};

// Starts the sweeper of a cache as a task of its own (for start-up).
std::jthread StartConnSweeper(GrpcCache& cache, std::string short_name,
                              std::chrono::milliseconds period = std::chrono::seconds(1800));

}  // namespace agent
