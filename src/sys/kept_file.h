// A file read again and again (the /proc files sampled every second): opened once and read from
// its start with pread each time, so a reading costs no path walk, open and close. A file removed
// or replaced under its name is opened again, and a read that fails reopens it once.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"

namespace agent::sys {

class KeptFile {
 public:
  explicit KeptFile(std::string path) : path_(std::move(path)) {}
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // The whole file into `text`; "" on success, else the error text ("open <path>: ..." or
  // "read <path>: ...") and an empty `text`; `errno_out` gets the error number. The text lands in
  // a buffer the file keeps between readings (no allocation once it is large enough) and is valid
  // until the next reading. Not thread-safe: each kept file has one owner (the samplers, on the
  // event loop).
  std::string Read(std::string_view* text, int* errno_out = nullptr);
  const std::string& path() const { return path_; }

 private:
  // Reads from offset 0 to the end into buf_; the length read, or minus the error number. A read
  // shorter than asked for is the end: these files (the kernel's among them) give all they have.
  ssize_t ReadOnce();

  std::string path_;
  UniqueFd fd_;
  std::string buf_;
};

}  // namespace agent::sys
