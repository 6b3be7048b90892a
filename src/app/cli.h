// Command line, one-shot modes and the process-level steps of start-up and shutdown.
#pragma once

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"

namespace agent {

inline constexpr const char* kVersion = "2.4.4";

struct Options {
  std::string config;    // -c
  bool version = false;  // -v
  bool upload = false;   // -u
  std::string data;      // -d
};

enum class ParseOutcome { kRun, kHelp, kError };

// The default configuration file: the program path with its last element removed twice, made
// absolute against `cwd`, plus "/etc/cfg.json" ("etc/cfg.json" when it cannot be made absolute).
std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd);

// Parses single-dash options from args[1] on ("-c x", "-c=x", "-v", "-v=true", "--v" alike).
// On kHelp/kError the usage (and the reason) has been written to `err`.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const std::string& default_config, Options& out, std::string& err);

// True when `ip` holds four dot-separated groups of 1-3 digits somewhere inside it.
bool HasLocalAddress(const std::string& ip);

// The one-shot upload of "-u": posts `data` to this host's own "/api/update" on `port`, waiting at
// most `timeout_s` seconds for the whole exchange; prints the outcome on standard output and
// returns the exit status (0 or 1).
int OneShotUpload(int64_t port, const std::string& data, int64_t timeout_s = 60);

// Local time in the agent's default text form, e.g.
// "2024-01-05 09:03:04.5 +0800 CST m=+0.001000000".
std::string TimeText(const timespec& wall, double monotonic_seconds);
// Seconds on the monotonic clock since the process started.
double SecondsSinceStart();

// Appends "agent start time: <now>" to "<logdir>/fatal.log" (mode 0660).
void CatchFatalInfo(const std::string& logdir);

// The name a stop signal is logged with ("interrupt", "terminated", "quit").
std::string SignalName(int sig);

}  // namespace agent
