// The transfer client: the calls through which every metric value leaves the host, all to the
// Transfer service, each one attempt (callers own retries and spooling).
//
//   Send(kMain)    the agent's own batches: transfer.addr or a "transferns" server, cached
//                  connections (the transfer GrpcCache); a failure drops that server's idle
//                  connections. ("Update")
//   Send(kGray)    the same batch to the gray cluster: "transfergray" only, a connection per call.
//                  ("UpdateGary")
//   StringUpdate   string-valued batches: transfer.addr or "transferns", a connection per call.
//   ThirdPartUpload(kMain / kGray)
//                  a complete request pushed by a local program, with a result table for it.
//
// Connections per call honour a proxy named in the environment; cached ones never use one. No log
// line carries the token. Loop thread only; any number of calls may be in flight.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "config/clusters.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "upstream/batch.h"
#include "upstream/grpc_cache.h"
#include "upstream/outbound.h"
#include "upstream/stats.h"
#include "zantor3_lite.pb.h"

namespace agent {

// Result table of the third-party calls ("Total", "Valid", "Invalid", "SessionId"/"SessionID",
// "Message", "RetCode"): numbers and texts, written as a JSON object with sorted keys.
using ResInfo = std::map<std::string, json::Value>;

struct ThirdPartResult {
  Status status;
  ResInfo res_info;
};

// Return codes of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetDialFailed = 110106;
inline constexpr int64_t kRetEmptyToken = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// The batch sender's view of the client (the pipeline's seam): one attempt to one cluster.
class TransferSender {
 public:
  virtual ~TransferSender() = default;
  // `attempt` 0, 1 or 2 (only a first attempt to the main cluster logs the request).
  virtual Task<Status> Send(Cluster cluster, std::shared_ptr<const EncodedBatch> batch,
                            int attempt) = 0;
};

class TransferClient : public TransferSender {
 public:
  // Settings are read from `cfg` at every call (transfer.addr, .timeout, .token, ip). `cache` is
  // the transfer connection cache.
  TransferClient(Outbound& out, ConfigHolder& cfg, NameContainer& names, GrpcCache& cache,
                 UpstreamStats& stats);

  Task<Status> Send(Cluster cluster, std::shared_ptr<const EncodedBatch> batch,
                    int attempt) override;
  Task<Status> StringUpdate(std::vector<zantor3lite::TransferStringRequest::MetricValue> values);
  // `req` is complete as the pusher sent it; its Ip and SessionId are filled in place when empty,
  // so passing the same request on to the gray cluster sends the filled values. `req` must stay
  // alive until the call completes.
  Task<ThirdPartResult> ThirdPartUpload(Cluster cluster, zantor3lite::TransferRequest* req,
                                        int retry);

 private:
  // transfer.addr, else a "transferns" server; nullopt when there is none.
  std::optional<std::string> MainAddr(const GlobalConfig& cfg) const;
  Task<Status> SendMain(std::shared_ptr<const EncodedBatch> batch, int attempt);
  Task<Status> SendGray(std::shared_ptr<const EncodedBatch> batch);

  Outbound& out_;
  ConfigHolder& cfg_;
  NameContainer& names_;
  GrpcCache& cache_;
  UpstreamStats& stats_;
};

}  // namespace agent
