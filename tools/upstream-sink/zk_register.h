// Registers the sink in ZooKeeper: one ephemeral child "<ip>:<port>" holding an encoded
// NameNodeContent under each configured cluster node, kept while the sink runs (re-created after
// a session expiry or when removed) and gone when the sink ends.
#pragma once

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

struct _zhandle;

namespace sink {

class Registrar {
 public:
  Registrar(std::string conn_str, std::vector<std::string> cluster_paths, std::string ip, int port);
  ~Registrar();  // closes the session: the ephemeral nodes vanish at once
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Connects (waiting up to 30 s), registers under every path and starts the keeper task.
  agent::Status Start();
  // The registered node paths.
  std::vector<std::string> Nodes() const;

 private:
  agent::Status Connect();
  agent::Status RegisterAll();
  void Keep(std::stop_token st);

  std::string conn_str_;
  std::vector<std::string> paths_;
  std::string ip_;
  int port_;
  std::string data_;
  _zhandle* zh_ = nullptr;
  std::jthread keeper_;
};

}  // namespace sink
