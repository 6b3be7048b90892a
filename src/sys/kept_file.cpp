#include "sys/kept_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace agent::sys {

ssize_t KeptFile::ReadOnce() {
  if (buf_.size() < 8192) buf_.resize(8192);
  size_t got = 0;
  for (;;) {
    const size_t want = buf_.size() - got;
    ssize_t n = ::pread(fd_.get(), buf_.data() + got, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
    buf_.resize(buf_.size() * 2);
  }
  return static_cast<ssize_t>(got);
}

std::string KeptFile::Read(std::string_view* text, int* errno_out) {
  int err = 0;
  *text = {};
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
    const ssize_t got = ReadOnce();
    if (got >= 0) {
      if (errno_out) *errno_out = 0;
      *text = std::string_view(buf_.data(), static_cast<size_t>(got));
      return "";
    }
    err = static_cast<int>(-got);
    fd_ = UniqueFd();  // read again through a fresh descriptor
  }
  if (errno_out) *errno_out = err;
  return "read " + path_ + ": " + ErrnoText(err);
}

}  // namespace agent::sys
