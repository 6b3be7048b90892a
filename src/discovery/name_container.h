// The name-service cache: which servers are registered under each short name ("transferns",
// "heartbeatns", "transfergray"), as last fetched from ZooKeeper. Lookups are in-memory reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/result.h"
#include "name_node_lite.pb.h"

namespace agent {

// The record stored as the data of every server's node (ip and port are required fields).
using NameNodeContent = naminglite::NameNodeContent;

// One server as a lookup returns it.
struct ServerInstance {
  std::string ip;
  int64_t port = 0;
};

// Loop thread only: the name service fills it and the upstream clients and HTTP handlers read it,
// all on the event loop. The record table only grows; each short name's list is replaced whole by
// SetNameBatch.
class NameContainer {
 public:
  NameContainer() = default;
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;
  // Checks every later call against `loop`'s thread (debug builds).
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }

  // One server of the short name, drawn uniformly at random on every call. Errors:
  // "shortname to zk node empty" (never fetched), "shortname length to zk node empty" (no server),
  // "no full name", "no name node".
  Result<ServerInstance> GetName(const std::string& short_name) const;
  // GetName, with the failure logged at error level (the error text alone); nullopt on failure.
  std::optional<ServerInstance> GetInstance(const std::string& short_name) const;
  // GetInstance as an address text "ip:port"; nullopt also when the ip is empty or the port 0.
  std::optional<std::string> InstanceAddr(const std::string& short_name) const;
  // Copies of all records of the short name, in list order (a path without a record gives an
  // empty record). The same two errors as GetName for an unknown or empty short name.
  Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) const;

  // Replaces the short name's list by `paths` and stores the records under their paths. When
  // either list is empty the short name is left with no servers.
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& records);
  // Stores one record and appends its path to the short name's list (no duplicate check).
  void SetName(const std::string& short_name, const std::string& full_name,
               const NameNodeContent& record);
  // Empties the short name's list.
  void ClearNameValues(const std::string& short_name);

  // The two tables as one JSON text, for the debug log.
  std::string Dump() const;

  // Decodes a node's data. The error names what is wrong: "proto: required field port not set",
  // or "proto: cannot parse invalid wire-format data".
  static Result<NameNodeContent> Decode(const std::string& data);

 private:
  LoopBound bound_;
  std::unordered_map<std::string, NameNodeContent> MapNNC;                  // full path -> record
  std::unordered_map<std::string, std::vector<std::string>> MapNameValues;  // short name -> paths
};

}  // namespace agent
