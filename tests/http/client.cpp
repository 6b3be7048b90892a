#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace agent::testing {

namespace {

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    pos = e + 2;
  }
  return r;
}

}  // namespace

Reply Fetch(const std::string& ip, int port, const std::string& method, const std::string& target,
            const std::string& body, const std::string& extra_headers, bool chunked) {
  int fd = Connect(ip, port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + ip +
                    "\r\nConnection: close\r\n" + extra_headers;
  if (chunked)
    req += "Transfer-Encoding: chunked\r\n\r\n";
  else if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  else
    req += "\r\n";
  bool ok = SendAll(fd, req);
  if (ok && chunked) {
    for (size_t off = 0; ok && off < body.size(); off += 4096) {
      std::string part = body.substr(off, 4096);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", part.size());
      ok = SendAll(fd, len + part + "\r\n");
    }
    if (ok) ok = SendAll(fd, "0\r\n\r\n");
  } else if (ok) {
    ok = SendAll(fd, body);
  }
  std::string raw = ReadToEnd(fd);
  close(fd);
  return Parse(raw);
}

int Connect(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadToEnd(int fd) {
  std::string raw;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

RawReply Exchange(const std::string& ip, int port, const std::string& request) {
  RawReply out;
  int fd = Connect(ip, port);
  if (fd < 0) return out;
  SendAll(fd, request);
  out.raw = ReadToEnd(fd);
  close(fd);
  out.reply = Parse(out.raw);
  // A second answer on the same connection means the server read beyond the first request.
  out.answers = 0;
  for (size_t pos = out.raw.find("HTTP/1."); pos != std::string::npos;
       pos = out.raw.find("HTTP/1.", pos + 1))
    ++out.answers;
  return out;
}

}  // namespace agent::testing
