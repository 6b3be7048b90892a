// The two gRPC services of the gateway, on gRPC's callback interface: a call waiting for the
// store holds no thread.
//
// Transfer: Update (and StringUpdate for the values that are numbers) maps every value to a
// sample and answers once the store has taken them: success with "Invalid" = values that could
// not become samples plus samples the store refused (and "Message" its reason), or UNAVAILABLE
// when the store could not be written now, so the agent retries and spools.
// HeartBeater: assignments from the AssignmentStore, liveness and version reports counted per
// agent.
#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/agents.h"
#include "gateway/assignments.h"
#include "gateway/counters.h"
#include "gateway/write_client.h"
#include "zantor3.grpc.pb.h"

namespace gateway {

// A StringUpdate value as a number: the whole text (blanks around it allowed) must read as one.
bool ParseNumber(const std::string& text, double& out);

class TransferService final : public zantor3::Transfer::CallbackService {
 public:
  TransferService(RemoteWriteClient& client, Counters& counters, AgentTable& agents);

  grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* ctx,
                                   const zantor3::TransferRequest* req,
                                   zantor3::TransferResponse* resp) override;
  grpc::ServerUnaryReactor* StringUpdate(grpc::CallbackServerContext* ctx,
                                         const zantor3::TransferStringRequest* req,
                                         zantor3::TransferStringResponse* resp) override;

 private:
  RemoteWriteClient& client_;
  Counters& counters_;
  AgentTable& agents_;
};

class HeartbeatService final : public zantor3::HeartBeater::CallbackService {
 public:
  HeartbeatService(AssignmentStore& store, Counters& counters, AgentTable& agents);

  grpc::ServerUnaryReactor* KernelLogConf(grpc::CallbackServerContext* ctx,
                                          const zantor3::KernelLogConfRequest* req,
                                          zantor3::KernelLogConfResponse* resp) override;
  grpc::ServerUnaryReactor* HeartbeatAlive(grpc::CallbackServerContext* ctx,
                                           const zantor3::HeartbeatAliveRequest* req,
                                           zantor3::HeartbeatAliveResponse* resp) override;
  grpc::ServerUnaryReactor* MonitorItems(grpc::CallbackServerContext* ctx,
                                         const zantor3::MonitorItemsRequest* req,
                                         zantor3::MonitorItemsResponse* resp) override;
  grpc::ServerUnaryReactor* ReportVersion(grpc::CallbackServerContext* ctx,
                                          const zantor3::ReportVersionRequest* req,
                                          zantor3::ReportVersionResponse* resp) override;

 private:
  AssignmentStore& store_;
  Counters& counters_;
  AgentTable& agents_;
};

}  // namespace gateway
