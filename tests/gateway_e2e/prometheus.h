// A real Prometheus for the gateway's end-to-end tests: Debian's prometheus binary with the
// remote-write receiver on, a throwaway storage directory, a free port on 127.0.0.1, an
// out-of-order window of an hour (so replayed values are kept) and no scraping. It dies with
// the test process. Also a PromQL query helper.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/process.h"

namespace gateway::testing {

// One series of a query answer: its labels and its (time in ms, value) points.
struct Series {
  std::map<std::string, std::string> labels;
  std::vector<std::pair<int64_t, double>> points;
};

class Prometheus {
 public:
  // Starts it in `dir` and waits (up to 60 s) until it is ready. Check ok().
  explicit Prometheus(const std::string& dir);
  ~Prometheus();
  bool ok() const { return ready_; }
  int port() const { return port_; }
  std::string WriteUrl() const;
  std::string Stderr() const;

  // Stops it (SIGTERM) and waits for the exit.
  void Stop();
  // Starts it again on the same port and data; true once ready.
  bool Restart();

  // Runs a PromQL query (instant, at `time` in Unix seconds when given) and returns the series
  // of a vector or matrix answer; empty on any failure.
  std::vector<Series> Query(const std::string& promql, double time = 0) const;

 private:
  bool StartProcess();
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<agent::testing::ChildProcess> proc_;
};

// A GET on 127.0.0.1:port; the body of a 200 answer, or "".
std::string HttpGet(const std::string& ip, int port, const std::string& target);
// A POST of a JSON body; the whole answer (status line included).
std::string HttpPost(const std::string& ip, int port, const std::string& target,
                     const std::string& body);
// Percent-encoding for a query parameter.
std::string UrlEncode(const std::string& s);

}  // namespace gateway::testing
