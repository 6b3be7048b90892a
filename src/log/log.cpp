// The process-wide agent log (on top of RotateLogger), printf-style formatting and the
// standard-error process logger.
#include "log/log.h"
#include "log/quiet.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/regex.h"
#include "log/rotate_logger.h"

namespace agent::log {
namespace {

// The published process-wide logger. Callers use it without a lock; a re-open publishes a new
// logger and closes the old one, which is kept (closed, its file and thread gone) for the life
// of the process so that a caller still holding it never touches freed memory. A message that
// reaches a closed logger is handed to the logger published after it.
std::atomic<RotateLogger*> Glogger{nullptr};
std::mutex g_init_mu;  // serialises opening
// Every logger ever opened (under g_init_mu). Never destroyed: tasks may still log while the
// process ends.
auto* const g_loggers = new std::vector<std::unique_ptr<RotateLogger>>;
pid_t g_owner_pid = 0;  // the process whose threads write the files (not a forked child)

// At the normal end of the process, lines still queued are written out.
void FlushAtExit() {
  RotateLogger* l = Glogger.load(std::memory_order_acquire);
  if (l && ::getpid() == g_owner_pid) l->Flush();
}

constexpr const char* kDefaultDir = "log";
constexpr const char* kDefaultPrefix = "plinth_";
constexpr const char* kDefaultSuffix = ".log";
constexpr int64_t kDefaultSizeMiB = 50;
constexpr const char* kDefaultLevel = "DEBUG";

Status ReopenLocked(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t size, const std::string& level);

// Opens the logger with the defaults and `level` unless one is open already. Null when the
// default logger cannot be opened either (reported once on standard error; messages are then
// dropped).
RotateLogger* OpenIfNone(const std::string& level) {
  RotateLogger* l = Glogger.load(std::memory_order_acquire);
  if (l) return l;
  std::lock_guard lk(g_init_mu);
  l = Glogger.load(std::memory_order_acquire);
  if (l) return l;
  static bool reported = false;
  Status st = ReopenLocked("", "", "", 0, level);
  if (!st.ok()) {
    if (!reported) std::fprintf(stderr, "Init Logger fail: %s\n", st.error().c_str());
    reported = true;
    return nullptr;
  }
  return Glogger.load(std::memory_order_acquire);
}

RotateLogger* Current() {
  RotateLogger* l = Glogger.load(std::memory_order_acquire);
  return l ? l : OpenIfNone("");
}

std::tm LocalTmNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

int LevelFromText(std::string_view text) {
  if (text == "DEBUG" || text == "debug") return kDebug;
  if (text == "WARN" || text == "warn") return kWarn;
  if (text == "ERROR" || text == "error") return kError;
  return kInfo;
}

std::string_view LevelTag(int level) {
  static constexpr std::string_view kTags[] = {"",        "[DEBUG]", "[INFO]", "[WARN]",
                                               "[ERROR]", "[PANIC]", "[FATAL]"};
  if (level < 0 || level > 6) return "";
  return kTags[level];
}

namespace {

Status ReopenLocked(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t size, const std::string& level) {
  RotateOptions o;
  o.dir = dir.empty() ? kDefaultDir : dir;
  o.prefix = prefix.empty() ? kDefaultPrefix : prefix;
  o.suffix = suffix.empty() ? kDefaultSuffix : suffix;
  constexpr int64_t kMiB = 1024 * 1024;
  if (size <= 0) size = kDefaultSizeMiB;
  o.size = size > INT64_MAX / kMiB ? INT64_MAX : size * kMiB;
  o.level = LevelFromText(level.empty() ? kDefaultLevel : level);
  auto made = NewRotateLogger(std::move(o));
  if (!made.ok()) return Error{made.error()};
  RotateLogger* old = Glogger.load(std::memory_order_acquire);
  if (g_owner_pid == 0) std::atexit(FlushAtExit);
  g_owner_pid = ::getpid();
  g_loggers->push_back(std::move(made).value());
  Glogger.store(g_loggers->back().get(), std::memory_order_release);
  // The old logger stops taking messages (they go to the new one) and writes what it holds.
  if (old) old->Close();
  return Status::Ok();
}

}  // namespace

Status ReopenLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t size, const std::string& level) {
  std::lock_guard lk(g_init_mu);
  return ReopenLocked(dir, prefix, suffix, size, level);
}

Status InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                  int64_t size, const std::string& level) {
  return ReopenLogger(dir, prefix, suffix, size, level);
}

