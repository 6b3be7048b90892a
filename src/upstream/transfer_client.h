// The transfer client: the five calls through which every metric value leaves the host, all to
// the Transfer service. One attempt per call; callers own retries and spooling.
//
//   Update       the agent's own batches; fixed transfer.addr or a "transferns" server; cached
//                connections (the transfer GrpcCache).
//   StringUpdate string-valued batches; fixed address or "transferns"; one connection per call.
//   UpdateGary   the agent's own batches to the gray cluster ("transfergray" only); one connection
//                per call.
//   ThirdPartUpload / ThirdPartGaryUpload
//                a complete request pushed by a local program; result table for the pusher.
//
// The one-per-call connections honour a proxy named in the environment; the cached ones never use
// a proxy. No log line carries the token. Thread-safe: any number of calls may run at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "upstream/grpc_cache.h"
#include "upstream/stats.h"
#include "upstream/transfer_sender.h"
#include "zantor3.pb.h"

namespace agent {

// Result table of the third-party calls ("Total", "Valid", "Invalid", "SessionId"/"SessionID",
// "Message", "RetCode"): numbers and texts, written as a JSON object with sorted keys.
using ResInfo = std::map<std::string, json::Value>;

struct ThirdPartResult {
  Status status;
  ResInfo resInfo;
};

// Return codes of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetDialFailed = 110106;
inline constexpr int64_t kRetEmptyToken = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

class TransferClient : public TransferSender {
 public:
  // Settings are read from `cfg` at every call (transfer.addr, .timeout, .token, ip). `cache` is
  // the transfer connection cache. `gauge` sets transfer_connections_create (may be empty).
  TransferClient(ConfigHolder& cfg, NameContainer& names, GrpcCache& cache, UpstreamStats& stats,
                 GaugeSetFn gauge = nullptr);

  // TransferSender: the batch as the pipeline holds it. `attempt` 0 is a first attempt (only a
  // first attempt logs the request).
  Status Update(const std::vector<MetricValuePtr>& batch, int attempt) override;
  Status UpdateGary(const std::vector<MetricValuePtr>& batch) override;

  // The same calls on wire records.
  Status Update(const std::vector<zantor3::TransferRequest::MetricValue>& values, int retry);
  Status UpdateGary(const std::vector<zantor3::TransferRequest::MetricValue>& values);
  Status StringUpdate(const std::vector<zantor3::TransferStringRequest::MetricValue>& values);

  // `req` is complete as the pusher sent it; its Ip and SessionId are filled in place when empty.
  ThirdPartResult ThirdPartUpload(zantor3::TransferRequest& req, int retry);
  ThirdPartResult ThirdPartGaryUpload(zantor3::TransferRequest& req, int retry);

 private:
  // transfer.addr, else a "transferns" server; nullopt when there is none.
  std::optional<std::string> TransferAddr(const GlobalConfig& cfg) const;
  // Update on a filled request (values already in place).
  Status SendCached(zantor3::TransferRequest& req, const GlobalConfig& cfg, int retry);
  Status SendGray(zantor3::TransferRequest& req, const GlobalConfig& cfg);

  ConfigHolder& cfg_;
  NameContainer& names_;
  GrpcCache& cache_;
  UpstreamStats& stats_;
  GaugeSetFn gauge_;
};

}  // namespace agent
