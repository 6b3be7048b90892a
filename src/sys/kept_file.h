// A file read again and again (the /proc files sampled every second): opened once and read from
// its start with pread each time, so a reading costs no path walk, open and close. A file removed
// or replaced under its name is opened again, and a read that fails reopens it once.
#pragma once

#include <string>

#include "base/file.h"

namespace agent::sys {

class KeptFile {
 public:
  explicit KeptFile(std::string path) : path_(std::move(path)) {}
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // The whole file into `out`; "" on success, else the error text ("open <path>: ..." or
  // "read <path>: ..."); `errno_out` gets the error number. Not thread-safe: each kept file has
  // one owner (the samplers, on the event loop).
  std::string ReadInto(std::string& out, int* errno_out = nullptr);
  const std::string& path() const { return path_; }

 private:
  // Reads from offset 0 to the end; 0 or the error number.
  int ReadOnce(std::string& out);

  std::string path_;
  UniqueFd fd_;
};

}  // namespace agent::sys
