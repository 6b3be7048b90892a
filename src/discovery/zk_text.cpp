/*
 * Translates the client's numeric states, event types and result codes into classes and texts, and
 * turns a configured server string into the host string the client takes. The functions keep no
 * state. SplitServers yields the trimmed, non-empty entries that ClientHosts can then join again.
 */
#include "discovery/zk_text.h"

#include <zookeeper/zookeeper.h>

#include "base/text.h"

namespace agent::zk {

// The ZOO_ constants are variables of the client library, not compile-time constants, so they
// cannot be switch labels and are compared in turn. State 0, which a new ZkConn starts with,
// counts as connecting. An authentication failure has a name in StateName but no class here, so it
// gives Unknown.
StateClass Classify(int state) {
  if (state == 0 || state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE)
    return StateClass::Connecting;
  if (state == ZOO_CONNECTED_STATE || state == ZOO_READONLY_STATE) return StateClass::Connected;
  if (state == ZOO_NOTCONNECTED_STATE) return StateClass::Disconnected;
  if (state == ZOO_EXPIRED_SESSION_STATE) return StateClass::Expired;
  if (state == kClosedState) return StateClass::Closed;
  return StateClass::Unknown;
}

std::string StateName(int state) {
  if (state == 0 || state == ZOO_CONNECTING_STATE) return "StateConnecting";
  if (state == ZOO_ASSOCIATING_STATE) return "StateAssociating";
  if (state == ZOO_CONNECTED_STATE) return "StateHasSession";
  if (state == ZOO_READONLY_STATE) return "StateConnectedReadOnly";
  if (state == ZOO_NOTCONNECTED_STATE) return "StateDisconnected";
  if (state == ZOO_EXPIRED_SESSION_STATE) return "StateExpired";
  if (state == ZOO_AUTH_FAILED_STATE) return "StateAuthFailed";
  if (state == kClosedState) return "StateClosed";
  return "unknown state";
}

std::string EventTypeName(int type) {
  if (type == ZOO_CREATED_EVENT) return "EventNodeCreated";
  if (type == ZOO_DELETED_EVENT) return "EventNodeDeleted";
  if (type == ZOO_CHANGED_EVENT) return "EventNodeDataChanged";
  if (type == ZOO_CHILD_EVENT) return "EventNodeChildrenChanged";
  if (type == ZOO_SESSION_EVENT) return "EventSession";
  if (type == ZOO_NOTWATCHING_EVENT) return "EventNotWatching";
  return "Unknown";
}

std::string ErrorText(int rc) { return std::string("zk: ") + zerror(rc); }

std::string EventText(const Event& e) {
  return "{Type:" + EventTypeName(e.type) + " State:" + StateName(e.state) + " Path:" + e.path +
         "}";
}

Event NotWatchingEvent() { return Event{ZOO_NOTWATCHING_EVENT, kClosedState, ""}; }

std::vector<std::string> SplitServers(const std::string& conn_str) {
  return SplitTrimmed(conn_str, ',', " \t");
}

std::string ClientHosts(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ',';
    out += s;
    bool has_port;
    if (!s.empty() && s[0] == '[') {
      // Colons inside the brackets do not count: "[::1]" gets the default port, "[::1]:2182" keeps
      // its own.
      has_port = s.find("]:") != std::string::npos;  // [v6]:port
    } else {
      has_port = s.find(':') != std::string::npos;
    }
    if (!has_port) out += ":2181";
  }
  return out;
}

}  // namespace agent::zk
