// First working form of the agent log: a synchronous writer with size and day rotation.
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include <re2/re2.h>

namespace agent::log {
namespace {

struct SimpleLogger {
  std::mutex mu;
  std::string dir, prefix, suffix;
  int64_t size = 0;
  int idx = 0;
  int fd = -1;
  std::string path;
  int64_t cnt = 0;
};

std::mutex g_init_mu;
std::atomic<int> g_level{kDebug};
std::shared_ptr<SimpleLogger> g_logger;  // guarded by g_init_mu

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

Status OpenFile(SimpleLogger& l) {
  std::error_code ec;
  std::filesystem::create_directories(l.dir, ec);
  std::string path = LogName(l.dir, l.prefix, l.suffix, l.idx);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  if (l.fd >= 0) ::close(l.fd);
  l.fd = fd;
  l.path = path;
  return Status::Ok();
}

std::shared_ptr<SimpleLogger> Current() {
  {
    std::lock_guard lk(g_init_mu);
    if (g_logger) return g_logger;
  }
  InitLogger("", "", "", 0, "");
  std::lock_guard lk(g_init_mu);
  return g_logger;
}

}  // namespace

int LevelFromText(std::string_view text) {
  if (text == "DEBUG" || text == "debug") return kDebug;
  if (text == "WARN" || text == "warn") return kWarn;
  if (text == "ERROR" || text == "error") return kError;
  return kInfo;
}

std::string_view LevelTag(int level) {
  static constexpr std::string_view kTags[] = {"",       "[DEBUG]", "[INFO]", "[WARN]",
                                               "[ERROR]", "[PANIC]", "[FATAL]"};
  if (level < 0 || level > 6) return "";
  return kTags[level];
}

Status ReopenLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t size, const std::string& level) {
  auto l = std::make_shared<SimpleLogger>();
  l->dir = dir.empty() ? "log" : dir;
  if (l->dir.size() > 1 && l->dir.back() == '/') l->dir.pop_back();
  l->prefix = prefix.empty() ? "plinth_" : prefix;
  l->suffix = suffix.empty() ? ".log" : suffix;
  l->size = (size <= 0 ? 50 : size) * 1024 * 1024;
  Status st = OpenFile(*l);
  if (!st.ok()) return st;
  std::lock_guard lk(g_init_mu);
  g_logger = l;
  g_level = LevelFromText(level.empty() ? "DEBUG" : level);
  return Status::Ok();
}

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size, const std::string& level) {
  Status st = ReopenLogger(dir, prefix, suffix, size, level);
  if (!st.ok()) {
    std::printf("Init Logger fail: %s\n", st.error().c_str());
    std::fflush(stdout);
    std::exit(255);
  }
}

void SetLogLevel(const std::string& level) {
  Current();
  g_level = LevelFromText(level);
}

int CurrentLevel() {
  Current();
  return g_level.load();
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int idx) {
  std::tm tm = LocalTm(std::time(nullptr));
  return fmt::format("{}/{}{}{:02}{:02}{}{}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, idx, suffix);
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix) {
  std::tm tm = LocalTm(std::time(nullptr));
  return fmt::format("{}/{}{}{:02}{:02}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

Result<int> ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                     const std::string& suffix) {
  std::string rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string::npos || filename.size() <= dir.size())
      return Error{"invalid log filename"};
    rest = filename.substr(dir.size() + 1);
  }
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix);
  std::string group;
  if (!re.ok() || !RE2::PartialMatch(rest, re, &group))
    return Error{"parse idx failed: invalid format"};
  int v = 0;
  if (!RE2::FullMatch(group, "([+-]?[0-9]+)", &v)) return Error{"parse idx failed: " + group};
  return v;
}

bool Enabled(int level) { return level >= g_level.load(std::memory_order_relaxed); }

void Write(int level, std::string msg) {
  auto l = Current();
  std::lock_guard lk(l->mu);
  int64_t n = ++l->cnt;
  if (n % 100 == 0) {
    struct stat st {};
    if (l->fd >= 0 && ::fstat(l->fd, &st) == 0 && st.st_size >= l->size) {
      ++l->idx;
      (void)OpenFile(*l);
    }
  } else if (l->path != LogName(l->dir, l->prefix, l->suffix, l->idx) ||
             ::access(l->path.c_str(), F_OK) != 0) {
    (void)OpenFile(*l);
  }
  if (level < g_level.load()) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  std::tm tm = LocalTm(t);
  std::string line = fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}.{}] {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us,
                                 LevelTag(level));
  line += msg;
  if (!msg.empty() && msg.back() != '\n') line += '\n';
  if (l->fd >= 0) (void)!::write(l->fd, line.data(), line.size());
}

namespace {

using PrintfArg = fmt::basic_format_arg<fmt::printf_context>;

// The default text form of one value, used for "%v".
struct DefaultText {
  std::string operator()(fmt::monostate) const { throw fmt::format_error("missing argument"); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(char v) const { return std::string(1, v); }
  std::string operator()(const char* v) const { return v ? v : "<nil>"; }
  std::string operator()(fmt::basic_string_view<char> v) const { return {v.data(), v.size()}; }
  std::string operator()(const void* v) const { return fmt::format("{}", v); }
  std::string operator()(typename PrintfArg::handle h) const {
    PrintfArg one = arg;
    return fmt::vsprintf(std::string_view("%s"), fmt::printf_args(&one, 1));
  }
  template <class T>
  std::string operator()(T v) const {
    return fmt::format("{}", v);
  }
  PrintfArg arg;
};

// Formats one conversion "%<flags><width>.<prec><type>" with the arguments it takes.
std::string Convert(std::string_view spec, char type, const PrintfArg* args, int n) {
  // "%s" of a value that is not text prints its default text, like "%v".
  if (type == 's' && args[n - 1].type() != fmt::detail::type::cstring_type &&
      args[n - 1].type() != fmt::detail::type::string_type)
    type = 'v';
  if (type != 'v') {
    std::string f(spec);
    f += type;
    return fmt::vsprintf(std::string_view(f), fmt::printf_args(args, n));
  }
  // "%v": the value's default text, padded to the width when one is given.
  const PrintfArg& value = args[n - 1];
  std::string text = fmt::visit_format_arg(DefaultText{value}, value);
  bool left = spec.find('-') != std::string_view::npos;
  size_t width = 0;
  size_t i = 1;
  while (i < spec.size() && std::strchr("-+ #0", spec[i])) ++i;
  if (i < spec.size() && spec[i] == '*') {
    int w = fmt::visit_format_arg(
        [](auto v) -> int {
          if constexpr (std::is_integral_v<decltype(v)>) return static_cast<int>(v);
          throw fmt::format_error("width is not an integer");
        },
        args[0]);
    if (w < 0) left = true, w = -w;
    width = static_cast<size_t>(w);
  } else {
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') width = width * 10 + (spec[i++] - '0');
  }
  if (text.size() < width) {
    std::string pad(width - text.size(), ' ');
    text = left ? text + pad : pad + text;
  }
  return text;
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
      std::string spec;
      for (size_t k = pct; k < j; ++k)
        if (!std::strchr("hlLqjzt", format[k])) spec += format[k];
      PrintfArg conv[3];
      for (int k = 0; k < n && k < 3; ++k) {
        conv[k] = args.get(next++);
        if (!conv[k]) throw fmt::format_error("missing argument");
      }
      out += Convert(spec, format[j], conv, n < 3 ? n : 3);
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
  std::tm tm = LocalTm(std::time(nullptr));
  std::string out = fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base,
                                line);
  out += msg;
  if (out.back() != '\n') out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace agent::log
