/*
 * Runs a Java server as a child process on a generated config in a temporary directory, and talks
 * to it through a blocking client built on the asynchronous C library. A start succeeds once the
 * server answers a short text probe; if it does not, the process is stopped and its output becomes
 * the error text. The node helpers lock client_mu_ and share one client, opened on demand and
 * replaced when its session is no longer usable. The client hands the address of a record to the
 * library with a request, then drives the library on the calling thread until the completion marks
 * that record done.
 */
#include "support/zk_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <thread>

#include "name_node.pb.h"
#include "support/net.h"

namespace agent::testing {

namespace {

// Given to the library as its log callback, so its messages do not mix with the test output.
void SilentLog(const char*) {}

// Children returns this text with nothing added, and Delete compares against it to recognise a
// missing node, so both have to keep using the same form.
std::string ZkErr(int rc) { return std::string("zk: ") + zerror(rc); }

}  // namespace

// A blocking client over the single-threaded library: every call issues one request and runs the
// client (interest, poll, process) until its answer is in. One thread at a time.
class ZkServer::SyncClient {
 public:
  // Connects and waits up to `limit` for the session; `id` takes over an existing session.
  static Result<std::unique_ptr<SyncClient>> Connect(const std::string& hosts, const clientid_t* id,
                                                     std::chrono::milliseconds limit) {
    // The constructor is private, out of reach of make_unique.
    std::unique_ptr<SyncClient> c(new SyncClient());
    // This returns before any connection exists; the session comes about while Run drives the
    // handle. The 10000 ms session timeout asked for equals the maxSessionTimeout in the server's
    // config.
    c->zh_ = zookeeper_init2(hosts.c_str(), nullptr, 10000, id, nullptr, 0, &SilentLog);
    if (c->zh_ == nullptr) return Error{"zookeeper_init failed for " + hosts};
    if (!c->Run([&] { return zoo_state(c->zh_) == ZOO_CONNECTED_STATE; }, limit))
      return Error{"cannot connect to " + hosts};
    return c;
  }

  // pending_ is destroyed after this body, so completions called during the close still write into
  // live records.
  ~SyncClient() {
    // Calls every completion still pending (with ZCLOSING) before it returns.
    if (zh_) zookeeper_close(zh_);
  }

  // Whether the session is usable, after taking in what happened on its connection meanwhile
  // (a server that went away is noticed here); waits up to `limit` for the client to reconnect.
  bool Usable(std::chrono::milliseconds limit) {
    // A zero limit makes exactly one pass without waiting. Without it the state read next could
    // still say connected although the server has closed the socket.
    Run([] { return false; }, std::chrono::milliseconds(0));
    return Run([this] { return zoo_state(zh_) == ZOO_CONNECTED_STATE; }, limit);
  }

  int Create(const std::string& path, const std::string& data, int flags) {
    // The record has to exist before the request, since its address is the context the completion
    // gets back.
    Pending* p = Add();
    int rc = zoo_acreate(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                         &ZOO_OPEN_ACL_UNSAFE, flags, &StringDone, p);
    return Await(p, rc);
  }
  // Creates a node without data (a parent).
  int CreateEmpty(const std::string& path) {
    Pending* p = Add();
    // A null value with length -1 means no data at all, as opposed to an empty string of length 0.
    int rc = zoo_acreate(zh_, path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, &StringDone, p);
    return Await(p, rc);
  }
  int Set(const std::string& path, const std::string& data) {
    Pending* p = Add();
    // Version -1 matches whatever version the node has, so the write is unconditional.
    int rc =
        zoo_aset(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1, &StatDone, p);
    return Await(p, rc);
  }
  int Delete(const std::string& path) {
    Pending* p = Add();
    return Await(p, zoo_adelete(zh_, path.c_str(), -1, &VoidDone, p));
  }
  int Exists(const std::string& path) {
    Pending* p = Add();
    return Await(p, zoo_aexists(zh_, path.c_str(), 0, &StatDone, p));
  }
  int Get(const std::string& path, std::string* out) {
    Pending* p = Add();
    return Await(p, zoo_aget(zh_, path.c_str(), 0, &DataDone, p), out);
  }
  int Children(const std::string& path, std::vector<std::string>* out) {
    Pending* p = Add();
    return Await(p, zoo_aget_children(zh_, path.c_str(), 0, &NamesDone, p), nullptr, out);
  }

