#include "support/zk_server.h"

#ifndef THREADED
#define THREADED
#endif
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "name_node.pb.h"
#include "support/net.h"

namespace agent::testing {

namespace {

void SilentLog(const char*) {}

std::string ZkErr(int rc) { return std::string("zk: ") + zerror(rc); }

}  // namespace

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
  return rec.SerializeAsString();
}

ZkServer& ZkServer::Shared() {
  static std::unique_ptr<ZkServer> server(new ZkServer());
  return *server;
}

ZkServer::ZkServer() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-zk-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) {
    dir_ = p;
  } else {
    error_ = "cannot create a data directory";
    return;
  }
  port_ = FreePort("127.0.0.1");
  if (port_ <= 0) {
    error_ = "no free port";
    return;
  }
  std::ofstream cfg(dir_ + "/zoo.cfg");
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
  cfg.close();
  std::filesystem::create_directories(dir_ + "/data");
  Restart();
}

ZkServer::~ZkServer() {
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
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = "cannot open " + out;
    return false;
  }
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
    if (TcpExchange("127.0.0.1", port_, "ruok", std::chrono::milliseconds(500)) == "imok")
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ZkServer::Restart() {
  if (running_) return true;
  if (dir_.empty() || port_ <= 0) return false;
  if (!StartProcess()) return false;
  if (!WaitReady(std::chrono::seconds(30))) {
    std::ifstream in(dir_ + "/server.out");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error_ = "ZooKeeper did not answer on " + ConnStr() + ": " + log;
    Stop();
    return false;
  }
  running_ = true;
  error_.clear();
  return true;
}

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

Result<_zhandle*> ZkServer::Client() {
  if (client_ != nullptr) {
    int st = zoo_state(client_);
    if (st == ZOO_CONNECTED_STATE) return client_;
    zookeeper_close(client_);
    client_ = nullptr;
  }
  std::string hosts = ConnStr();
  zhandle_t* zh = zookeeper_init2(hosts.c_str(), nullptr, 10000, nullptr, nullptr, 0, &SilentLog);
  if (zh == nullptr) return Error{"zookeeper_init failed"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() > deadline) {
      zookeeper_close(zh);
      return Error{"cannot connect to " + hosts};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client_ = zh;
  return client_;
}

void ZkServer::CloseClient() {
  std::lock_guard lk(client_mu_);
  if (client_) zookeeper_close(client_);
  client_ = nullptr;
}

void ZkServer::DropSession() { CloseClient(); }

Status ZkServer::Create(const std::string& path, const std::string& data, bool ephemeral) {
  std::lock_guard lk(client_mu_);
  Result<_zhandle*> zh = Client();
  if (!zh.ok()) return Error{zh.error()};
  // Parents first.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    int rc = zoo_create(*zh, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return Error{ZkErr(rc) + " creating " + parent};
  }
  int rc = zoo_create(*zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ephemeral ? ZOO_EPHEMERAL : 0, nullptr, 0);
  if (rc != ZOK) return Error{ZkErr(rc) + " creating " + path};
  return Status::Ok();
}

Status ZkServer::Put(const std::string& path, const std::string& data) {
  {
    std::lock_guard lk(client_mu_);
    Result<_zhandle*> zh = Client();
    if (!zh.ok()) return Error{zh.error()};
    int rc = zoo_set(*zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
    if (rc == ZOK) return Status::Ok();
    if (rc != ZNONODE) return Error{ZkErr(rc) + " setting " + path};
  }
  return Create(path, data);
}

Status ZkServer::Delete(const std::string& path) {
  Result<std::vector<std::string>> kids = Children(path);
  if (!kids.ok()) {
    if (kids.error() == ZkErr(ZNONODE)) return Status::Ok();
    return Error{kids.error()};
  }
  for (const auto& k : *kids) {
    Status st = Delete(path == "/" ? "/" + k : path + "/" + k);
    if (!st.ok()) return st;
  }
  std::lock_guard lk(client_mu_);
  Result<_zhandle*> zh = Client();
  if (!zh.ok()) return Error{zh.error()};
  int rc = zoo_delete(*zh, path.c_str(), -1);
  if (rc != ZOK && rc != ZNONODE) return Error{ZkErr(rc) + " deleting " + path};
  return Status::Ok();
}

Result<std::vector<std::string>> ZkServer::Children(const std::string& path) {
  std::lock_guard lk(client_mu_);
  Result<_zhandle*> zh = Client();
  if (!zh.ok()) return Error{zh.error()};
  String_vector sv{};
  int rc = zoo_get_children(*zh, path.c_str(), 0, &sv);
  if (rc != ZOK) return Error{ZkErr(rc)};
  std::vector<std::string> out;
  for (int i = 0; i < sv.count; ++i) out.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  return out;
}

Result<std::string> ZkServer::Get(const std::string& path) {
  std::lock_guard lk(client_mu_);
  Result<_zhandle*> zh = Client();
  if (!zh.ok()) return Error{zh.error()};
  std::string buf(1 << 16, '\0');
  int len = static_cast<int>(buf.size());
  int rc = zoo_get(*zh, path.c_str(), 0, buf.data(), &len, nullptr);
  if (rc != ZOK) return Error{ZkErr(rc)};
  buf.resize(len < 0 ? 0 : len);
  return buf;
}

bool ZkServer::Exists(const std::string& path) {
  std::lock_guard lk(client_mu_);
  Result<_zhandle*> zh = Client();
  if (!zh.ok()) return false;
  return zoo_exists(*zh, path.c_str(), 0, nullptr) == ZOK;
}

}  // namespace agent::testing
