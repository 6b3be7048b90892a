// The top table: the busiest processes by CPU, as top's first frame shows them, and the text
// forms of their names in tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::collectors {

// What stands for the top table's reader in log lines where a command used to be quoted.
inline constexpr std::string_view kTopReader = "/proc sampler (top)";

// One process of the top list.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // open descriptors
  bool operator==(const TopUsage&) const = default;
};

// A name top cut short (ending in "+") replaced by the one in <proc_root>/<pid>/status; any other
// name, or one whose status cannot be read, unchanged.
std::string PostProcessName(uint32_t pid, std::string process,
                            const std::string& proc_root = "/proc");
// A tag value with "," and "=" replaced by "_", so it cannot add or split tag pairs.
std::string TagSafe(std::string_view v);

}  // namespace agent::collectors
