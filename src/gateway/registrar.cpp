/*
 * Keeps one ephemeral ZooKeeper node per cluster path for as long as the gateway runs. Start
 * launches a thread whose Run loop owns the Session: it connects, creates the nodes through
 * RegisterAll, then alternates between driving the client for a second and checking that the nodes
 * still exist. Stop sets a flag and signals an eventfd that also wakes the poll inside
 * Session::Run, then joins the thread, which deletes the nodes before closing the session. Other
 * threads learn the outcome through SetRegistered and WaitRegistered.
 */
#include "gateway/registrar.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "discovery/zk_text.h"
#include "gateway/config.h"
#include "gateway/log.h"
#include "name_node.pb.h"

namespace gateway {

namespace {
void QuietLog(const char*) {}
std::string ZkErr(int rc) { return agent::zk::ErrorText(rc); }
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(3);
}  // namespace

// One ZooKeeper session driven by the calling thread: every call issues one request and runs the
// client until its answer is in, the stop descriptor turns readable (unless told to ignore it)
// or the time is up.
class Registrar::Session {
 public:
  explicit Session(int stop_fd) : stop_fd_(stop_fd) {}
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Connect(const std::string& hosts, std::chrono::milliseconds limit) {
    Close();
    // This only begins the connection; the handshake advances inside Run. The 10000 is the session
    // timeout asked for, in milliseconds.
    zh_ = zookeeper_init2(hosts.c_str(), nullptr, 10000, nullptr, nullptr, 0, &QuietLog);
    if (zh_ == nullptr) return false;
    return Run([this] { return state() == ZOO_CONNECTED_STATE; }, limit);
  }
  void Close() {
    // Closing completes the requests still outstanding, and their callbacks write into the pending
    // records, so the records may be freed only afterwards.
    if (zh_) zookeeper_close(zh_);
    zh_ = nullptr;
    pending_.clear();
  }
  int state() const { return zh_ ? zoo_state(zh_) : 0; }
  // While set, the stop descriptor does not cut runs short (the removal at the stop).
  void IgnoreStop() { ignore_stop_ = true; }

  int Create(const std::string& path, const char* data, int len, int flags) {
    Pending* p = Add();
    return Await(
        p, zoo_acreate(zh_, path.c_str(), data, len, &ZOO_OPEN_ACL_UNSAFE, flags, &StringDone, p));
  }
  int Delete(const std::string& path) {
    Pending* p = Add();
    // Version -1 deletes the node whatever its version.
    return Await(p, zoo_adelete(zh_, path.c_str(), -1, &VoidDone, p));
  }
  int Exists(const std::string& path) {
    Pending* p = Add();
    // The 0 sets no watch; the registration loop asks again instead.
    return Await(p, zoo_aexists(zh_, path.c_str(), 0, &StatDone, p));
  }

  // True once `done` holds; false on the time limit, a stop or a missing handle. With a `done`
  // that is never true it simply serves the session for the given time.
  bool Run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || zh_ == nullptr) return false;
      int fd = -1;
      int interest = 0;
      struct timeval tv {};
      // An invalid state, such as an expired session, cannot recover on this handle, so waiting
      // longer is pointless.
      if (zookeeper_interest(zh_, &fd, &interest, &tv) == ZINVALIDSTATE) return done();
      long wait = tv.tv_sec * 1000L + tv.tv_usec / 1000;
      // Sleeps no longer than the client's own next deadline, or it could miss its heartbeats, and
      // no longer than the caller's limit.
      wait = std::max(0L, std::min<long>(wait, left.count()));
      // poll skips an entry whose descriptor is -1, which is how ignoring the stop works.
      pollfd fds[2] = {{ignore_stop_ ? -1 : stop_fd_, POLLIN, 0}, {fd, 0, 0}};
      if (interest & ZOOKEEPER_READ) fds[1].events |= POLLIN;
      if (interest & ZOOKEEPER_WRITE) fds[1].events |= POLLOUT;
      int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(wait));
      if (n > 0 && (fds[0].revents & POLLIN)) return false;
      int events = 0;
      if (n > 0 && fd >= 0) {
        if (fds[1].revents & POLLIN) events |= ZOOKEEPER_READ;
        if (fds[1].revents & POLLOUT) events |= ZOOKEEPER_WRITE;
        // An error or hangup is passed on as the awaited events, so the client tries the socket
        // and discovers the failure itself.
        if (fds[1].revents & (POLLERR | POLLHUP)) events |= interest;
      }
      zookeeper_process(zh_, events);
    }
    return true;
  }

 private:
  // Passed to the client as the callback's context, so its address must stay fixed until the
  // answer arrives; hence the heap allocation. `rc` means something only once `done` is set.
  struct Pending {
    bool done = false;
    int rc = 0;
  };
  Pending* Add() {
    pending_.push_back(std::make_unique<Pending>());
    return pending_.back().get();
  }
  // An answer that does not come leaves its record to the client, which completes it at the
  // latest when the session is closed.
  int Await(Pending* p, int issued) {
    // Also the result when a stop cuts the wait short. The record must stay in the list here,
    // since the callback may still write to it.
    if (issued == ZOK && !Run([p] { return p->done; }, std::chrono::seconds(5)))
      return ZOPERATIONTIMEOUT;
    // A request that was refused on issue gets no callback, so its record can go at once, like
    // that of an answered one.
    int rc = issued == ZOK ? p->rc : issued;
    pending_.remove_if([p](const std::unique_ptr<Pending>& q) { return q.get() == p; });
    return rc;
  }
  static void VoidDone(int rc, const void* data) {
    auto* p = static_cast<Pending*>(const_cast<void*>(data));
    p->rc = rc;
    p->done = true;
  }
  static void StringDone(int rc, const char*, const void* data) { VoidDone(rc, data); }
  static void StatDone(int rc, const struct Stat*, const void* data) { VoidDone(rc, data); }

  int stop_fd_;
  bool ignore_stop_ = false;
  zhandle_t* zh_ = nullptr;
  std::list<std::unique_ptr<Pending>> pending_;
};

