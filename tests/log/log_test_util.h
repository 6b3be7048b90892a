// Helpers for the log tests: a throwaway directory, file reading and local times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::log::testing {

using agent::testing::ReadAll;
using agent::testing::TempDir;

// The newline is dropped, so "a\nb" and "a\nb\n" both give two lines, and empty text gives none.
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the content can be read back on
  // return. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sets a file's modification time.
inline void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // Element 0 is the access time, element 1 the modification time. From 1970 on the remainder
  // stays within 0 to 999999999, the range utimensat takes.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// A local wall-clock time plus microseconds.
inline std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int min, int s,
                                                       int64_t usec = 0) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: January 2024 is 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // Leaves it to mktime whether summer time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(usec);
}

}  // namespace agent::log::testing
