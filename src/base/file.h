// The file toolkit: an owned descriptor, whole reads and writes, and small file-system helpers.
// Errors carry the operation, the path and the system's reason in lower case, e.g.
// "open /x/y: no such file or directory".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent {

// An owned file descriptor, closed when the owner goes. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads until the end of the descriptor into `out` (appending); retries on EINTR. Returns 0 or
// the errno of the failed read.
int ReadAll(int fd, std::string& out);
// Writes all of `data`; retries on EINTR and short writes. Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data);

// Writes `text` to the standard output through the C library's buffer (shared with printf and
// the other writers of the process), then flushes it when `flush` is set.
void PrintOut(std::string_view text, bool flush = true);
// Writes `text` to the standard error (unbuffered).
void PrintErr(std::string_view text);

// The system's text for an errno value, first letter in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

// The whole content of a file (also of files whose size the system reports as 0, like /proc).
Result<std::string> ReadFile(const std::string& path);
// The same into `out` (replacing its content, reusing its capacity; read through a stack buffer,
// which suits the small kernel files read again and again); returns the error text, empty on
// success.
std::string ReadFileInto(const std::string& path, std::string& out);
// Creates or truncates the file and writes `data` (permission bits `mode` before the umask).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Appends `data` to the file, creating it when missing (permission bits `mode` before the umask).
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Removes a file (or an empty directory).
Status RemoveFile(const std::string& path);
// Whether the path exists (symbolic links followed).
bool Exists(const std::string& path);
// Whether the path exists and is a directory (symbolic links followed).
bool IsDir(const std::string& path);
// Names of the entries of a directory, without "." and "..", sorted bytewise. On failure `err`,
// when given, receives the errno.
Result<std::vector<std::string>> ListDir(const std::string& path, int* err = nullptr);
// Creates the directory and every missing parent (`mode` before the umask); success when it
// already exists as a directory.
Status MkdirAll(const std::string& path, mode_t mode = 0777);
// The same, returning 0 or the errno of the failure (ENOTDIR when the path or one of its parents
// is something other than a directory); `failed`, when given, receives the path that failed.
int MakeDirs(const std::string& path, mode_t mode = 0777, std::string* failed = nullptr);
// The lexically clean form of a path, the file system not consulted: no empty or "." steps, a
// ".." step eats the step before it (and is dropped right after the root), no trailing "/"
// except for the root itself; "." when nothing is left. "a//b/./../c/" gives "a/c".
std::string CleanPath(std::string_view path);
// Size in bytes.
Result<int64_t> FileSize(const std::string& path);
// Last modification time in whole Unix seconds.
Result<int64_t> MTime(const std::string& path);

}  // namespace agent
