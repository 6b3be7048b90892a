// Registers the gateway in ZooKeeper as the agents' name service expects it: one ephemeral child
// "HOST:PORT" holding the encoded name-node record (ip, port) under each cluster node (the
// transfer and the heartbeat namespace). The registration is kept while the gateway runs: made
// again after a session expiry or when a node was removed, retried while ZooKeeper cannot be
// reached. Stop() removes the nodes before it closes the session, so agents stop choosing this
// gateway at once.
//
// The session lives on a thread of its own that drives the single-threaded ZooKeeper client.
// The upstream stand-in (tools/upstream-sink) registers itself with this class too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"

namespace gateway {

class Registrar {
 public:
  Registrar(std::string conn_str, std::vector<std::string> cluster_paths, std::string ip, int port);
  ~Registrar();  // Stop()
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Starts the session's thread; registration happens (and is retried) there.
  void Start();
  // Removes the nodes (waiting a few seconds at most) and ends the session.
  void Stop();
  // The node paths this gateway registers.
  std::vector<std::string> Nodes() const;
  // True while every node is registered.
  bool registered() const { return registered_; }
  // Waits up to `limit` for every node to be registered; true when they are.
  bool WaitRegistered(std::chrono::milliseconds limit);

 private:
  class Session;
  void Run();
  bool RegisterAll(Session& zk);
  void SetRegistered(bool on);

  std::string conn_str_;
  std::vector<std::string> paths_;
  std::string ip_;
  int port_;
  std::string data_;
  agent::UniqueFd stop_fd_;  // readable once the thread is to end
  std::atomic<bool> stopping_{false};
  std::atomic<bool> registered_{false};
  // WaitRegistered sleeps on `registered_cv_`; the session's thread wakes it on every change.
  std::mutex registered_mu_;
  std::condition_variable registered_cv_;
  std::thread thread_;
};

}  // namespace gateway
