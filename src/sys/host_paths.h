// Where the host's kernel files are: the real paths by default, fixture trees in tests.
#pragma once

#include <string>

namespace agent::sys {

struct HostPaths {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // The mount table; empty means <proc_root>/mounts.
  std::string mounts_file;

  std::string Proc(const char* rel) const { return proc_root + "/" + rel; }
  std::string Mounts() const { return mounts_file.empty() ? proc_root + "/mounts" : mounts_file; }
};

}  // namespace agent::sys