 private:
  // The answer to one request, filled in by its completion. Records are held by pointer so that
  // their addresses stay fixed while the library knows them.
  struct Pending {
    bool done = false;
    int rc = 0;
    std::string data;
    std::vector<std::string> names;
  };

  SyncClient() = default;

  Pending* Add() {
    pending_.push_back(std::make_unique<Pending>());
    return pending_.back().get();
  }
  void Forget(Pending* p) {
    pending_.remove_if([p](const std::unique_ptr<Pending>& q) { return q.get() == p; });
  }

  // Waits for the answer to a request issued with result `issued`. An answer that does not come
  // in time leaves its record to the client, which completes it at the latest when closed.
  int Await(Pending* p, int issued, std::string* data = nullptr,
            std::vector<std::string>* names = nullptr) {
    // A request that could not be issued gets no completion, so its record can go at once.
    if (issued != ZOK) {
      Forget(p);
      return issued;
    }
    // The record stays in pending_ here: freeing it would leave a late completion writing into
    // released memory.
    if (!Run([p] { return p->done; }, std::chrono::seconds(10))) return ZOPERATIONTIMEOUT;
    int rc = p->rc;
    if (data) *data = std::move(p->data);
    if (names) *names = std::move(p->names);
    Forget(p);
    return rc;
  }

  // Runs the client until `done` holds (true) or `limit` has passed or the session ended (false).
  bool Run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Lets the first pass through the time check below; the second finds no time left and returns
    // false.
    bool once = limit.count() == 0;  // one pass without waiting
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !once) return false;
      once = false;
      left = std::max(left, std::chrono::milliseconds(0));
      int fd = -1;
      int interest = 0;
      struct timeval tv {};
      // The session has expired or was refused, and more passes cannot revive this handle.
      if (zookeeper_interest(zh_, &fd, &interest, &tv) == ZINVALIDSTATE) return done();
      // The library says how long it can wait before it needs attention, for a ping or a
      // reconnect. With 2 s and 500000 us it gives 2500 ms; if 800 ms are left of the limit, poll
      // waits 800.
      long wait = tv.tv_sec * 1000L + tv.tv_usec / 1000;
      wait = std::max(0L, std::min<long>(wait, left.count()));
      pollfd pfd{fd, 0, 0};
      if (interest & ZOOKEEPER_READ) pfd.events |= POLLIN;
      if (interest & ZOOKEEPER_WRITE) pfd.events |= POLLOUT;
      // Between connection attempts there may be no descriptor; poll with none is then a plain
      // sleep.
      int n = ::poll(fd >= 0 ? &pfd : nullptr, fd >= 0 ? 1 : 0, static_cast<int>(wait));
      int events = 0;
      if (n > 0) {
        if (pfd.revents & POLLIN) events |= ZOOKEEPER_READ;
        if (pfd.revents & POLLOUT) events |= ZOOKEEPER_WRITE;
        // An error or hangup is passed on as readiness for everything asked for, so the library
        // tries the socket and finds the failure itself.
        if (pfd.revents & (POLLERR | POLLHUP)) events |= interest;
      }
      // Completions run inside this call on the same thread, so done() can read the records
      // without a lock.
      zookeeper_process(zh_, events);
    }
    return true;
  }

  // The library carries the context as a const pointer; the record behind it was created
  // non-const, so casting that away is valid.
  static Pending* Of(const void* data) { return static_cast<Pending*>(const_cast<void*>(data)); }
  static void VoidDone(int rc, const void* data) {
    Of(data)->rc = rc;
    Of(data)->done = true;
  }
  static void StringDone(int rc, const char*, const void* data) { VoidDone(rc, data); }
  static void StatDone(int rc, const struct Stat*, const void* data) { VoidDone(rc, data); }
  static void DataDone(int rc, const char* value, int len, const struct Stat*, const void* data) {
    // The value belongs to the library and is copied. A node without data reports a negative
    // length and leaves the string empty.
    if (rc == ZOK && value != nullptr && len > 0) Of(data)->data.assign(value, len);
    VoidDone(rc, data);
  }
  static void NamesDone(int rc, const struct String_vector* sv, const void* data) {
    if (rc == ZOK && sv != nullptr) {
      for (int i = 0; i < sv->count; ++i) Of(data)->names.emplace_back(sv->data[i]);
    }
    // Marked done last, once the names are complete.
    VoidDone(rc, data);
  }

  zhandle_t* zh_ = nullptr;
  // Requests whose answers are still awaited, including those that timed out.
  std::list<std::unique_ptr<Pending>> pending_;
};

