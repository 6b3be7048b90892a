// The remote-write client: takes the encoded samples of many transfer calls, sends them to the
// store in snappy-compressed WriteRequests over HTTP POST (libcurl's multi interface on a thread
// of its own), and tells each call what became of its samples.
//
// Batching: while every request slot is busy, calls wait in a queue; the next free slot takes as
// many whole pieces as fit in one request (up to `max_batch_samples`). An idle client sends a
// call at once. Memory is bounded by `max_pending_samples` (queued plus in flight) and the number
// of requests in flight by `max_inflight`.
//
// Outcomes: 2xx accepted; network errors, 5xx and 429 mean "try again later" (the call fails, the
// agent retries and spools); any other 4xx is the store refusing the data: a request that carried
// several pieces is sent again piece by piece, so one call's bad sample never counts against
// another's, and a piece refused on its own counts as refused with the store's reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "gateway/counters.h"

namespace gateway {

using Clock = std::chrono::steady_clock;

struct WriteOptions {
  std::string url;                             // http://host:port/api/v1/write
  std::chrono::milliseconds timeout{2000};     // one request, connection included
  int64_t max_batch_samples = 2000;            // samples of one request
  int max_inflight = 4;                        // requests at the same time
  int64_t max_pending_samples = 100000;        // queued + in flight
  std::map<std::string, std::string> headers;  // extra request headers (e.g. a tenant)
  // Time kept free before a caller's deadline for the answer to travel back.
  std::chrono::milliseconds deadline_margin{200};
};

// How the store answered one request.
enum class StoreAnswer { kAccepted, kRetry, kRefused };
// 2xx accepted; transport failure (http_status 0), 5xx, 429 and anything else outside 2xx and 4xx
// retry; other 4xx refused.
StoreAnswer ClassifyAnswer(long http_status);

// Encoded WriteRequest.timeseries entries of one call, with their number of samples.
struct Piece {
  std::string series;
  int64_t samples = 0;
};

// What became of one call's samples.
struct WriteOutcome {
  bool unavailable = false;  // some samples could not be written now: the caller should retry
  int64_t written = 0;
  int64_t refused = 0;
  std::string message;  // the store's reason for a refusal, or the error
};

class RemoteWriteClient {
 public:
  RemoteWriteClient(WriteOptions opts, Counters& counters);
  ~RemoteWriteClient();  // Stop()
  RemoteWriteClient(const RemoteWriteClient&) = delete;
  RemoteWriteClient& operator=(const RemoteWriteClient&) = delete;

  // Starts the client's thread.
  agent::Status Start();
  // Hands over the pieces of one call (each at most max_batch_samples). `done` runs exactly once,
  // on the client's thread, when every piece has an outcome. Returns false, without calling
  // `done`, when the pending limit would be passed (one call is always taken when nothing is
  // pending) or the client is stopped.
  bool Submit(std::vector<Piece> pieces, Clock::time_point deadline,
              std::function<void(WriteOutcome)> done);
  // Finishes what was handed over (queued and in flight), then ends the thread.
  void Stop();

  int64_t pending_samples() const;
  const WriteOptions& options() const { return opts_; }

 private:
  struct Call;
  struct Queued;
  struct Request;

  void Run();
  // Starts requests while slots are free; called on the client's thread.
  void StartRequests();
  void Finish(Request* req, long http_status, const std::string& transport_error);
  void CompletePiece(Queued& piece, Clock::time_point now);

  WriteOptions opts_;
  Counters& counters_;
  void* multi_ = nullptr;        // CURLM*
  void* header_list_ = nullptr;  // curl_slist*
  std::thread thread_;

  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  int64_t pending_samples_ = 0;
  bool stopping_ = false;
  bool started_ = false;

  // Owned by the client's thread.
  std::vector<std::unique_ptr<Request>> in_flight_;
  std::vector<void*> idle_handles_;  // CURL*
  bool failing_ = false;             // the last request failed (logged once until it recovers)
};

}  // namespace gateway
