/*
 * Picks memory counters out of a meminfo text with a table that pairs each key with the field it
 * fills, then derives swap use.
 */
#include "sys/meminfo.h"

#include <vector>

#include "base/file.h"
#include "sys/text.h"

namespace agent::sys {

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  struct Want {
    std::string_view key;
    uint64_t* field;
  };
  const Want want[] = {{"Buffers:", &m.Buffers},           {"Cached:", &m.Cached},
                       {"MemTotal:", &m.MemTotal},         {"MemFree:", &m.MemFree},
                       {"MemAvailable:", &m.MemAvailable}, {"SwapTotal:", &m.SwapTotal},
                       {"SwapFree:", &m.SwapFree}};
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    FieldsInto(line, f);
    // Key, number and unit make three fields, so a line without a unit is passed over.
    if (f.size() != 3) return;
    for (const auto& w : want) {
      if (f[0] != w.key) continue;
      if (auto v = ParseUint64(f[1])) *w.field = *v;
      return;
    }
  });
  // Has to follow the walk, which fills both operands: 2000 total and 500 free give 1500.
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  return m;
}

Result<Mem> MemInfo(const std::string& proc_root) {
  std::string text;
  std::string err = ReadFileInto(proc_root + "/meminfo", text);
  if (!err.empty()) return Error{std::move(err)};
  return ParseMemInfo(text);
}

}  // namespace agent::sys
