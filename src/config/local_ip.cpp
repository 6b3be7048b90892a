#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "log/log.h"

namespace agent {

namespace {

// The four bytes of an IPv4 address given as dotted text or as ::ffff:a.b.c.d in any IPv6
// spelling; nullopt for every other text.
std::optional<std::array<uint8_t, 4>> IPv4Bytes(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    return v4;
  }
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.data(), kMapped.data(), kMapped.size()) != 0) return std::nullopt;
  std::memcpy(v4.data(), v6.data() + 12, 4);
  return v4;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Fields of `s` split at every single blank (two blanks in a row give an empty field).
std::vector<std::string_view> SplitBlank(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(' ', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

bool isPriviteIP(std::string_view addr) {
  auto v4 = IPv4Bytes(addr);
  if (!v4) return false;  // no address, or an IPv6 address without an IPv4 form
  const auto& b = *v4;
  if (b[0] == 127) return false;                            // loopback
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
  if (b[0] == 169 && b[1] == 254) return false;             // link-local unicast
  if (b[0] == 10) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return false;
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return isPriviteIP(addr);
}

Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error{"open " + path + ": " + ErrnoText(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{"read " + path + ": " + ErrnoText(errno)};
  if (S_ISDIR(st.st_mode)) return Error{"read " + path + ": " + ErrnoText(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Error{"read " + path + ": not a regular file"};
  const std::string too_large =
      "read " + path + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return Error{too_large};
  // Read at most one byte past the limit, so a file that grew after fstat is still caught.
  std::string out(max_bytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + ErrnoText(errno)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return Error{too_large};
  out.resize(got);
  return out;
}

std::optional<std::string> getSSHAddr(const std::string& path) {
  auto content = ReadSmallRegularFile(path, kSshdConfigMaxBytes);
  if (!content.ok()) {
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, content.error());
    return std::nullopt;
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF line end
    line = TrimSpaces(line);
    if (line.size() <= 12 || !line.starts_with("ListenAddress")) continue;
    auto fields = SplitBlank(line);
    if (fields.size() == 2 && checkAddr(fields[1])) return std::string(fields[1]);
  }
  return std::nullopt;
}

}  // namespace agent
