#include "upstream/grpc_cache.h"

#include <ctime>
#include <mutex>
#include <thread>

#include "base/rand.h"
#include "base/ticker.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "log/log.h"
#include "upstream/hash_ring.h"

namespace agent {

std::string ConnStateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "Invalid-State";
}

bool IsFailureState(grpc_connectivity_state s) {
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, bool use_proxy) {
  if (target.empty()) return Error{"grpc: empty dial target"};
  grpc::ChannelArguments args;
  if (!use_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // One connection per channel, as the cache counts and closes connections one by one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> ch =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!ch) return Error{"grpc: cannot create a channel to " + target};
  return ch;
}

std::string GrpcErrorText(const grpc::Status& s) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int code = static_cast<int>(s.error_code());
  std::string name =
      (code >= 0 && code <= 16) ? kNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + s.error_message();
}

// ---------------------------------------------------------------------------

void GrpcConn::Close() {
  std::unique_ptr<GrpcConn> self(this);
  if (IsFailureState(State())) return;  // closed here: the channel goes with the object
  GrpcCache& cache = gCache;
  std::string a = addr;
  cache.RestoreConn(std::move(self), a);
}

GrpcCache::GrpcCache(NameContainer& names, ConfigHolder& cfg, Clock& clock)
    : names_(names), cfg_(cfg), clock_(clock) {}

GrpcCache::~GrpcCache() = default;

std::unique_ptr<GrpcConn> GrpcCache::Take(const std::string& addr, std::string* from) {
  std::unique_lock lk(mu_);
  if (!addr.empty()) {
    auto it = grpcCache.find(addr);
    if (it == grpcCache.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.front());
    it->second.pop_front();
    *from = addr;
    return c;
  }
  // Any address with idle connections, drawn afresh on every call.
  std::vector<decltype(grpcCache)::iterator> candidates;
  for (auto it = grpcCache.begin(); it != grpcCache.end(); ++it) {
    if (!it->second.empty()) candidates.push_back(it);
  }
  if (candidates.empty()) return nullptr;
  auto it = candidates[static_cast<size_t>(RandInt(static_cast<int64_t>(candidates.size())))];
  auto c = std::move(it->second.front());
  it->second.pop_front();
  *from = it->first;
  return c;
}

Result<TakenConn> GrpcCache::NewConn(const std::string& addr) {
  Result<std::shared_ptr<grpc::Channel>> ch = Dial(addr, false);
  if (!ch.ok()) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", ch.error(), addr);
    return Error{ch.error()};
  }
  auto conn = std::make_unique<GrpcConn>(std::move(ch).value(), addr, clock_.NowUnix(), *this);
  mallocGrpcCache(addr);
  TakenConn t;
  t.conn = GrpcConnPtr(conn.release());
  t.isNewCreated = true;
  return t;
}

Result<TakenConn> GrpcCache::GetOneConn(const std::string& addr) {
  std::string from;
  std::unique_ptr<GrpcConn> c = Take("", &from);
  if (c) {
    grpc_connectivity_state s = c->State();
    if (IsFailureState(s)) {
      ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", c->addr);
      c.reset();  // closed
    } else {
      if (s != GRPC_CHANNEL_READY)
        INFOF("[grpc][GetOneConn] status info,status:%v, addr:%s\n", ConnStateName(s), c->addr);
      TakenConn t;
      t.conn = GrpcConnPtr(c.release());
      t.existedAddr = from;
      return t;
    }
  }
  return NewConn(addr);
}

Result<TakenConn> GrpcCache::GetOneHbsConn() {
  Result<std::set<std::string>> addrs = GetAllServiceAddr(kHeartbeatNs);
  if (!addrs.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.error());
    return Error{addrs.error()};
  }
  HashRing ring(20);
  for (const auto& a : *addrs) ring.Add(a);
  Result<std::string> chosen = ring.Get(cfg_.Get()->Ip);
  if (!chosen.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.error());
    return Error{chosen.error()};
  }
  std::string from;
  std::unique_ptr<GrpcConn> c = Take(*chosen, &from);
  if (c) {
    if (IsFailureState(c->State())) {
      ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", c->addr);
      c.reset();
    } else {
      TakenConn t;
      t.conn = GrpcConnPtr(c.release());
      t.existedAddr = from;
      return t;
    }
  }
  return NewConn(*chosen);
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  {
    std::unique_lock lk(mu_);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      conn->timeStamp = clock_.NowUnix();
      it->second.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // the address was cleared or swept while the connection was in use
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<std::unique_ptr<GrpcConn>> closing;
    {
      std::unique_lock lk(mu_);
      auto it = grpcCache.find(a);
      if (it == grpcCache.end()) continue;
      closing.swap(it->second);
      grpcCache.erase(it);
    }
    closing.clear();  // closes them, outside the lock
  }
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lk(mu_);
  grpcCache.try_emplace(addr);
}

Result<std::set<std::string>> GrpcCache::GetAllServiceAddr(const std::string& short_name) {
  Result<std::vector<NameNodeContent>> recs = names_.GetNameBatch(short_name);
  if (!recs.ok()) return Error{recs.error()};
  std::set<std::string> out;
  for (const auto& r : *recs) out.insert(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

void GrpcCache::SweepOnce(const std::string& short_name) {
  Result<std::set<std::string>> live = GetAllServiceAddr(short_name);
  if (!live.ok()) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.error());
    return;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock lk(mu_);
    for (const auto& [a, list] : grpcCache) {
      if (!live->count(a)) expired.push_back(a);
    }
  }
  if (expired.empty()) return;
  INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", zk::BracketList(expired));
  ClearConn(expired);
}

void GrpcCache::ClearExpireConns(const std::string& short_name, std::stop_token st,
                                 std::chrono::milliseconds period) {
  Ticker ticker(period);
  while (ticker.Wait(st)) SweepOnce(short_name);
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  std::shared_lock lk(mu_);
  for (const auto& [a, list] : grpcCache) out[a] = static_cast<int64_t>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> out;
  std::shared_lock lk(mu_);
  for (const auto& [a, list] : grpcCache) {
    std::vector<std::string>& texts = out[a];
    for (const auto& c : list) {
      time_t t = static_cast<time_t>(c->timeStamp);
      struct tm tm {};
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
      texts.emplace_back(buf);
    }
  }
  return out;
}

std::jthread StartConnSweeper(GrpcCache& cache, std::string short_name,
                              std::chrono::milliseconds period) {
  return std::jthread([&cache, short_name = std::move(short_name), period](std::stop_token st) {
    cache.ClearExpireConns(short_name, st, period);
  });
}

}  // namespace agent
