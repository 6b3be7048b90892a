/*
 * Announces the sink in ZooKeeper and keeps that announcement alive. Start connects and creates
 * the nodes on the caller's thread, then starts a keeper thread that checks them about once a
 * second. The client handle has no lock: the keeper has it to itself from then until the
 * destructor has joined that thread.
 */
#include "zk_register.h"

#ifndef THREADED
#define THREADED
#endif
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>

#include "base/ticker.h"
#include "discovery/zk_conn.h"
#include "name_node.pb.h"

namespace sink {

namespace {
// Drops the client library's own log lines; failures are reported from return codes instead.
void QuietLog(const char*) {}
std::string ZkErr(int rc) { return std::string("zk: ") + zerror(rc); }
}  // namespace

Registrar::Registrar(std::string conn_str, std::vector<std::string> cluster_paths, std::string ip,
                     int port)
    : conn_str_(std::move(conn_str)),
      paths_(std::move(cluster_paths)),
      ip_(std::move(ip)),
      port_(port) {
  naming::NameNodeContent rec;
  // Reads the members, because the ip parameter has already been moved from.
  rec.set_ip(ip_);
  rec.set_port(static_cast<uint32_t>(port_));
  data_ = rec.SerializeAsString();
}

Registrar::~Registrar() {
  // The keeper uses the handle, so it must end before the handle is closed. A round in progress is
  // finished first, which can include a wait in Connect.
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  if (zh_) zookeeper_close(zh_);
}

std::vector<std::string> Registrar::Nodes() const {
  std::vector<std::string> out;
  for (const auto& p : paths_) out.push_back(p + "/" + ip_ + ":" + std::to_string(port_));
  return out;
}

agent::Status Registrar::Connect() {
  if (zh_) zookeeper_close(zh_);
  zh_ = nullptr;
  std::string hosts = agent::zk::ClientHosts(agent::zk::SplitServers(conn_str_));
  zh_ = zookeeper_init2(hosts.c_str(), nullptr, 10000, nullptr, nullptr, 0, &QuietLog);
  if (!zh_) return agent::Error{"cannot start a ZooKeeper client for " + conn_str_};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The client connects in the background and no watcher is set, so the state is polled. After a
  // timeout the handle stays open, for the next Connect or the destructor to close.
  while (zoo_state(zh_) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() > deadline)
      return agent::Error{"cannot connect to ZooKeeper at " + conn_str_};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return agent::Status::Ok();
}

agent::Status Registrar::RegisterAll() {
  for (const auto& node : Nodes()) {
    // Creates the missing parents from the top: for "/a/b/<ip>:<port>" these are "/a" and "/a/b".
    // They are persistent, since ephemeral nodes cannot have children.
    for (size_t pos = node.find('/', 1); pos != std::string::npos; pos = node.find('/', pos + 1)) {
      std::string parent = node.substr(0, pos);
      int rc = zoo_create(zh_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS) return agent::Error{ZkErr(rc) + " creating " + parent};
    }
    // A node left by an earlier run would vanish with that run's session: replace it.
    zoo_delete(zh_, node.c_str(), -1);
    // The delete result is ignored because a missing node is normal; a node that could not be
    // removed makes this create fail.
    int rc = zoo_create(zh_, node.c_str(), data_.data(), static_cast<int>(data_.size()),
                        &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    if (rc != ZOK) return agent::Error{ZkErr(rc) + " creating " + node};
    std::fprintf(stderr, "upstream-sink: registered %s\n", node.c_str());
  }
  return agent::Status::Ok();
}

agent::Status Registrar::Start() {
  agent::Status st = Connect();
  if (!st.ok()) return st;
  st = RegisterAll();
  if (!st.ok()) return st;
  keeper_ = std::jthread([this](std::stop_token s) { Keep(s); });
  return agent::Status::Ok();
}

void Registrar::Keep(std::stop_token st) {
  while (agent::SleepFor(std::chrono::seconds(1), st)) {
    int state = zoo_state(zh_);
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      std::fprintf(stderr, "upstream-sink: ZooKeeper session ended, registering again\n");
      // After a timeout the client goes on trying, so a later round can find it connected with the
      // node missing and register then.
      if (!Connect().ok()) continue;
      agent::Status r = RegisterAll();
      if (!r.ok()) std::fprintf(stderr, "upstream-sink: %s\n", r.error().c_str());
      continue;
    }
    // While disconnected the client reconnects by itself, and the session may survive.
    if (state != ZOO_CONNECTED_STATE) continue;
    for (const auto& node : Nodes()) {
      if (zoo_exists(zh_, node.c_str(), 0, nullptr) == ZNONODE) {
        agent::Status r = RegisterAll();
        if (!r.ok()) std::fprintf(stderr, "upstream-sink: %s\n", r.error().c_str());
        // One RegisterAll replaces the nodes under all paths, so the rest need no check.
        break;
      }
    }
  }
}

}  // namespace sink
