/*
 * Reports how many file handles are in use against the limit that applies. OpenFileNum reads the
 * used count and the system-wide maximum through GetSysOpenFileStat in mode 0, looks for a hard
 * limit in limits_conf in mode 1, and measures against the smaller one. A figure that cannot be
 * read or parsed ends the call without a list; a missing limits file, or one without a matching
 * line, does not.
 */
#include "collectors/open_files.h"

#include <algorithm>
#include <optional>

#include "base/file.h"
#include "collectors/sockets.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::collectors {

namespace {

std::string NumText(std::string_view s) { return sys::NumError(s, sys::DigitsOnly(s)); }

}  // namespace

const std::string_view kLimitUnable = "/etc/security/limits.conf is commented, limit unable";

// Tells a file without a matching line from one that could not be read, by comparing the message
// text.
bool IsLimitUnable(const Error& e) { return e.message == kLimitUnable; }

Result<std::vector<std::string>> GetSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return Error{"bad mode"};
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Error{text.error()};
  std::optional<std::vector<std::string>> found;
  bool first = true;
  sys::ForEachLine(*text, [&](std::string_view line) {
    // Returning does not stop the iteration, so later lines are passed over once a match is held:
    // the first one wins.
    if (found) return;
    auto f = sys::Fields(line);
    if (mode == 0) {
      // A blank first line is stored as an empty list, which is why OpenFileNum checks for empty
      // before taking field 0.
      if (first) found.emplace(f.begin(), f.end());
      first = false;
      return;
    }
    // The line "* hard nofile 65535" matches; one that starts with "#*" or names a single user
    // does not.
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile")
      found.emplace(f.begin(), f.end());
  });
  if (found) return std::move(*found);
  if (mode == 0) return Error{"bad mode"};
  return Error{std::string(kLimitUnable)};
}

CollectorResult SocketPortTopCollector::OpenFileNum() {
  auto nr = GetSysOpenFileStat(opts_.files.file_nr, 0);
  if (!nr.ok()) {
    ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", opts_.files.file_nr, nr.error());
    return std::nullopt;
  }
  std::optional<double> used = nr->empty() ? std::nullopt : sys::ParseDouble((*nr)[0]);
  if (!used) {
    ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s",
           NumText(nr->empty() ? "" : (*nr)[0]));
    return std::nullopt;
  }
  auto fmax = GetSysOpenFileStat(opts_.files.file_max, 0);
  if (!fmax.ok()) {
    ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", opts_.files.file_max, fmax.error());
    return std::nullopt;
  }
  std::optional<double> global = fmax->empty() ? std::nullopt : sys::ParseDouble((*fmax)[0]);
  if (!global) {
    ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s",
           NumText(fmax->empty() ? "" : (*fmax)[0]));
    return std::nullopt;
  }
  // Stands unless limits_conf supplies a value; the minimum below is then the global limit.
  double local = *global;
  if (Exists(opts_.files.limits_conf)) {
    auto limit = GetSysOpenFileStat(opts_.files.limits_conf, 1);
    if (!limit.ok() && !IsLimitUnable(Error{limit.error()})) {
      ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", opts_.files.limits_conf,
             limit.error());
      return std::nullopt;
    }
    if (limit.ok()) {
      // Field 3 exists because mode 1 accepts just lines of four fields.
      std::optional<double> v = sys::ParseDouble((*limit)[3]);
      if (!v) {
        ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
               NumText((*limit)[3]));
        return std::nullopt;
      }
      local = *v;
    }
  }
  // A global 100000 with a local 65536 gives 65536; 16384 used then goes out as 0.25, a fraction
  // of 1.
  const double max = std::min(*global, local);
  const std::string g(kGauge);
  MetricValues out;
  out.push_back(NewTaggedValue("sys.host.open.file.used", g, "", *used));
  // A limit of 0 has no meaningful share: the percentage is left out rather than sent as inf.
  if (max > 0) out.push_back(NewTaggedValue("sys.host.open.file.used.percent", g, "", *used / max));
  out.push_back(NewTaggedValue("sys.host.open.file.max", g, "", max));
  return out;
}

}  // namespace agent::collectors
