/*
 * Reads a kernel file whole into a string; ReadProcFile wraps ReadProcFileInto, turning its
 * non-empty error text into an Error.
 */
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
  char buf[16384];
  // Loops to end of file because procfs usually reports size 0 and one read may return only part.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return "read " + path + ": " + ErrnoText(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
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
