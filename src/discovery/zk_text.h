// Names and texts of the ZooKeeper client's states and events, and the server-list helpers of the
// name service. Pure functions, no client involved.
#pragma once

#include <string>
#include <vector>

#include "base/text.h"

namespace agent::zk {

// What a client state value means to the name service.
enum class StateClass { Connecting, Connected, Disconnected, Expired, Closed, Unknown };

// The state a connection reports once it has been closed (the client has no value for it).
inline constexpr int kClosedState = -1000;

StateClass Classify(int state);
// The client's name for a state ("StateConnecting", "StateHasSession", ...); "unknown state" for
// values without a name.
std::string StateName(int state);
// Same for event types ("EventNodeChildrenChanged", "EventSession", ...).
std::string EventTypeName(int type);
// The text of a client result code, "zk: connection loss" for ZCONNECTIONLOSS.
std::string ErrorText(int rc);

// One event delivered by the ZooKeeper client (a session-state change or a watch firing).
struct Event {
  int type = 0;
  int state = 0;
  std::string path;
};
// "{Type:EventNodeChildrenChanged State:StateHasSession Path:/a/b}".
std::string EventText(const Event& e);
// The event a watch delivers when its session is closed before anything happened.
Event NotWatchingEvent();

// Splits a connection string on ",", trims blanks and drops empty entries: the server list as
// configured (used in log texts).
std::vector<std::string> SplitServers(const std::string& conn_str);
// The host string handed to the client: entries without a port get ":2181".
std::string ClientHosts(const std::vector<std::string>& servers);

}  // namespace agent::zk
