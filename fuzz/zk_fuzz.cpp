// ZooKeeper address texts: the server list of a connection string (discovery/zk_text.h) and one
// "zk" item as host and port (ParseZkItem, config/local_ip.h). A parsed item written back in its
// canonical form parses to the same host and port; the server list survives the client's form.
#include <cstring>
#include <string>

#include "discovery/local_ip.h"
#include "discovery/zk_text.h"
#include "fuzz_check.h"

namespace zk = agent::zk;

static void Item(std::string_view item) {
  auto hp = agent::ParseZkItem(item);
  if (!hp.ok()) return;
  const auto& [host, port] = *hp;
  FUZZ_CHECK(!host.empty() && port != 0);
  FUZZ_CHECK(item.find(host) != std::string_view::npos);
  // Written back as "host:port", or "[host]:port" for a host with colons (an IPv6 address); a
  // host with brackets of its own has no such form.
  if (host.find_first_of("[]") != std::string::npos) return;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string again =
      v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
  auto back = agent::ParseZkItem(again);
  FUZZ_CHECK(back.ok() && back->first == host && back->second == port);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  std::vector<std::string> servers = zk::SplitServers(text);
  for (const std::string& s : servers) {
    FUZZ_CHECK(!s.empty() && s.find(',') == std::string::npos);
    FUZZ_CHECK(s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
    Item(s);
  }
  const std::string hosts = zk::ClientHosts(servers);
  FUZZ_CHECK(zk::SplitServers(hosts).size() == servers.size());
  Item(text);

  if (size >= 8) {
    int a, b;
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    (void)zk::Classify(a);
    FUZZ_CHECK(!zk::StateName(a).empty() && !zk::EventTypeName(b).empty());
    (void)zk::ErrorText(a);
    (void)zk::EventText(zk::Event{a, b, text});
  }
  return 0;
}
