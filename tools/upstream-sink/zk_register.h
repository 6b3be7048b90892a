// Registers the sink in ZooKeeper: one ephemeral child "<ip>:<port>" holding an encoded
// NameNodeContent under each configured cluster node, kept while the sink runs (re-created after
// a session expiry or when removed) and gone when the sink ends.
//
// The session lives on a thread of its own that runs the single-threaded ZooKeeper client.
#pragma once

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace sink {

class Registrar {
 public:
  Registrar(std::string conn_str, std::vector<std::string> cluster_paths, std::string ip, int port);
  ~Registrar();  // closes the session: the ephemeral nodes vanish at once
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Connects (waiting up to 30 s) and registers under every path, then keeps the registration
  // on the session's thread. Call once.
  agent::Status Start();
  // The registered node paths.
  std::vector<std::string> Nodes() const;

 private:
  class Session;
  // The session's thread: connects, registers, reports to `started`, then keeps the nodes until
  // told to stop.
  void Run(std::promise<agent::Status> started);
  agent::Status RegisterAll(Session& zk);

  std::string conn_str_;
  std::vector<std::string> paths_;
  std::string ip_;
  int port_;
  std::string data_;
  agent::UniqueFd stop_fd_;  // readable once the thread is to end
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sink