Registrar::Registrar(std::string conn_str, std::vector<std::string> cluster_paths, std::string ip,
                     int port)
    : conn_str_(std::move(conn_str)),
      paths_(std::move(cluster_paths)),
      ip_(std::move(ip)),
      port_(port),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  naming::NameNodeContent rec;
  rec.set_ip(ip_);
  rec.set_port(static_cast<uint32_t>(port_));
  data_ = rec.SerializeAsString();
}

Registrar::~Registrar() { Stop(); }

std::vector<std::string> Registrar::Nodes() const {
  std::vector<std::string> out;
  for (const auto& p : paths_) out.push_back(p + "/" + JoinHostPort(ip_, port_));
  return out;
}

void Registrar::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Registrar::Stop() {
  // Set before the write, so the thread finds the flag when it wakes. The eventfd is never read
  // and stays readable, which cuts short each later wait as well. A second call is harmless: the
  // thread is no longer joinable.
  stopping_ = true;
  uint64_t one = 1;
  ssize_t w = ::write(stop_fd_.get(), &one, sizeof one);
  (void)w;
  if (thread_.joinable()) thread_.join();
}

void Registrar::SetRegistered(bool on) {
  {
    // Changing the value under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lk(registered_mu_);
    registered_ = on;
  }
  registered_cv_.notify_all();
}

bool Registrar::WaitRegistered(std::chrono::milliseconds limit) {
  std::unique_lock lk(registered_mu_);
  return registered_cv_.wait_for(lk, limit, [this] { return registered_.load(); });
}

bool Registrar::RegisterAll(Session& zk) {
  for (const auto& node : Nodes()) {
    // Creates each parent as a persistent node, starting after the leading slash: "/a/b/host:port"
    // needs "/a" and then "/a/b". Finding one already there is normal, as gateways share them.
    for (size_t pos = node.find('/', 1); pos != std::string::npos; pos = node.find('/', pos + 1)) {
      const std::string parent = node.substr(0, pos);
      int rc = zk.Create(parent, nullptr, -1, 0);
      if (rc != ZOK && rc != ZNODEEXISTS) {
        ERRORF("[gateway][zk] creating %s: %s", parent, ZkErr(rc));
        return false;
      }
    }
    // A node left by an earlier session of this address would vanish with that session.
    zk.Delete(node);
    int rc = zk.Create(node, data_.data(), static_cast<int>(data_.size()), ZOO_EPHEMERAL);
    if (rc != ZOK) {
      ERRORF("[gateway][zk] registering %s: %s", node, ZkErr(rc));
      return false;
    }
    INFOF("[gateway][zk] registered %s", node);
  }
  return true;
}

void Registrar::Run() {
  const std::string hosts = agent::zk::ClientHosts(agent::zk::SplitServers(conn_str_));
  Session zk(stop_fd_.get());
  bool complained = false;
  while (!stopping_) {
    const int state = zk.state();
    // While the client is connecting or associating, the handle is kept: a session that comes back
    // still has its ephemeral nodes.
    if (state != ZOO_CONNECTED_STATE && state != ZOO_CONNECTING_STATE &&
        state != ZOO_ASSOCIATING_STATE) {
      // No session, or it ended: a new one, then the nodes again.
      SetRegistered(false);
      if (!zk.Connect(hosts, kConnectLimit) || !RegisterAll(zk)) {
        if (stopping_) break;
        // Logs a failure once per outage, not on each attempt.
        if (!complained)
          ERRORF("[gateway][zk] cannot register in ZooKeeper at %s; trying again every %d s",
                 conn_str_, kRetryPause.count());
        complained = true;
        zk.Close();
        zk.Run([] { return false; }, kRetryPause);
        continue;
      }
      if (complained) INFOF("[gateway][zk] registered in ZooKeeper at %s again", conn_str_);
      complained = false;
      SetRegistered(true);
    }
    // Keeps the session alive for a second, then looks after the registration.
    zk.Run([] { return false; }, std::chrono::seconds(1));
    if (stopping_) break;
    if (zk.state() != ZOO_CONNECTED_STATE) continue;
    for (const auto& node : Nodes()) {
      // Only a definite "no such node" counts; a timeout or lost connection says nothing about the
      // node. Registering again replaces all the nodes, not just the missing one.
      if (zk.Exists(node) == ZNONODE) {
        WARNF("[gateway][zk] %s was removed; registering again", node);
        SetRegistered(RegisterAll(zk));
        break;
      }
    }
  }
  if (zk.state() == ZOO_CONNECTED_STATE) {
    // The stop descriptor is still readable, so without this each deletion would give up before
    // its answer came.
    zk.IgnoreStop();
    for (const auto& node : Nodes()) {
      int rc = zk.Delete(node);
      if (rc == ZOK || rc == ZNONODE) {
        INFOF("[gateway][zk] removed %s", node);
      } else {
        ERRORF("[gateway][zk] removing %s: %s (it goes with the session)", node, ZkErr(rc));
      }
    }
  }
  SetRegistered(false);
  zk.Close();  // ephemeral nodes not removed above vanish with the session
}

}  // namespace gateway
