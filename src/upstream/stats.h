// Statistics of the upstream calls: the "upstream" scope of the statistics store (http/stats.h),
// written by the transfer and heartbeat clients and read by the statistics document. Loop thread
// only, like the clients that write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/clusters.h"

namespace agent {

// Pushed requests passed on to one transfer cluster.
struct ThirdPartStats {
  int64_t SuccessNum = 0;
  int64_t CurrentLatency = 0;
  int64_t MaxLatency = 0;
  int64_t InvalidPoints = 0;
};

struct UpstreamStats {
  // Update (the agent's own batches, main cluster).
  int64_t TransferSuccessNum = 0;
  int64_t TransferCurrentLatency = 0;
  int64_t TransferMaxLatency = 0;
  int64_t TransferCreateGrpcConnections = 0;
  // ThirdPartUpload / ThirdPartGrayUpload.
  ThirdPartStats ThirdPart;
  ThirdPartStats ThirdPartGray;
  // Heartbeat calls.
  int64_t HbsCreateGrpcConnections = 0;

  ThirdPartStats& ThirdPartOf(Cluster c) { return c == Cluster::kGray ? ThirdPartGray : ThirdPart; }
};

}  // namespace agent
