// An in-process gRPC C++ transfer server for the benchmarks: the callback API with every request
// decoded onto an arena, so that the server costs as little as the reference implementation
// allows and the figures speak of the client. It counts the values it receives.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/message_allocator.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zantor3.grpc.pb.h"

namespace agent::bench {

class TransferServer {
 public:
  explicit TransferServer(const std::string& ip = "127.0.0.2") {
    service_.SetMessageAllocatorFor_Update(&allocator_);
    grpc::ServerBuilder b;
    b.AddListeningPort(ip + ":0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ip_ = ip;
  }
  ~TransferServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  bool ok() const { return server_ != nullptr && port_ != 0; }
  int port() const { return port_; }
  std::string Addr() const { return ip_ + ":" + std::to_string(port_); }
  int64_t values() const { return service_.values.load(std::memory_order_relaxed); }

 private:
  class Service final : public zantor3::Transfer::CallbackService {
   public:
    grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* ctx,
                                     const zantor3::TransferRequest* req,
                                     zantor3::TransferResponse* resp) override {
      values.fetch_add(req->metricvalues_size(), std::memory_order_relaxed);
      resp->set_total(req->metricvalues_size());
      resp->set_sessionid(req->sessionid());
      grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
      r->Finish(grpc::Status::OK);
      return r;
    }
    std::atomic<int64_t> values{0};
  };

  // Request and reply of one call on one arena: no allocation per value.
  class ArenaMessages
      : public grpc::MessageHolder<zantor3::TransferRequest, zantor3::TransferResponse> {
   public:
    ArenaMessages() {
      set_request(google::protobuf::Arena::CreateMessage<zantor3::TransferRequest>(&arena_));
      set_response(google::protobuf::Arena::CreateMessage<zantor3::TransferResponse>(&arena_));
    }
    void Release() override { delete this; }

   private:
    google::protobuf::Arena arena_;
  };

  class Allocator
      : public grpc::MessageAllocator<zantor3::TransferRequest, zantor3::TransferResponse> {
   public:
    grpc::MessageHolder<zantor3::TransferRequest, zantor3::TransferResponse>* AllocateMessages()
        override {
      return new ArenaMessages;
    }
  };

  Service service_;
  Allocator allocator_;
  std::unique_ptr<grpc::Server> server_;
  std::string ip_;
  int port_ = 0;
};

}  // namespace agent::bench
