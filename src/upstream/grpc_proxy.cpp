/*
 * Turns textual settings into things a channel can dial: a host and port, a list of socket
 * addresses, or an HTTP proxy with its credentials. For a proxy, the environment setting is found
 * first, then the exemption list is checked, and only then is the value stripped of scheme, path
 * and user part and split like a target. Numeric hosts and getaddrinfo results end in the same
 * address form, with text from one formatter. Nothing is cached, so each proxy lookup reads the
 * environment afresh.
 */
#include "upstream/grpc_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "upstream/grpc_channel.h"

namespace agent::rpc {

namespace {

// Any family other than AF_INET is read as IPv6, so callers pass only those two. IPv6 gets
// brackets, which keeps the port separable.
std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "ab" becomes "YWI=".
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A variable set to nothing counts as unset, so the lookup falls through to the next name.
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Whether `cidr` ("10.0.0.0/8", "fd00::/8") holds the numeric address `host`.
bool InCidr(std::string_view cidr, const std::string& host) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int len;
  // Both sides must parse in the same family; a host name, or an IPv4 host against an IPv6 block,
  // does not match.
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, host.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 &&
             inet_pton(AF_INET6, host.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Whether an entry of the comma-separated `list` exempts `host` from the proxy: "*", the host
// itself, a domain it lies in ("example.com" or ".example.com" for "a.example.com"), or an
// address block holding it.
bool Exempt(std::string_view list, const std::string& host) {
  const std::string h = AsciiLower(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma), " \t");
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (InCidr(entry, h)) return true;
      continue;
    }
    std::string e = AsciiLower(entry);
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    // Without its dot, ".example.com" also exempts "example.com" itself. A lone "." becomes empty
    // and is skipped.
    if (e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e) return true;
    // The character before the suffix must be a dot: "example.com" covers "a.example.com" but not
    // "badexample.com".
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view s, const char* what) {
  auto bad = [&](const std::string& why) {
    return Error{std::string("invalid ") + what + " \"" + std::string(s) + "\": " + why};
  };
  if (s.empty()) return Error{std::string("empty ") + what};
  HostPort hp;
  std::string_view port;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = std::string(s.substr(1, close - 1));
    if (close + 1 >= s.size() || s[close + 1] != ':') return bad("missing port");
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    // With several bare colons, as in "::1:80", the port could not be told from the address.
    if (s.find(':') != colon) return bad("an IPv6 address needs brackets");
    hp.host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  if (hp.host.empty()) return bad("empty host");
  // At most five digits keeps n at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return bad("bad port");
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("bad port");
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n == 0 || n > 65535) return bad("bad port");
  hp.port = static_cast<uint16_t>(n);
  return hp;
}

std::optional<Addr> NumericAddr(const std::string& host, uint16_t port) {
  Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  a.text = AddrText(reinterpret_cast<sockaddr*>(&a.ss));
  return a;
}

Resolved Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Error{"resolve " + host + ": " + why};
  }
  std::vector<Addr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) ||
        p->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    Addr a;
    std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    a.text = AddrText(p->ai_addr);
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  // An empty list becomes an error, so a successful result holds at least one address to dial.
  if (out.empty()) return Error{"resolve " + host + ": no usable address"};
  return out;
}

// The proxy for `target_host` from the environment, if any.
std::optional<Proxy> ProxyFromEnv(const std::string& target_host) {
  const char* value = NonEmptyEnv("grpc_proxy");
  if (!value) value = NonEmptyEnv("https_proxy");
  if (!value) value = NonEmptyEnv("http_proxy");
  if (!value) return std::nullopt;
  // A non-empty no_grpc_proxy replaces no_proxy; the two lists are not merged.
  const char* no_proxy = NonEmptyEnv("no_grpc_proxy");
  if (!no_proxy) no_proxy = NonEmptyEnv("no_proxy");
  if (no_proxy && Exempt(no_proxy, target_host)) return std::nullopt;

  std::string_view v = Trim(value, " \t");
  size_t scheme = v.find("://");
  if (scheme != std::string_view::npos) {
    // Another scheme means no proxy at all; the remaining variables are not tried.
    if (AsciiLower(v.substr(0, scheme)) != "http") return std::nullopt;  // only plain HTTP proxies
    v.remove_prefix(scheme + 3);
  }
  // The path is cut before the user part is sought, so a slash in a password has to be
  // percent-encoded.
  v = v.substr(0, v.find('/'));
  Proxy p;
  size_t at = v.rfind('@');
  if (at != std::string_view::npos) {
    // The header carries the plain credentials, so "user:p%40ss" is decoded to "user:p@ss" before
    // encoding.
    p.authorization = "Basic " + Base64(PercentDecode(v.substr(0, at)));
    v.remove_prefix(at + 1);
  }
  std::string hostport(v);
  // A bracketed IPv6 host contains colons of its own, so only "]:" shows a port there: "[::1]"
  // becomes "[::1]:80".
  const bool has_port = !hostport.empty() && hostport.front() == '['
                            ? hostport.find("]:") != std::string::npos
                            : hostport.find(':') != std::string::npos;
  if (!has_port) hostport += ":80";
  auto hp = SplitHostPort(hostport, "proxy");
  if (!hp.ok()) return std::nullopt;
  p.at = std::move(*hp);
  // Taken after the user part was removed, so error messages that quote it show no credentials.
  p.text = hostport;
  return p;
}

// An empty result stands for a direct connection and for a malformed target alike.
std::string ProxyFor(std::string_view target) {
  auto hp = SplitHostPort(target, "target");
  if (!hp.ok()) return "";
  auto p = ProxyFromEnv(hp->host);
  return p ? p->text : "";
}

}  // namespace agent::rpc
