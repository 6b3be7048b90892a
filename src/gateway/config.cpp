/*
 * Splits and joins HOST:PORT texts and turns the JSON configuration into a checked GatewayConfig.
 * LoadConfig reads the file and puts its path in front of errors; ParseConfig decodes and then
 * checks field by field, stopping at the first fault.
 */
#include "gateway/config.h"

#include "base/file.h"
#include "base/json.h"

namespace gateway {

agent::Result<HostPort> ParseHostPort(const std::string& text) {
  HostPort hp;
  std::string port;
  // For "[::1]:8433" the bracket closes at index 4: the host is the 3 characters from index 1,
  // "::1", and the port starts at index 6.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return agent::Error{"\"" + text + "\" is not HOST:PORT"};
    hp.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // ":8433" gives an empty host, which IsWildcardHost takes as every address.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return agent::Error{"\"" + text + "\" is not HOST:PORT"};
    hp.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keeps stoi from overflowing or throwing; 99999 gets this far and fails the
  // range check below. Port 0 passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return agent::Error{"\"" + text + "\" has no valid port"};
  hp.port = std::stoi(port);
  if (hp.port > 65535) return agent::Error{"\"" + text + "\" has no valid port"};
  return hp;
}

bool IsWildcardHost(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// Expects the host without brackets, as ParseHostPort returns it: "::1" and 80 give "[::1]:80".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

agent::Result<GatewayConfig> ParseConfig(const std::string& text) {
  GatewayConfig c;
  if (agent::Status st = agent::json::Decode(text, c); !st.ok()) return agent::Error{st.error()};
  if (c.listen.empty()) return agent::Error{"\"listen\" is required"};
  auto listen = ParseHostPort(c.listen);
  if (!listen.ok()) return agent::Error{"listen: " + listen.error()};
  // Without "advertise" the listen address is what others are told, and a wildcard is no address
  // they could connect to.
  if (c.advertise.empty()) {
    if (IsWildcardHost(listen->host))
      return agent::Error{"\"advertise\" is required when \"listen\" is a wildcard address"};
  } else {
    auto adv = ParseHostPort(c.advertise);
    if (!adv.ok()) return agent::Error{"advertise: " + adv.error()};
    if (IsWildcardHost(adv->host)) return agent::Error{"\"advertise\" must name a host"};
  }
  if (!c.http_listen.empty()) {
    auto h = ParseHostPort(c.http_listen);
    if (!h.ok()) return agent::Error{"http_listen: " + h.error()};
  }
  const std::string& url = c.remote_write.url;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return agent::Error{"\"remote_write.url\" must be an http:// or https:// address"};
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(c.remote_write.timeout_s > 0 && c.remote_write.timeout_s <= 60))
    return agent::Error{"\"remote_write.timeout_s\" must be above 0 and at most 60"};
  if (c.remote_write.max_batch_samples < 1 || c.remote_write.max_inflight < 1 ||
      c.remote_write.max_inflight > 64 || c.remote_write.max_pending_samples < 1)
    return agent::Error{"\"remote_write\" limits must be positive (max_inflight at most 64)"};
  if (c.grpc_memory_mb < 16) return agent::Error{"\"grpc_memory_mb\" must be at least 16"};
  // A line break would split one header into two, and a colon would end the name early.
  for (const auto& [name, value] : c.remote_write.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return agent::Error{"\"remote_write.headers\" holds an invalid header \"" + name + "\""};
  }
  return c;
}

agent::Result<GatewayConfig> LoadConfig(const std::string& path) {
  auto text = agent::ReadFile(path);
  if (!text.ok()) return agent::Error{"read config file " + path + ": " + text.error()};
  auto c = ParseConfig(*text);
  if (!c.ok()) return agent::Error{"config file " + path + ": " + c.error()};
  return c;
}

}  // namespace gateway
