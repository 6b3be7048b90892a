#include "sys/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace agent::sys {

std::string ReadProcFileInto(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + ErrnoText(errno);
  size_t chunk = 4096;
  for (;;) {
    size_t old = out.size();
    if (out.capacity() - old < chunk) out.reserve(old + (old < chunk ? chunk : old));
    out.resize(out.capacity());
    ssize_t n = ::read(fd, out.data() + old, out.size() - old);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      int e = errno;
      out.resize(old);
      ::close(fd);
      return "read " + path + ": " + ErrnoText(e);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return "";
}

Result<std::string> ReadProcFile(const std::string& path) {
  std::string out;
  std::string err = ReadProcFileInto(path, out);
  if (!err.empty()) return Error{std::move(err)};
  return out;
}

}  // namespace agent::sys
