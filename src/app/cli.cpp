/*
 * Command-line and start-up helpers: finding the default configuration path, reading the options,
 * sending one piece of data to a running agent, and writing the start line of "fatal.log". Parsing
 * neither prints nor exits; it fills the options or an error text and returns an outcome for the
 * caller to act on. The upload is a complete client run of its own, which prints its result and
 * returns an exit status. The start line combines the wall clock with the seconds since a
 * steady-clock reading taken when the program was loaded.
 */
#include "app/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/regex.h"
#include "fetch/curl_lib.h"
#include "log/log.h"

namespace agent {

namespace {

// Everything but the last element of a slash-separated path, cleaned ("." when nothing is left).
std::string Dir(const std::string& p) {
  // The slash is kept in the cut, so "/agent" gives "/" and not an empty text; a bare "agent"
  // gives ".".
  size_t slash = p.find_last_of('/');
  std::string d = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  if (d.empty()) return ".";
  return CleanPath(d);
}

// Taken during static initialisation, so SecondsSinceStart counts from program load. The steady
// clock keeps it clear of changes to the system time.
const auto kProcessStart = std::chrono::steady_clock::now();

std::string Usage(const std::string& prog, const std::string& default_config) {
  return "Usage of " + prog + ":\n" +
         "  -c string\n"
         "    \tconfiguration file, json format (default \"" +
         default_config +
         "\")\n"
         "  -d string\n"
         "    \tpost data\n"
         "  -u\tupload data\n"
         "  -v\tshow version\n";
}

// Accepts just these spellings, so "tRUE" or "yes" is refused; on refusal out keeps its value.
bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
    return out = true, true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return out = false, true;
  return false;
}

}  // namespace

// Goes up two levels from the program, past its own directory: "/opt/agent/bin/agent" gives
// "/opt/agent/etc/cfg.json". A relative path is joined to cwd: "bin/agent" under "/srv" reduces to
// "." and gives "/srv/etc/cfg.json".
std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd) {
  std::string d = Dir(Dir(argv0));
  if (d.front() != '/') {
    // With no working directory known the result stays relative.
    if (cwd.empty()) return "etc/cfg.json";
    d = cwd + "/" + d;
  }
  std::string abs = CleanPath(d);
  // Handled apart, since appending to "/" would give "//etc/cfg.json".
  if (abs == "/") return "/etc/cfg.json";
  return abs + "/etc/cfg.json";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const std::string& default_config, Options& out, std::string& err) {
  // Reset first, so out holds the defaults plus whatever was read before an error. A repeated
  // option overwrites the earlier value.
  out = Options{};
  out.config = default_config;
  const std::string prog = args.empty() ? "agent" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" is also a non-option; what follows the end of the options is ignored without an
    // error.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    // One dash or two mean the same: "--c" is "-c".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-d=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      err = Usage(prog, default_config);
      return ParseOutcome::kHelp;
    }
    if (name == "v" || name == "u") {
      // A switch takes a value only after '=': "-v=false" turns it off, but in "-v false" the
      // switch is on and "false" ends the options.
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        err = "invalid boolean value \"" + value + "\" for -" + name + "\n" +
              Usage(prog, default_config);
        return ParseOutcome::kError;
      }
      (name == "v" ? out.version : out.upload) = b;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          err = "flag needs an argument: -" + name + "\n" + Usage(prog, default_config);
          return ParseOutcome::kError;
        }
        // The next word is taken whatever it looks like, so "-c -v" names a file "-v". Advancing i
        // keeps it from being read again as an option.
        value = args[++i];
      }
      (name == "c" ? out.config : out.data) = value;
      continue;
    }
    err = "flag provided but not defined: -" + name + "\n" + Usage(prog, default_config);
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

bool HasLocalAddress(const std::string& ip) {
  static const Regex kPattern("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  // A test of shape only, matching anywhere in the text; the numbers are not checked against 255.
  // Start resolves an address when this is false.
  return !ip.empty() && kPattern.PartialMatch(ip);
}

namespace {

// The library may deliver the body in several pieces, hence the append. Returning any other count
// than it passed makes it abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Returns 0 only for an HTTP status of 200, and 1 for everything else, after printing the reason.
int OneShotUpload(int64_t port, const std::string& data, int64_t timeout_s) {
  if (data.size() < 32) {
    PrintOut("invalid input " + data + "\n");
    return 1;
  }
  fetch::CurlLib curl;
  if (std::string why = curl.Load(); !why.empty()) {
    PrintOut("error: " + why + "\n");
    return 1;
  }
  CURL* h = curl.easy_init();
  if (!h) {
    PrintOut("error: cannot create an HTTP client\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  curl_slist* headers = curl.slist_append(nullptr, "Content-Type: application/json");
  std::string body;
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, which could otherwise send this loopback request
  // to another host.
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  // The library keeps this pointer without copying, so data must live until the transfer ends. The
  // explicit size below lets the body hold NUL bytes.
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // A stuck agent must not hold the caller for ever: the whole exchange has a time limit.
  curl.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  CURLcode rc = curl.easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list is used during the transfer, so it is freed only after it, and on failure too.
  curl.slist_free_all(headers);
  curl.easy_cleanup(h);
  if (rc != CURLE_OK) {
    PrintOut(std::string("error: ") + curl.easy_strerror(rc) + "\n");
    return 1;
  }
  if (status == 200) {
    PrintOut("success\n");
    return 0;
  }
  PrintOut("error: " + body + "\n");
  return 1;
}

// Gives, for example, "2024-01-02 03:04:05.5 +0000 UTC m=+0.012345678".
std::string TimeText(const timespec& wall, double monotonic_seconds) {
  struct tm tm;
  time_t secs = wall.tv_sec;
  localtime_r(&secs, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // A whole second gets no fraction. Otherwise trailing zeros go: 500000000 ns prints as
  // ".500000000" and is cut to ".5". A nonzero digit is certain to exist, so the loop stops before
  // the point.
  if (wall.tv_nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09ld", wall.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  char zone[48];
  // The sign is printed apart from the absolute value: -12600 seconds gives "-0330", 3 hours and
  // 1800 / 60 = 30 minutes.
  snprintf(zone, sizeof zone, " %c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
           (std::labs(off) % 3600) / 60);
  out += zone;
  out += ' ';
  out += tm.tm_zone ? tm.tm_zone : "UTC";
  char mono[48];
  snprintf(mono, sizeof mono, " m=+%.9f", monotonic_seconds);
  out += mono;
  return out;
}

double SecondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
}

// Appends one line per start, so earlier lines stay. Failures are logged and start-up goes on
// without the line.
void CatchFatalInfo(const std::string& logdir) {
  std::string path = logdir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "fatal.log";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
  if (!fd.valid()) {
    std::string msg = log::Format("[main] open fatal path err: %v \n",
                                  std::string("open ") + path + ": " + std::strerror(errno));
    INFOF("%s", msg);
    PrintOut(msg);
    return;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = "agent start time: " + TimeText(now, SecondsSinceStart()) + "\n";
  // WriteAll returns an error number, 0 on success.
  if (int err = WriteAll(fd.get(), line)) {
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n",
           std::string(std::strerror(err)));
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
  }
  // Other signals are given by number, so 1 becomes "signal 1".
  return "signal " + std::to_string(sig);
}

}  // namespace agent
