// A real ZooKeeper server for tests: Debian's zookeeper package run with `java -cp` on the
// package's jars (main class org.apache.zookeeper.server.ZooKeeperServerMain), a throwaway data
// directory and a free port on 127.0.0.1. Also a small client to create and delete nodes.
//
//   auto& zk = agent::testing::ZkServer::Shared();     // one server per test binary
//   ASSERT_TRUE(zk.ok()) << zk.error();
//   zk.Create("/ns/transfer/s1", agent::testing::NameNodeData("127.0.0.2", 8433));
//   ... config.Zk = zk.ConnStr();
//
// The server is started with its own process group and dies with the test process (parent-death
// signal), so a crashed test leaves no JVM behind. Construct it from the main thread or from a
// thread that outlives it: the parent-death signal follows the thread that started it.
//
// The client helpers block: each runs its own ZooKeeper client (the single-threaded library) until
// the answer arrives. They are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent::testing {

class ZkServer {
 public:
  // Starts the server and waits (up to 30 s) until it answers "ruok". Check ok() afterwards.
  ZkServer();
  // Stops the server and removes its data directory.
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // The server of this test binary, started on first use and stopped at exit. Tests that stop or
  // restart a server make one of their own instead.
  static ZkServer& Shared();

  bool ok() const { return running_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", the connection string for clients.
  std::string ConnStr() const;
  const std::string& data_dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Stops the server (SIGTERM, then SIGKILL after 5 s); its data stays for a restart.
  void Stop();
  // Starts it again on the same port with the same data. True once it answers.
  bool Restart();

  // Client helpers. Parent nodes that are missing are created as empty persistent nodes.
  // `ephemeral` nodes live as long as this helper's session (until Stop or DropSession).
  Status Create(const std::string& path, const std::string& data = "", bool ephemeral = false);
  // Creates the node or replaces its data.
  Status Put(const std::string& path, const std::string& data);
  // Deletes the node and everything below it; success when it does not exist.
  Status Delete(const std::string& path);
  Result<std::vector<std::string>> Children(const std::string& path);
  Result<std::string> Get(const std::string& path);
  bool Exists(const std::string& path);
  // Closes the helper's session (its ephemeral nodes vanish).
  void DropSession();
  // Ends another client's session (id and password as that client reports them): it is taken
  // over by a connection of its own and closed, so the client learns at its next contact that
  // its session expired.
  Status ExpireSession(int64_t session_id, const std::string& password);

 private:
  class SyncClient;
  bool StartProcess();
  bool WaitReady(std::chrono::milliseconds limit);
  Result<SyncClient*> Client();
  void CloseClient();

  std::string dir_;
  std::string error_;
  int port_ = -1;
  pid_t pid_ = -1;
  bool running_ = false;

  std::mutex client_mu_;
  std::unique_ptr<SyncClient> client_;
};

// The encoded name-service record (NameNodeContent) of a server at ip:port.
std::string NameNodeData(const std::string& ip, uint32_t port);

// The class path used to start the server: the package's jars present on this host.
std::string ZooKeeperClassPath();

}  // namespace agent::testing
