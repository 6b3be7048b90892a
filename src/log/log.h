// The agent log: a process-wide leveled logger writing to rotating files, and the plain process
// logger on standard error. Every file may log through the functions below; they open the logger
// with the defaults ("log", "plinth_", ".log", 50 MiB, "DEBUG") if nobody has opened it yet.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace agent::log {

enum Level : int {
  kNone = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
  kPanic = 5,
  kFatal = 6
};

// "DEBUG"/"debug" -> 1, "WARN"/"warn" -> 3, "ERROR"/"error" -> 4, anything else -> 2 (INFO).
int LevelFromText(std::string_view text);
// "[DEBUG]", "[INFO]", ... ; "" for 0 and out-of-range numbers.
std::string_view LevelTag(int level);

// Opens (or re-opens) the process-wide logger; size in MiB. Empty texts and size <= 0 take the
// defaults. A failure is returned (start-up prints "Init Logger fail: <err>" and ends with 255).
Status InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                  int64_t size, const std::string& level);
// Same, but returns the failure and keeps the old logger (configuration reload).
Status ReopenLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t size, const std::string& level);
// Opens the default logger if none is open, then sets the level from the text.
void SetLogLevel(const std::string& level);
// The current level of the process-wide logger (opening the default logger if none).
int CurrentLevel();

// File names: "<dir>/<prefix><yyyy><mm><dd><idx><suffix>" and today's "<dir>/<prefix><yyyymmdd>".
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int idx);
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix);
// Running index of a log file name, or "invalid log filename" / "parse idx failed: invalid format".
Result<int> ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                     const std::string& suffix);

// Writes one already formatted message at `level` (checked against the logger's level).
void Write(int level, std::string msg);
// True when a message at `level` would be written (cheap; lets callers skip formatting).
bool Enabled(int level);
// Waits until every message handed over so far has been written to its file (used before the
// process ends).
void Flush();

// printf-style formatting; "%v" prints the value's default text form.
std::string Sprintf(std::string_view format, fmt::printf_args args);
template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, fmt::make_printf_args(args...));
}
// Values separated by single blanks, ending with a newline.
template <class... A>
std::string Line(const A&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += fmt::format("{}", args), first = false), ...);
  out += '\n';
  return out;
}

// Plain process logger on standard error: "YYYY/MM/DD hh:mm:ss file.cpp:123: message".
void StdErr(const char* file, int line, std::string msg);

}  // namespace agent::log

namespace agent {

template <class... A>
void DEBUGF(std::string_view f, const A&... a) {
  if (log::Enabled(log::kDebug)) log::Write(log::kDebug, log::Format(f, a...));
}
template <class... A>
void INFOF(std::string_view f, const A&... a) {
  if (log::Enabled(log::kInfo)) log::Write(log::kInfo, log::Format(f, a...));
}
template <class... A>
void WARNF(std::string_view f, const A&... a) {
  log::Write(log::kWarn, log::Format(f, a...));
}
template <class... A>
void ERRORF(std::string_view f, const A&... a) {
  log::Write(log::kError, log::Format(f, a...));
}
template <class... A>
void DEBUG(const A&... a) {
  if (log::Enabled(log::kDebug)) log::Write(log::kDebug, log::Line(a...));
}
template <class... A>
void INFO(const A&... a) {
  if (log::Enabled(log::kInfo)) log::Write(log::kInfo, log::Line(a...));
}
template <class... A>
void WARN(const A&... a) {
  log::Write(log::kWarn, log::Line(a...));
}
template <class... A>
void ERROR(const A&... a) {
  log::Write(log::kError, log::Line(a...));
}

}  // namespace agent

// Process logger on standard error, with the caller's file and line.
#define PLOG(...) ::agent::log::StdErr(__FILE__, __LINE__, ::agent::log::Line(__VA_ARGS__))
#define PLOGF(...) ::agent::log::StdErr(__FILE__, __LINE__, ::agent::log::Format(__VA_ARGS__))
