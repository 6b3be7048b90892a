#include "sys/kept_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace agent::sys {

int KeptFile::ReadOnce(std::string& out) {
  out.clear();
  size_t got = 0;
  for (;;) {
    if (out.size() - got < 4096) out.resize(got + (got < 4096 ? 8192 : got));
    ssize_t n = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

std::string KeptFile::ReadInto(std::string& out, int* errno_out) {
  int err = 0;
  // A file removed or replaced under its name (its link count fell to 0) is opened again; the
  // kernel's own files never are.
  struct stat st {};
  if (fd_.valid() && (::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0)) fd_ = UniqueFd();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fd_.valid()) {
      fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd_.valid()) {
        err = errno;
        if (errno_out) *errno_out = err;
        return "open " + path_ + ": " + ErrnoText(err);
      }
    }
    err = ReadOnce(out);
    if (err == 0) {
      if (errno_out) *errno_out = 0;
      return "";
    }
    fd_ = UniqueFd();  // read again through a fresh descriptor
  }
  if (errno_out) *errno_out = err;
  return "read " + path_ + ": " + ErrnoText(err);
}

}  // namespace agent::sys