void SetLogLevel(const std::string& level) {
  if (RotateLogger* l = OpenIfNone(level)) l->SetOutputLevelString(level);
}

void SetLogLevelValue(int level) {
  if (RotateLogger* l = OpenIfNone("")) l->SetOutputLevel(level);
}

int CurrentLevel() {
  RotateLogger* l = Current();
  return l ? l->Level() : kNone;
}

void Flush() {
  if (RotateLogger* l = Current()) l->Flush();
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int idx) {
  return LogNameAt(std::chrono::system_clock::now(), dir, prefix, suffix, idx);
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix) {
  return LogPrefixAt(std::chrono::system_clock::now(), dir, prefix);
}

Result<int> ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                     const std::string& suffix) {
  std::string_view rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string::npos || filename.size() <= dir.size())
      return Error{"invalid log filename"};
    rest.remove_prefix(dir.size() + 1);
  }
  // Prefix and suffix are used as they stand (the point of ".log" matches any character).
  Regex re(prefix + "[0-9]{8}(.*)" + suffix);
  std::optional<std::string> found = re.FirstGroup(rest);
  if (!found) return Error{"parse idx failed: invalid format"};
  const std::string& group = *found;
  std::string_view digits = group;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return Error{"parse idx failed: invalid index \"" + group + "\""};
  return static_cast<int>(v);
}

bool Enabled(int level) {
  RotateLogger* l = Current();
  return l && level >= l->Level();
}

void Write(int level, std::string msg) {
  RotateLogger* l = Current();
  if (!l) return;
  // A logger closed by a re-open hands the message on to the one published after it.
  while (!l->WriteOwned(level, std::move(msg))) {
    RotateLogger* next = Glogger.load(std::memory_order_acquire);
    if (next == l) return;  // nothing newer: dropped
    l = next;
  }
}

