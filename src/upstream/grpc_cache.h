// Connection cache: idle gRPC connections to the transfer or heartbeat servers, kept per address
// ("ip:port") in first-in first-out lists and reused call after call.
//
// A connection taken from a cache belongs to one call. It goes back when its GrpcConnPtr is
// released, or is closed instead when it is in a failure state or its address was cleared
// meanwhile. Loop thread only, like the channels it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/pool.h"
#include "base/result.h"
#include "upstream/grpc_channel.h"

namespace agent {

class GrpcCache;

// One cached connection.
class GrpcConn {
 public:
  GrpcConn(std::unique_ptr<rpc::Channel> c, std::string address, int64_t ts, GrpcCache& cache)
      : C(std::move(c)), addr(std::move(address)), time_stamp(ts), owner(cache) {}

  rpc::ConnState State() const { return C->State(); }

  std::unique_ptr<rpc::Channel> C;
  std::string addr;    // the address it was dialled to
  int64_t time_stamp;  // Unix seconds: created, later last given back
  GrpcCache& owner;
};

// Gives a connection back to its cache on every way out of a call (or closes it; see Close).
struct GrpcConnReturn {
  void operator()(GrpcConn* c) const;
};
using GrpcConnPtr = std::unique_ptr<GrpcConn, GrpcConnReturn>;

// What the cache hands out.
struct TakenConn {
  GrpcConnPtr conn;
  bool is_new_created = false;
  // Address of the cache entry the connection came from; empty for a new connection.
  std::string existed_addr;
};

class GrpcCache {
 public:
  // Channels are dialled on `loop` (names resolved on `pool`); `env` stamps the connections.
  GrpcCache(EventLoop& loop, WorkPool* pool, Env& env);
  ~GrpcCache();
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // An idle connection to any address (the address with a non-empty list is drawn at random, the
  // front of its list taken); a new connection to `addr` when there is none usable.
  Result<TakenConn> GetOneConn(const std::string& addr);
  // An idle connection to exactly `addr`, or a new one to it.
  Result<TakenConn> GetConnTo(const std::string& addr);

  // Gives a connection back: closed when its state is TRANSIENT_FAILURE or SHUTDOWN, otherwise
  // appended to the list of its address (closed when the address has no entry any more).
  void Close(std::unique_ptr<GrpcConn> conn);
  // Appends the connection to the list of `addr`; closes it when `addr` has no entry.
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  // Removes the entries of the addresses and closes their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // Makes sure `addr` has an entry.
  void MallocGrpcCache(const std::string& addr);
  // One sweep: closes the idle connections of every address not in `live`; returns the
  // addresses removed.
  std::vector<std::string> SweepExcept(const std::set<std::string>& live);

  // Address -> number of idle connections.
  std::map<std::string, int64_t> GetConnNums() const;
  // Address -> one "YYYY-MM-DD hh:mm:ss" local time per idle connection, in list order.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;
  // Closes every connection and forgets every address (the process is stopping).
  void CloseAll();

 private:
  // Takes the front connection of `addr`'s list (a random address with one when `addr` is
  // empty); `from` receives the entry's address.
  std::unique_ptr<GrpcConn> Take(const std::string& addr, std::string* from);
  Result<TakenConn> NewConn(const std::string& addr);
  // A taken connection in a failure state is logged and closed: false.
  bool Usable(std::unique_ptr<GrpcConn>& c);

  EventLoop& loop_;
  WorkPool* pool_;
  Env& env_;
  std::map<std::string, std::deque<std::unique_ptr<GrpcConn>>> idle_by_addr_;
};

}  // namespace agent
