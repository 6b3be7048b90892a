/*
 * Wraps POSIX file calls so that failures come back as values, mostly in the form "<op> <path>:
 * <reason>". The low-level helpers ReadAll, WriteAll and MakeDirs return 0 or an errno number, and
 * the path-based functions turn that number into text through SysError and ErrnoText. Descriptors
 * opened here are held by UniqueFd, so early returns close them. CleanPath stands apart: it works
 * on the text of a path alone and asks the file system nothing.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/text.h"

namespace agent {

void PrintOut(std::string_view text, bool flush) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (flush) std::fflush(stdout);
}

void PrintErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not into buf).
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Lowercased because the text follows a colon in the middle of a message.
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

void UniqueFd::Reset(int fd) {
  // A negative number means no descriptor is held, so resetting an empty holder closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Appends to `out` without clearing it. On an error, what was read before it stays there.
int ReadAll(int fd, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return 0;
    out.append(buf, static_cast<size_t>(r));
  }
}

int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
    // byte 4 with 6 left.
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

namespace {

Error SysError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + ErrnoText(err)};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size only saves reallocations. Reading still goes on to end of file, since a file can grow
  // and some special files report size 0.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  if (int err = ReadAll(fd.get(), out)) return SysError("read", path, err);
  return out;
}

// Success is the empty string; otherwise the error text is returned, and after a read error `out`
// keeps the part already read. The caller's string is refilled, so its storage can serve repeated
// reads.
std::string ReadFileInto(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno).message;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno).message;
    }
    if (n == 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

Status WriteWith(const std::string& path, std::string_view data, mode_t mode, int flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (!fd.valid()) return SysError("open", path, errno);
  if (int err = WriteAll(fd.get(), data)) return SysError("write", path, err);
  // Closed by hand because some file systems report a failed write only at close. Release gives up
  // ownership first, so the destructor does not close the number again.
  if (::close(fd.Release()) != 0) return SysError("close", path, errno);
  return Status::Ok();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWith(path, data, mode, O_TRUNC);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWith(path, data, mode, O_APPEND);
}

Status RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return SysError("remove", path, errno);
  return Status::Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is missing counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ListDir(const std::string& path, int* err_out) {
  auto fail = [&](const char* op, int err) {
    if (err_out) *err_out = err;
    return SysError(op, path, err);
  };
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail("open", errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail("readdir", err);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Directory order is unspecified, so sorting gives callers a stable result.
  std::sort(names.begin(), names.end());
  return names;
}

int MakeDirs(const std::string& path, mode_t mode, std::string* failed) {
  auto fail = [&](const std::string& at, int err) {
    if (failed) *failed = at;
    return err;
  };
  if (path.empty()) return fail(path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : fail(path, ENOTDIR);
  // Create each prefix ending before a '/', then the path itself.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    // For "/a/b//c" the prefixes are "/a", "/a/b", "/a/b/" and the whole path. The third ends in a
    // slash and is skipped, as its directory has just been made.
    std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        if (err != EEXIST) return fail(prefix, err);
        // Exists already (maybe made concurrently): it must be a directory.
        if (!IsDir(prefix)) return fail(prefix, ENOTDIR);
      }
    }
    if (pos == std::string::npos) break;
  }
  return 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string failed;
  if (int err = MakeDirs(path, mode, &failed)) return SysError("mkdir", failed, err);
  return Status::Ok();
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> steps;
  size_t leading_up = 0;  // ".." steps a relative path keeps at its front
  for (std::string_view step : SplitView(path, '/')) {
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // Only a real name can be cancelled, not a ".." kept at the front. "a/../../b" gives "../b",
      // while a rooted "/../x" gives "/x" because nothing lies above the root.
      if (steps.size() > leading_up) {
        steps.pop_back();
      } else if (!rooted) {
        steps.push_back(step);
        ++leading_up;
      }
      continue;
    }
    steps.push_back(step);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += '/';
    out += steps[i];
  }
  // A path whose steps all cancel out, or an empty one, becomes the current directory.
  return out.empty() ? "." : out;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> MTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // Whole seconds only; the nanosecond part is dropped, so changes within one second look alike.
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace agent