std::string ZooKeeperClassPath() {
  static const char* kJars[] = {
      "zookeeper.jar",
      "zookeeper-jute.jar",
      "slf4j-api.jar",
      "slf4j-nop.jar",
      "metrics-core.jar",
      "commons-cli.jar",
      "commons-io.jar",
      "snappy-java.jar",
      "netty-handler.jar",
      "netty-common.jar",
      "netty-buffer.jar",
      "netty-transport.jar",
      "netty-resolver.jar",
      "netty-codec.jar",
      "netty-transport-native-epoll.jar",
      "netty-transport-native-unix-common.jar",
  };
  std::string cp;
  for (const char* jar : kJars) {
    std::string path = std::string("/usr/share/java/") + jar;
    // Jars missing on this host are left out. With only zookeeper.jar and snappy-java.jar present,
    // the result is /usr/share/java/zookeeper.jar:/usr/share/java/snappy-java.jar.
    if (::access(path.c_str(), R_OK) != 0) continue;
    if (!cp.empty()) cp += ':';
    cp += path;
  }
  return cp;
}

std::string NameNodeData(const std::string& ip, uint32_t port) {
  naming::NameNodeContent rec;
  rec.set_ip(ip);
  rec.set_port(port);
  // The encoding is binary and may hold zero bytes, so it has to travel as a string with its
  // length, not as a C string.
  return rec.SerializeAsString();
}

ZkServer& ZkServer::Shared() {
  // Initialisation of a local static is thread-safe: other first callers block until the server
  // has started or failed.
  static std::unique_ptr<ZkServer> server(new ZkServer());
  return *server;
}

// Each early return sets error_ and leaves running_ false, so ok() reports the failure.
ZkServer::ZkServer() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-zk-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) {
    dir_ = p;
  } else {
    error_ = "cannot create a data directory";
    return;
  }
  port_ = FreePort();
  if (port_ <= 0) {
    error_ = "no free port";
    return;
  }
  std::ofstream cfg(dir_ + "/zoo.cfg");
  // The 500 ms tick permits the short session timeouts below. maxClientCnxns=0 lifts the limit on
  // connections from one address, which all tests share. The whitelist has to keep ruok, or
  // WaitReady would not get its imok. forceSync=no skips syncing the log to disk, for speed.
  cfg << "tickTime=500\n"
      << "dataDir=" << dir_ << "/data\n"
      << "clientPort=" << port_ << "\n"
      << "clientPortAddress=127.0.0.1\n"
      << "maxClientCnxns=0\n"
      << "minSessionTimeout=1000\n"
      << "maxSessionTimeout=10000\n"
      << "admin.enableServer=false\n"
      << "4lw.commands.whitelist=ruok,srvr\n"
      << "forceSync=no\n";
  // Closed explicitly so the whole file is written before the server process reads it.
  cfg.close();
  std::filesystem::create_directories(dir_ + "/data");
  Restart();
}

