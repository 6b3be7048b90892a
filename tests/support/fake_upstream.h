// An in-process upstream server for tests: the Transfer and HeartBeater services of the agent's
// protocol on a loopback address (127.0.0.2, 127.0.0.3, ... stand for several servers). It records
// what it receives and can be told to fail calls, reject values or answer slowly.
//
//   agent::testing::FakeUpstream server("127.0.0.2");
//   ASSERT_TRUE(server.ok());
//   server.SetFail(true);                 // every call answers UNAVAILABLE
//   server.SetInvalid(2);                 // Update replies carry Invalid = 2
//   ... server.Addr() == "127.0.0.2:<port>"
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zantor3.grpc.pb.h"

namespace agent::testing {

class FakeUpstream {
 public:
  struct Options {
    std::string ip = "127.0.0.2";
    int port = 0;
    bool record = true;
    // Largest request accepted; 0 keeps gRPC's default (4 MiB).
    int max_receive_bytes = 0;
    // Streams a client may have open at once (HTTP/2 SETTINGS); 0 keeps gRPC's default.
    int max_concurrent_streams = 0;
  };

  // Listens on ip with a port of the system's choice (or `port` when non-zero).
  // With `record` false only the counters are kept (for benchmarks).
  explicit FakeUpstream(const std::string& ip = "127.0.0.2", int port = 0, bool record = true);
  explicit FakeUpstream(const Options& opts);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  std::string Addr() const { return ip_ + ":" + std::to_string(port_); }

  // Stops serving (connections are closed); Restart listens again on the same address.
  void Shutdown();
  bool Restart();

  // Behaviour, changeable at any time.
  void SetFail(bool fail, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);
  // Every call answers `code` with `message` (which the server percent-encodes on the wire).
  void SetFail(bool fail, grpc::StatusCode code, const std::string& message);
  // Fails the next `n` calls (any method) with UNAVAILABLE, then behaves as set.
  void SetFailNext(int n);
  // Invalid count of Update/StringUpdate replies; -1 means "all values".
  void SetInvalid(int64_t n);
  // Total count of replies; -1 (default) means "the number of values received".
  void SetTotal(int64_t n);
  void SetLatency(int64_t ms);
  void SetMessage(const std::string& m);
  // Pause before answering.
  void SetDelay(std::chrono::milliseconds d);
  void SetMonitorItems(const zantor3::MonitorItemsResponse& r);
  void SetKlogConfs(const zantor3::KernelLogConfResponse& r);

  // What arrived (copies).
  std::vector<zantor3::TransferRequest> Updates() const;
  std::vector<zantor3::TransferStringRequest> StringUpdates() const;
  std::vector<zantor3::HeartbeatAliveRequest> Alives() const;
  std::vector<zantor3::ReportVersionRequest> Versions() const;
  std::vector<zantor3::MonitorItemsRequest> MonitorItemsCalls() const;
  std::vector<zantor3::KernelLogConfRequest> KlogCalls() const;
  // Values received by Update (successful or not).
  int64_t UpdateValues() const { return update_values_.load(); }
  // Calls of every method together, answered or failed.
  int64_t Calls() const { return calls_.load(); }
  // Distinct client connections seen (peer addresses).
  std::set<std::string> Peers() const;
  // Waits until `n` calls in total have arrived.
  bool WaitForCalls(int64_t n, std::chrono::milliseconds limit) const;
  void ClearRecords();

 private:
  class TransferImpl;
  class HbsImpl;
  static constexpr const char* kFailMessage = "fake upstream told to fail";
  struct Behaviour {
    bool fail = false;
    int fail_next = 0;
    grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
    std::string fail_message = kFailMessage;
    int64_t invalid = 0;
    int64_t total = -1;
    int64_t latency = 0;
    std::string message;
    std::chrono::milliseconds delay{0};
    zantor3::MonitorItemsResponse items;
    zantor3::KernelLogConfResponse klog;
  };
  // Registers a call; returns the behaviour to apply (after the delay).
  Behaviour Enter(grpc::ServerContext* ctx);
  // Counts a call once it is recorded.
  void Count();
  bool Start();

  std::string ip_;
  int port_ = 0;
  bool record_;
  int max_receive_bytes_ = 0;
  int max_concurrent_streams_ = 0;
  std::unique_ptr<TransferImpl> transfer_;
  std::unique_ptr<HbsImpl> hbs_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Behaviour b_;
  std::vector<zantor3::TransferRequest> updates_;
  std::vector<zantor3::TransferStringRequest> string_updates_;
  std::vector<zantor3::HeartbeatAliveRequest> alives_;
  std::vector<zantor3::ReportVersionRequest> versions_;
  std::vector<zantor3::MonitorItemsRequest> items_calls_;
  std::vector<zantor3::KernelLogConfRequest> klog_calls_;
  std::set<std::string> peers_;
  std::atomic<int64_t> update_values_{0};
  std::atomic<int64_t> calls_{0};
};

}  // namespace agent::testing
