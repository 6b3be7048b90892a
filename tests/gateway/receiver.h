// A small real remote-write receiver for the gateway's tests and benchmark: libmicrohttpd on
// 127.0.0.1, snappy-decompresses each POST body and decodes (or, in counting mode, only counts)
// the WriteRequest. What it answers is up to a policy (204 by default).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "remote_write.pb.h"

struct MHD_Daemon;

namespace gateway::testing {

// One request as received.
struct Received {
  std::string content_encoding;
  std::string content_type;
  std::string version;  // X-Prometheus-Remote-Write-Version
  int64_t samples = 0;
  prometheus::WriteRequest request;  // decoded (not in counting mode)
  int status = 0;                    // what was answered
};

// A decoded sample: its labels as "name=value" joined by "," in their order, value, time stamp.
struct Sample {
  std::string labels;
  double value = 0;
  int64_t timestamp_ms = 0;
};
std::vector<Sample> Samples(const prometheus::WriteRequest& req);
// Samples in the snappy-free WriteRequest bytes (walks the wire form without decoding labels).
int64_t CountSamples(const std::string& raw);

class RemoteWriteReceiver {
 public:
  // The answer to one request: status and body.
  struct Answer {
    int status = 204;
    std::string body;
  };
  using Policy = std::function<Answer(const Received&)>;

  // `counting`: only count samples (benchmarks); otherwise keep every decoded request.
  explicit RemoteWriteReceiver(bool counting = false);
  ~RemoteWriteReceiver();
  RemoteWriteReceiver(const RemoteWriteReceiver&) = delete;
  RemoteWriteReceiver& operator=(const RemoteWriteReceiver&) = delete;

  agent::Status Start();
  int port() const { return port_; }
  std::string Url() const;
  void SetPolicy(Policy p);

  int64_t requests() const { return requests_.load(); }
  // Samples of the requests answered with 2xx.
  int64_t accepted_samples() const { return accepted_.load(); }
  std::vector<Received> Log() const;
  // Samples of the requests answered with 2xx, in arrival order (not in counting mode).
  std::vector<Sample> AcceptedSamples() const;

 private:
  friend struct ReceiverAccess;
  bool counting_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  mutable std::mutex mu_;
  Policy policy_;
  std::vector<Received> log_;
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> accepted_{0};
};

}  // namespace gateway::testing
