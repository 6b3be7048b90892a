// The socket readers of src/collectors and src/sys: the `ss -tan` and `ss -tlnua` listings read
// where the kernel has no sock_diag, the sock_diag reply parser, and the tag cleaner; the first
// input byte picks one.
#include <string>

#include "collectors/sockets.h"
#include "fuzz_check.h"
#include "sys/sock_diag.h"

namespace collectors = agent::collectors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view out = fuzz::Text(data + 1, size - 1);
  switch (pick % 4) {
    case 0: {
      auto s = collectors::ParseSocketListing(out);
      if (s.ok()) FUZZ_CHECK(s->count("ESTAB") && s->count("TIME-WAIT") && s->count("CLOSE-WAIT"));
      break;
    }
    case 1: {
      auto used = collectors::ParsePortListing(out);
      if (used.ok()) FUZZ_CHECK(used->size() == 65536);
      break;
    }
    case 2: {
      std::vector<agent::sys::InetSocket> sockets;
      int err = 0;
      auto done = agent::sys::ParseInetDiagReply(out, pick / 4, 2, 6, sockets, err);
      // Each socket message takes at least a header and a socket record.
      FUZZ_CHECK(sockets.size() * 88 <= out.size());
      if (!done.ok()) FUZZ_CHECK(err >= 0);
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