ZkServer::~ZkServer() {
  // The client goes first, while the server can still answer the end of its session.
  CloseClient();
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ZkServer::ConnStr() const { return "127.0.0.1:" + std::to_string(port_); }

bool ZkServer::StartProcess() {
  std::string cp = ZooKeeperClassPath();
  // This jar holds the server's main class. The others are not checked here; if one is needed and
  // absent, the start fails later in WaitReady.
  if (cp.find("zookeeper.jar") == std::string::npos) {
    error_ = "the zookeeper package is not installed (no /usr/share/java/zookeeper.jar)";
    return false;
  }
  std::string cfg = dir_ + "/zoo.cfg";
  std::string out = dir_ + "/server.out";
  std::vector<std::string> args = {"java",
                                   "-Xmx128m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Dzookeeper.admin.enableServer=false",
                                   "-cp",
                                   cp,
                                   "org.apache.zookeeper.server.ZooKeeperServerMain",
                                   cfg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Append mode keeps the output of earlier starts across a restart. Close-on-exec applies to this
  // descriptor only; the copies made on 1 and 2 stay open in the server.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = "cannot open " + out;
    return false;
  }
  // Read before the fork, so the child can compare it with its actual parent.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the death signal was armed, in which case it would not
    // arrive; a changed parent pid shows that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp("java", argv.data());
    ::_exit(127);
  }
  ::close(fd);
  pid_ = pid;
  return true;
}

bool ZkServer::WaitReady(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The server closes the connection after its four-letter answer, so the exchange returns
    // exactly that text without using up its 500 ms.
    if (TcpExchange("127.0.0.1", port_, "ruok", std::chrono::milliseconds(500)) == "imok")
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has ended and is reaped. Clearing the pid keeps Stop from signalling a number
      // that may now belong to another process.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ZkServer::Restart() {
  // A call on a running server changes nothing. The constructor uses this same path for the first
  // start.
  if (running_) return true;
  if (dir_.empty() || port_ <= 0) return false;
  if (!StartProcess()) return false;
  if (!WaitReady(std::chrono::seconds(30))) {
    // The file is opened in append mode at each start, so this text can include output from
    // earlier runs.
    std::ifstream in(dir_ + "/server.out");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error_ = "ZooKeeper did not answer on " + ConnStr() + ": " + log;
    // Ends a process that is alive but did not answer in time; if it has already exited, pid_ is
    // -1 and nothing is signalled.
    Stop();
    return false;
  }
  running_ = true;
  error_.clear();
  return true;
}

// Can be called repeatedly: without a process it just clears running_. The directory and port are
// kept, which is what lets Restart bring back the same data at the same address.
void ZkServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The server ignored SIGTERM for 5 s. SIGKILL cannot be ignored, so the blocking wait that
    // follows ends.
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  running_ = false;
}

// ---------------------------------------------------------------------------
// Client helpers

Result<ZkServer::SyncClient*> ZkServer::Client() {
  // Callers hold client_mu_. The 3 s let the client reconnect with its old session after a short
  // restart, which keeps its ephemeral nodes.
  if (client_ != nullptr && client_->Usable(std::chrono::seconds(3))) return client_.get();
  // From here on a new session is opened, and ephemeral nodes of the old one are not carried over.
  client_.reset();
  auto c = SyncClient::Connect(ConnStr(), nullptr, std::chrono::seconds(10));
  if (!c.ok()) return Error{c.error()};
  client_ = std::move(*c);
  return client_.get();
}

void ZkServer::CloseClient() {
  // The mutex is not recursive, so this must not be called by a helper that already holds it.
  std::lock_guard lk(client_mu_);
  client_.reset();
}

void ZkServer::DropSession() { CloseClient(); }

Status ZkServer::ExpireSession(int64_t session_id, const std::string& password) {
  clientid_t id{};
  id.client_id = session_id;
  // The password field has a fixed size: a longer string is cut to fit and a shorter one leaves
  // the rest zero.
  std::memcpy(id.passwd, password.data(), std::min(password.size(), sizeof id.passwd));
  // Uses a client of its own, so client_mu_ is not needed and the shared session is untouched.
  auto c = SyncClient::Connect(ConnStr(), &id, std::chrono::seconds(10));
  if (!c.ok()) return Error{c.error()};
  return Status::Ok();  // closing the connection ends the session
}