namespace {

using PrintfArg = fmt::basic_format_arg<fmt::printf_context>;

// The default text form of one value, used for "%v".
// Appends the default text form of one value, used for "%v".
struct DefaultText {
  void operator()(fmt::monostate) const { throw fmt::format_error("missing argument"); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(char v) const { out += v; }
  void operator()(const char* v) const { out += v ? v : "<nil>"; }
  void operator()(fmt::basic_string_view<char> v) const { out.append(v.data(), v.size()); }
  void operator()(typename PrintfArg::handle) const {
    PrintfArg one = arg;
    out += fmt::vsprintf(std::string_view("%s"), fmt::printf_args(&one, 1));
  }
  template <class T>
  void operator()(T v) const {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  std::string& out;
  PrintfArg arg;
};

bool IsInteger(const PrintfArg& a) {
  using fmt::detail::type;
  switch (a.type()) {
    case type::int_type:
    case type::uint_type:
    case type::long_long_type:
    case type::ulong_long_type:
    case type::int128_type:
    case type::uint128_type:
      return true;
    default:
      return false;
  }
}

bool IsText(const PrintfArg& a) {
  return a.type() == fmt::detail::type::cstring_type || a.type() == fmt::detail::type::string_type;
}

// Appends one conversion "%<flags><width>.<prec><type>" with the arguments it takes (the last
// one is the value, the ones before it are "*" widths or precisions).
void Convert(std::string& out, std::string_view directive, char type, const PrintfArg* args,
             int n) {
  const PrintfArg& value = args[n - 1];
  // "%s" of a value that is not text prints its default text, like "%v".
  if (type == 's' && !IsText(value)) type = 'v';
  // Plain "%v", "%s", "%d" and "%i" (no flags, width or precision) go straight to the text.
  if (directive.size() == 1 &&
      (type == 'v' || type == 's' || ((type == 'd' || type == 'i') && IsInteger(value)))) {
    fmt::visit_format_arg(DefaultText{out, value}, value);
    return;
  }
  if (type != 'v') {
    std::string f(directive);
    f += type;
    out += fmt::vsprintf(std::string_view(f), fmt::printf_args(args, n));
    return;
  }
  // "%v" with flags: the default text, padded to the width when one is given.
  std::string text;
  fmt::visit_format_arg(DefaultText{text, value}, value);
  bool left = directive.find('-') != std::string_view::npos;
  size_t width = 0;
  size_t i = 1;
  while (i < directive.size() && std::strchr("-+ #0", directive[i])) ++i;
  if (i < directive.size() && directive[i] == '*') {
    int w = fmt::visit_format_arg(
        [](auto v) -> int {
          if constexpr (std::is_integral_v<decltype(v)>) return static_cast<int>(v);
          throw fmt::format_error("width is not an integer");
        },
        args[0]);
    if (w < 0) left = true, w = -w;
    width = static_cast<size_t>(w);
  } else {
    while (i < directive.size() && directive[i] >= '0' && directive[i] <= '9')
      width = width * 10 + (directive[i++] - '0');
  }
  if (text.size() < width) {
    std::string pad(width - text.size(), ' ');
    text = left ? text + pad : pad + text;
  }
  out += text;
}

std::string FormatNote(std::string_view format, const char* what) {
  std::string out(format);
  bool nl = !out.empty() && out.back() == '\n';
  if (nl) out.pop_back();
  out += " [format error: ";
  out += what;
  out += "]";
  if (nl) out += '\n';
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, fmt::printf_args args) {
  try {
    std::string out;
    out.reserve(format.size() + 32);
    int next = 0;
    size_t i = 0;
    while (i < format.size()) {
      size_t pct = format.find('%', i);
      if (pct == std::string_view::npos) {
        out.append(format.substr(i));
        break;
      }
      out.append(format.substr(i, pct - i));
      if (pct + 1 < format.size() && format[pct + 1] == '%') {
        out += '%';
        i = pct + 2;
        continue;
      }
      size_t j = pct + 1;
      int n = 1;  // arguments this conversion takes
      while (j < format.size() && std::strchr("-+ #0123456789.*$hlLqjzt", format[j])) {
        if (format[j] == '*') ++n;
        if (format[j] == '$') throw fmt::format_error("positional arguments are not supported");
        ++j;
      }
      if (j >= format.size()) throw fmt::format_error("incomplete conversion at the end");
      // Length modifiers mean nothing here: the argument's own type decides.
      char directive_buf[64];
      size_t directive_len = 0;
      for (size_t k = pct; k < j; ++k)
        if (!std::strchr("hlLqjzt", format[k])) {
          if (directive_len == sizeof directive_buf) throw fmt::format_error("conversion too long");
          directive_buf[directive_len++] = format[k];
        }
      std::string_view directive(directive_buf, directive_len);
      if (n > 3) throw fmt::format_error("too many '*' in one conversion");
      PrintfArg conv[3];
      for (int k = 0; k < n; ++k) {
        conv[k] = args.get(next++);
        if (!conv[k]) throw fmt::format_error("missing argument");
      }
      Convert(out, directive, format[j], conv, n);
      i = j + 1;
    }
    return out;
  } catch (const std::exception& e) {
    return FormatNote(format, e.what());
  }
}

void StdErr(const char* file, int line, std::string msg) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::tm tm = LocalTmNow();
  std::string out =
      fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line);
  out += msg;
  if (out.back() != '\n') out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace agent::log
