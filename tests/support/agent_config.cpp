/*
 * Writes the agent's JSON configuration from an ordered list of default sections, putting the
 * caller's text in place of a default wherever the section name matches.
 */
#include "support/agent_config.h"

#include <utility>
#include <vector>

namespace agent::testing {

std::string AgentTestConfig(const std::string& dir, const std::string& zk, const std::string& ns,
                            const std::map<std::string, std::string>& sections) {
  // Each value is finished JSON text. `dir`, `zk` and `ns` are pasted in without escaping, so they
  // must not contain quotes or backslashes.
  std::vector<std::pair<std::string, std::string>> cfg = {
      {"ip", R"("127.0.0.2")"},
      {"zk", "\"" + zk + "\""},
      {"plugin", R"({"dir": ")" + dir + R"(/plugins"})"},
      {"heartbeat", R"({"ns": ")" + ns +
                        R"(/heartbeat", "interval": 60, "timeout": 5, "alive_interval": 60})"},
      {"transfer", R"({"ns": ")" + ns + R"(/transfer", "enabled": true, "interval": 1, "timeout": 5})"},
      {"interval", R"({"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60})"},
      {"log", R"({"logdir": ")" + dir +
                  R"(/log", "logprefix": "plinth_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "DEBUG", "logretention": 86400})"},
      {"limit", R"({"cpu_disable": true, "memory_disable": true})"},
      {"collector", R"({"ifaceprefix": ["lo"]})"},
      {"http", R"({"enabled": false})"},
      {"package", R"({"size": 20, "frequency": 1, "queuelen": 10000})"},
      {"resend", R"({"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": ")" + dir +
                     R"(/data", "datadirgray": ")" + dir + R"(/datagray"})"},
  };
  std::string out = "{\n";
  for (size_t i = 0; i < cfg.size(); ++i) {
    // The lookup goes by the names listed above, so a key in `sections` that is not among them is
    // not written. A match replaces the whole section; its fields are not merged.
    auto it = sections.find(cfg[i].first);
    out += "  \"" + cfg[i].first + "\": " + (it != sections.end() ? it->second : cfg[i].second);
    // JSON allows no comma after the last member.
    out += i + 1 < cfg.size() ? ",\n" : "\n";
  }
  return out + "}";
}

}  // namespace agent::testing
