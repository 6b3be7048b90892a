// The open-file figures of the host: used and maximum file handles (file-nr, file-max) and the
// hard nofile limit of limits.conf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::collectors {

// The files behind the open-file figures.
struct OpenFilePaths {
  std::string file_nr = "/proc/sys/fs/file-nr";
  std::string file_max = "/proc/sys/fs/file-max";
  std::string limits_conf = "/etc/security/limits.conf";
};

// The error of GetSysOpenFileStat mode 1 when no active "* hard nofile <n>" line exists.
extern const std::string_view kLimitUnable;
bool IsLimitUnable(const Error& e);
// The white-space fields of one line of the file at `path`. mode 0: the first line ("bad mode"
// for a file without one). mode 1: the first line of exactly four fields "*", "hard", "nofile",
// <n>; none gives kLimitUnable. Other modes: "bad mode". A read error is returned.
Result<std::vector<std::string>> GetSysOpenFileStat(const std::string& path, int mode);

}  // namespace agent::collectors
