// The readers of command output in src/collectors: the reduced `ss -tan` state summary, the
// `ss -tlnua` port listing and top's process table; the first input byte picks one.
#include <string>

#include "collectors/socket_port_top_openfile.h"
#include "fuzz_check.h"

namespace collectors = agent::collectors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view out = fuzz::Text(data + 1, size - 1);
  switch (pick % 4) {
    case 0: {
      collectors::SocketSummary s = collectors::ParseSocketSummary(out);
      FUZZ_CHECK(s.size() == 3 && s.count("ESTAB") && s.count("TIME-WAIT") &&
                 s.count("CLOSE-WAIT"));
      break;
    }
    case 1: {
      auto used = collectors::ParsePortListing(out);
      if (used.ok()) FUZZ_CHECK(used->size() == 65536);
      break;
    }
    case 2: {
      const size_t max = pick / 4 % 8;
      std::vector<collectors::TopRow> rows = collectors::ParseTopRows(out, max);
      FUZZ_CHECK(rows.size() <= max);
      for (const collectors::TopRow& r : rows) {
        FUZZ_CHECK(!r.pid.empty() && !r.command.empty());
        const std::string safe = collectors::TagSafe(r.command);
        FUZZ_CHECK(safe.size() == r.command.size());
      }
      break;
    }
    case 3: {
      const std::string safe = collectors::TagSafe(out);
      FUZZ_CHECK(safe.size() == out.size());
      FUZZ_CHECK(safe.find_first_of(",=") == std::string::npos);
      break;
    }
  }
  return 0;
}
