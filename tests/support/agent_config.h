// The configuration file of an agent started by an end-to-end test.
#pragma once

#include <map>
#include <string>

namespace agent::testing {

// A configuration for the agent binary under test: host address 127.0.0.2, ZooKeeper `zk`, the
// heartbeat and transfer name-service nodes below `ns` ("/e2e" gives "/e2e/heartbeat"), plugins,
// logs (DEBUG) and spool below `dir`, self-limits and the HTTP interface off, collection every
// 60 s and the transfer interval 1 s. `sections` replaces whole top-level sections by key with
// JSON text of its own (e.g. {"transfer", R"({"ns": "/x/transfer", "enabled": false})"}).
std::string AgentTestConfig(const std::string& dir, const std::string& zk, const std::string& ns,
                            const std::map<std::string, std::string>& sections = {});

}  // namespace agent::testing
