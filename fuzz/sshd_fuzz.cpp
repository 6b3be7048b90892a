// The ListenAddress search in sshd_config text (config/local_ip.h) and the address checks it
// uses: the address found is one of the text's own words and passes the check.
#include <string>

#include "discovery/local_ip.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::optional<std::string> addr = agent::SSHAddrFromText(text);
  if (addr) {
    FUZZ_CHECK(!addr->empty());
    FUZZ_CHECK(agent::CheckAddr(*addr));
    FUZZ_CHECK(agent::IsPrivateIp(*addr));
    FUZZ_CHECK(text.find("ListenAddress") != std::string_view::npos);
    FUZZ_CHECK(text.find(*addr) != std::string_view::npos);
  }
  if (size <= 64) {
    const bool priv = agent::IsPrivateIp(text);
    if (agent::CheckAddr(text)) FUZZ_CHECK(priv);
  }
  return 0;
}