Status ZkServer::Create(const std::string& path, const std::string& data, bool ephemeral) {
  std::lock_guard lk(client_mu_);
  Result<SyncClient*> zk = Client();
  if (!zk.ok()) return Error{zk.error()};
  // Parents first.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // The search starts at index 1 to skip the leading slash. For /ns/transfer/s1 it stops at 3
    // and 12, creating /ns and then /ns/transfer; a path such as /ns has no parents to create.
    std::string parent = path.substr(0, pos);
    int rc = (*zk)->CreateEmpty(parent);
    // Parents that already exist are fine.
    if (rc != ZOK && rc != ZNODEEXISTS) return Error{ZkErr(rc) + " creating " + parent};
  }
  int rc = (*zk)->Create(path, data, ephemeral ? ZOO_EPHEMERAL : 0);
  // Unlike for the parents, an existing node is an error here; Put is the call that replaces data.
  if (rc != ZOK) return Error{ZkErr(rc) + " creating " + path};
  return Status::Ok();
}

Status ZkServer::Put(const std::string& path, const std::string& data) {
  {
    // The lock is confined to this block because Create, called after it, takes the same mutex.
    std::lock_guard lk(client_mu_);
    Result<SyncClient*> zk = Client();
    if (!zk.ok()) return Error{zk.error()};
    int rc = (*zk)->Set(path, data);
    if (rc == ZOK) return Status::Ok();
    if (rc != ZNONODE) return Error{ZkErr(rc) + " setting " + path};
  }
  return Create(path, data);
}

Status ZkServer::Delete(const std::string& path) {
  // Children are removed first, since ZooKeeper refuses to delete a node that still has some. The
  // lock is taken anew for each step, because Children and the recursive calls lock it themselves.
  Result<std::vector<std::string>> kids = Children(path);
  if (!kids.ok()) {
    if (kids.error() == ZkErr(ZNONODE)) return Status::Ok();
    return Error{kids.error()};
  }
  for (const auto& k : *kids) {
    // The root already ends in a slash; joining it like other paths would give //k.
    Status st = Delete(path == "/" ? "/" + k : path + "/" + k);
    if (!st.ok()) return st;
  }
  std::lock_guard lk(client_mu_);
  Result<SyncClient*> zk = Client();
  if (!zk.ok()) return Error{zk.error()};
  int rc = (*zk)->Delete(path);
  // Someone else may have deleted the node since its children were listed, and that counts as
  // success too.
  if (rc != ZOK && rc != ZNONODE) return Error{ZkErr(rc) + " deleting " + path};
  return Status::Ok();
}

Result<std::vector<std::string>> ZkServer::Children(const std::string& path) {
  std::lock_guard lk(client_mu_);
  Result<SyncClient*> zk = Client();
  if (!zk.ok()) return Error{zk.error()};
  std::vector<std::string> out;
  int rc = (*zk)->Children(path, &out);
  // The bare error text, without the path, is what Delete compares with.
  if (rc != ZOK) return Error{ZkErr(rc)};
  return out;
}

Result<std::string> ZkServer::Get(const std::string& path) {
  std::lock_guard lk(client_mu_);
  Result<SyncClient*> zk = Client();
  if (!zk.ok()) return Error{zk.error()};
  std::string out;
  int rc = (*zk)->Get(path, &out);
  if (rc != ZOK) return Error{ZkErr(rc)};
  return out;
}

bool ZkServer::Exists(const std::string& path) {
  std::lock_guard lk(client_mu_);
  Result<SyncClient*> zk = Client();
  // A failed connection also reads as false, so false alone does not prove that the node is
  // absent.
  if (!zk.ok()) return false;
  return (*zk)->Exists(path) == ZOK;
}

}  // namespace agent::testing
