/*
 * Reads the load averages: LoadAvg fetches the text and ParseLoadAvg converts its leading fields,
 * stopping at the first bad one.
 */
#include "sys/loadavg.h"

#include "base/file.h"
#include "sys/text.h"

namespace agent::sys {

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  auto f = Fields(Trim(text));
  if (f.size() < 3)
    return Error{"loadavg: want at least 3 fields, got " + std::to_string(f.size())};
  Loadavg l;
  // Listed in the order of the text's fields; error messages count from 1, so a bad f[0] is field
  // 1.
  double* out[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (int i = 0; i < 3; ++i) {
    auto v = ParseDouble(f[i]);
    if (!v) return Error{"loadavg field " + std::to_string(i + 1) + ": " + NumError(f[i], false)};
    *out[i] = *v;
  }
  return l;
}

Result<Loadavg> LoadAvg(const std::string& proc_root) {
  std::string text;
  std::string err = ReadFileInto(proc_root + "/loadavg", text);
  if (!err.empty()) return Error{std::move(err)};
  return ParseLoadAvg(text);
}

}  // namespace agent::sys
