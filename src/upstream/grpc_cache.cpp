/*
 * Keeps idle connections by address and lends them out. GetOneConn and GetConnTo take one from the
 * lists or dial a new one; the pointer they give out hands the connection back through
 * GrpcConnReturn to Close, which puts it in its list or lets it be destroyed. An address's entry
 * in the map, even an empty one, is the permission to come back: NewConn creates it, ClearConn and
 * CloseAll remove it. The cache must outlive the pointers it has lent, since giving one back calls
 * into it.
 */
#include "upstream/grpc_cache.h"

#include <ctime>

#include "log/log.h"

namespace agent {

void GrpcConnReturn::operator()(GrpcConn* c) const {
  if (c) c->owner.Close(std::unique_ptr<GrpcConn>(c));
}

GrpcCache::GrpcCache(EventLoop& loop, WorkPool* pool, Env& env)
    : loop_(loop), pool_(pool), env_(env) {}

GrpcCache::~GrpcCache() = default;

// An empty addr means any address. Connections leave at the front and return at the back, so
// within a list the one idle longest goes first.
std::unique_ptr<GrpcConn> GrpcCache::Take(const std::string& addr, std::string* from) {
  if (!addr.empty()) {
    auto it = idle_by_addr_.find(addr);
    if (it == idle_by_addr_.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.front());
    it->second.pop_front();
    *from = addr;
    return c;
  }
  // Any address with idle connections, drawn afresh on every call.
  std::vector<decltype(idle_by_addr_)::iterator> candidates;
  for (auto it = idle_by_addr_.begin(); it != idle_by_addr_.end(); ++it) {
    if (!it->second.empty()) candidates.push_back(it);
  }
  if (candidates.empty()) return nullptr;
  auto it = candidates[static_cast<size_t>(env_.RandInt(static_cast<int64_t>(candidates.size())))];
  auto c = std::move(it->second.front());
  it->second.pop_front();
  *from = it->first;
  return c;
}

Result<TakenConn> GrpcCache::NewConn(const std::string& addr) {
  Result<std::unique_ptr<rpc::Channel>> ch = rpc::Channel::Dial(loop_, pool_, addr);
  if (!ch.ok()) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", ch.error(), addr);
    return Error{ch.error()};
  }
  auto conn = std::make_unique<GrpcConn>(std::move(ch).value(), addr, env_.NowUnix(), *this);
  // Without the entry, RestoreConn would close this connection on its first return.
  MallocGrpcCache(addr);
  TakenConn t;
  t.conn = GrpcConnPtr(conn.release());
  t.is_new_created = true;
  return t;
}

bool GrpcCache::Usable(std::unique_ptr<GrpcConn>& c) {
  if (!rpc::IsFailureState(c->State())) return true;
  ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", c->addr);
  // This is the plain pointer, not the lent kind, so the reset destroys the connection instead of
  // returning it to its list.
  c.reset();  // closes it
  return false;
}

// addr is used only for dialling: an idle connection to another address may be given, and
// existed_addr tells which. One idle connection is tried; if it has failed, a new one is dialled.
Result<TakenConn> GrpcCache::GetOneConn(const std::string& addr) {
  std::string from;
  std::unique_ptr<GrpcConn> c = Take("", &from);
  if (c && Usable(c)) {
    rpc::ConnState s = c->State();
    if (s != rpc::ConnState::kReady)
      INFOF("[grpc][GetOneConn] status info,status:%v, addr:%s\n", rpc::ConnStateName(s), c->addr);
    TakenConn t;
    t.conn = GrpcConnPtr(c.release());
    t.existed_addr = from;
    return t;
  }
  return NewConn(addr);
}

Result<TakenConn> GrpcCache::GetConnTo(const std::string& addr) {
  std::string from;
  std::unique_ptr<GrpcConn> c = Take(addr, &from);
  if (c && Usable(c)) {
    TakenConn t;
    t.conn = GrpcConnPtr(c.release());
    t.existed_addr = from;
    return t;
  }
  return NewConn(addr);
}

void GrpcCache::Close(std::unique_ptr<GrpcConn> conn) {
  if (rpc::IsFailureState(conn->State())) return;  // closed with the object
  // Copied because the address belongs to the object whose ownership moves in the next call.
  std::string a = conn->addr;
  RestoreConn(std::move(conn), a);
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  auto it = idle_by_addr_.find(addr);
  if (it == idle_by_addr_.end()) return;  // cleared or swept while in use: closed here
  conn->time_stamp = env_.NowUnix();
  it->second.push_back(std::move(conn));
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    auto it = idle_by_addr_.find(a);
    if (it == idle_by_addr_.end()) continue;
    std::deque<std::unique_ptr<GrpcConn>> closing;
    // The list is moved out and its entry erased before the connections are destroyed, so whatever
    // runs during the closing finds the address already gone.
    closing.swap(it->second);
    idle_by_addr_.erase(it);
    closing.clear();  // closes them
  }
}

void GrpcCache::MallocGrpcCache(const std::string& addr) { idle_by_addr_.try_emplace(addr); }

std::vector<std::string> GrpcCache::SweepExcept(const std::set<std::string>& live) {
  std::vector<std::string> expired;
  for (const auto& [a, list] : idle_by_addr_) {
    if (!live.count(a)) expired.push_back(a);
  }
  // ClearConn erases from the map, so the addresses are collected first; erasing inside the loop
  // would invalidate its iterator.
  ClearConn(expired);
  return expired;
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  // Idle ones only: an address whose connections are all lent out shows 0.
  for (const auto& [a, list] : idle_by_addr_) out[a] = static_cast<int64_t>(list.size());
  return out;
}

// The times are local and tell when each idle connection was last given back.
std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [a, list] : idle_by_addr_) {
    std::vector<std::string>& texts = out[a];
    for (const auto& c : list) {
      time_t t = static_cast<time_t>(c->time_stamp);
      struct tm tm {};
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
      texts.emplace_back(buf);
    }
  }
  return out;
}

// Lent connections stay open; on return they are closed, unless a new dial has recreated their
// address's entry.
void GrpcCache::CloseAll() { idle_by_addr_.clear(); }

}  // namespace agent
