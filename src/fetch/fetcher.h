// HTTP GET for the long-lived agent without an HTTP client in its own address space: each request
// runs in a short-lived helper process (the agent binary itself in its hidden fetch mode), which
// loads libcurl, makes the request and reports one line. The agent only starts it, reads that line
// and reaps it, on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/result.h"
#include "base/task.h"

namespace agent::fetch {

inline constexpr int64_t kDefaultMaxBody = 16 << 20;  // 16 MiB
inline constexpr int kMaxRedirects = 10;

struct FetchOptions {
  // Where the body goes (created or truncated, mode 0600); empty: the body is read and dropped.
  std::string out_path;
  // The whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{5000};
  // Bodies longer than this fail (with an out_path) or are cut short (without one).
  int64_t max_body = kDefaultMaxBody;
};

struct FetchResult {
  long status = 0;         // HTTP status code of the last response
  int64_t bytes = 0;       // body bytes received (written to out_path when one was given)
  bool truncated = false;  // without an out_path: the body went past max_body and was cut
};

// One HTTP GET. Only http and https URLs, also across redirects (at most 10); TLS peers are
// verified; proxies come from the environment. Any response is a result (whatever its status);
// an error means no usable response arrived (transport failure, time limit, body too long).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Task<Result<FetchResult>> Get(std::string url, FetchOptions opts) = 0;
};

// The real Fetcher: runs `program` (default: this very binary) with the fetch-mode arguments of
// FetchArgs as a child process through base/cmd.h, with the request's time limit plus a little.
// Loop thread only; any number of requests may be in flight.
class ProcessFetcher : public Fetcher {
 public:
  explicit ProcessFetcher(EventLoop& loop, std::string program = "/proc/self/exe");
  Task<Result<FetchResult>> Get(std::string url, FetchOptions opts) override;

 private:
  EventLoop& loop_;
  std::string program_;
};

// True for URLs whose scheme is http or https (letter case ignored).
bool AllowedScheme(const std::string& url);

// The first argument that selects the fetch mode.
inline constexpr const char* kFetchFlag = "--fetch-url";
// The command line of the fetch mode: program, kFetchFlag, url, out_path, timeout in ms, max body.
std::vector<std::string> FetchArgs(const std::string& program, const std::string& url,
                                   const FetchOptions& opts);
// Parses the helper's report line: "ok <status> <bytes> <truncated 0|1>" or "error <text>".
Result<FetchResult> ParseReport(const std::string& line);

// The fetch mode itself (in the helper process): `args` as FetchArgs builds them. Writes the report
// line to standard output and returns the exit status (0 when a report was written).
int FetchMain(const std::vector<std::string>& args);

}  // namespace agent::fetch
