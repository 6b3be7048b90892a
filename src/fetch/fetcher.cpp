/*
 * Downloads a URL in a child process, so that libcurl is loaded there and not in the caller.
 * ProcessFetcher::Get builds the command line with FetchArgs, runs it and hands the child's output
 * to ParseReport; in the child, FetchMain checks the arguments, runs the transfer through OnBody
 * and prints one line. That line is the whole protocol between them: "ok STATUS BYTES TRUNCATED"
 * or "error TEXT". FetchArgs, FetchMain and ParseReport therefore have to change together.
 */
#include "fetch/fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/cmd.h"
#include "base/file.h"
#include "base/text.h"
#include "fetch/curl_lib.h"

namespace agent::fetch {

namespace {

// Extra time the helper gets beyond the request's own limit (start-up, library load).
constexpr std::chrono::milliseconds kHelperGrace{2000};

// Where the body goes, with its bound.
struct Sink {
  int fd = -1;
  int64_t max = 0;
  int64_t bytes = 0;
  // Set when a body bound for a file exceeds max, which fails the fetch; truncated is the
  // counterpart without a file, where the fetch still succeeds.
  bool too_long = false;
  bool truncated = false;
  bool not_success = false;  // the answer is not a 2xx one: its body is of no use
  int write_errno = 0;
  CurlLib* curl = nullptr;
  CURL* handle = nullptr;
};

// libcurl takes a return value other than len as a write error and aborts, so each early return
// first sets a flag from which FetchMain tells the cause.
size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* s = static_cast<Sink*>(arg);
  const size_t len = size * n;
  long status = 0;
  s->curl->easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    s->not_success = true;
    return 0;  // only the status matters
  }
  // The chunk that would pass the bound is dropped whole. With max 100, no file and two chunks of
  // 60, bytes stays 60 and the report is "ok 200 60 1".
  if (s->bytes + static_cast<int64_t>(len) > s->max) {
    if (s->fd < 0) {
      s->truncated = true;
    } else {
      s->too_long = true;
    }
    return 0;  // ends the transfer
  }
  if (s->fd >= 0) {
    if (int err = WriteAll(s->fd, std::string_view(data, len))) {
      s->write_errno = err;
      return 0;
    }
  }
  s->bytes += static_cast<int64_t>(len);
  return len;
}

// Returns 0 for errors too, because the outcome travels in the line; only a wrong command line
// makes FetchMain return 2.
int Report(const std::string& line) {
  PrintOut(line + "\n");
  return 0;
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

bool AllowedScheme(const std::string& url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

std::vector<std::string> FetchArgs(const std::string& program, const std::string& url,
                                   const FetchOptions& opts) {
  return {program,
          kFetchFlag,
          url,
          opts.out_path,
          std::to_string(opts.timeout.count()),
          std::to_string(opts.max_body)};
}

Result<FetchResult> ParseReport(const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.rfind("error ", 0) == 0) return Error{text.substr(6)};
  FetchResult r;
  int truncated = 0;
  long long bytes = 0;
  char tail = 0;
  // tail catches anything after the third number: "ok 200 60 1" converts 3 values, "ok 200 60 1x"
  // converts 4 and is refused.
  if (std::sscanf(text.c_str(), "ok %ld %lld %d%c", &r.status, &bytes, &truncated, &tail) != 3)
    return Error{"unreadable report from the download helper: \"" + OneLine(text) + "\""};
  r.bytes = bytes;
  r.truncated = truncated != 0;
  return r;
}

ProcessFetcher::ProcessFetcher(EventLoop& loop, std::string program)
    : loop_(loop), program_(std::move(program)) {}

Task<Result<FetchResult>> ProcessFetcher::Get(std::string url, FetchOptions opts) {
  if (!AllowedScheme(url)) co_return Error{"refused URL " + url + ": only http and https"};
  CommandSpec cmd;
  cmd.argv = FetchArgs(program_, url, opts);
  cmd.program = program_;
  // With a timeout of 5000 ms the helper gets 7000 ms, so libcurl's own time-out normally comes
  // first and its reason is reported.
  cmd.limit = opts.timeout + kHelperGrace;
  cmd.max_out = 64 * 1024;
  cmd.max_err = 64 * 1024;
  Result<CmdResult> run = co_await RunCommand(loop_, std::move(cmd));
  if (!run.ok()) co_return Error{"download helper for " + url + ": " + run.error()};
  if (run->timed_out)
    co_return Error{"download helper for " + url + ": no answer within " +
                    std::to_string(opts.timeout.count()) + " ms"};
  Result<FetchResult> r = ParseReport(run->out);
  co_return r;
}

int FetchMain(const std::vector<std::string>& args) {
  if (args.size() != 6 || args[1] != kFetchFlag) {
    Report("error usage: " + std::string(kFetchFlag) + " URL OUT_PATH TIMEOUT_MS MAX_BODY");
    return 2;
  }
  const std::string& url = args[2];
  const std::string& out_path = args[3];
  char* end = nullptr;
  const long long timeout_ms = std::strtoll(args[4].c_str(), &end, 10);
  const long long max_body = std::strtoll(args[5].c_str(), &end, 10);
  if (!AllowedScheme(url)) return Report("error refused URL: only http and https");
  if (timeout_ms <= 0 || max_body < 0) return Report("error bad time limit or body bound");

  CurlLib curl;
  if (std::string why = curl.Load(); !why.empty()) return Report("error " + OneLine(why));
  Sink sink;
  sink.max = max_body;
  UniqueFd out;
  if (!out_path.empty()) {
    // Opened before the transfer, so an existing file is emptied even if the download then fails.
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    out.Reset(
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid()) return Report("error open " + out_path + ": " + ErrnoText(errno));
    sink.fd = out.get();
  }
  CURL* h = curl.easy_init();
  if (!h) return Report("error cannot create an HTTP client");
  sink.curl = &curl;
  sink.handle = h;
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Redirect targets do not pass through AllowedScheme, so libcurl itself has to hold to the two
  // schemes; a library that does not know these options returns an error, and the fetch stops
  // here.
  if (curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    curl.easy_cleanup(h);
    return Report("error the HTTP client cannot restrict protocols");
  }
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string reason = curl.easy_strerror(rc);
  curl.easy_cleanup(h);

  // Checked before rc, since the stop made by OnBody leaves rc as a write error although the
  // server did answer.
  if (sink.not_success && status > 0) return Report("ok " + std::to_string(status) + " 0 0");
  if (sink.too_long)
    return Report("error body of " + url + " is longer than " + std::to_string(max_body) +
                  " bytes");
  if (sink.write_errno != 0)
    return Report("error write " + out_path + ": " + ErrnoText(sink.write_errno));
  // Truncation also ends in a write error, yet counts as success.
  if (rc != CURLE_OK && !(sink.truncated && status > 0))
    return Report("error " + OneLine(url + ": " + reason));
  return Report("ok " + std::to_string(status) + " " + std::to_string(sink.bytes) + " " +
                (sink.truncated ? "1" : "0"));
}

}  // namespace agent::fetch
