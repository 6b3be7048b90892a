/*
 * Carries one call from connection to reply: obtain a channel, let the caller build its request
 * for that address, send it, and sort the result into a stage. Local owners hold the connection,
 * so every return path releases it. The in-flight set links Call to Stop: a channel is listed only
 * while its call is awaited, and Stop closes those listed.
 */
#include "upstream/outbound.h"

#include <chrono>
#include <memory>

namespace agent {

Task<CallOutcome> Outbound::Call(Route route, std::string method, int64_t timeout_s,
                                 Prepare prepare) {
  // Refers to the callback in this frame, which stays alive because the inner call is awaited
  // here.
  AsyncPrepare async = [&prepare](const std::string& addr,
                                  bool new_conn) -> Task<Result<std::string>> {
    co_return prepare(addr, new_conn);
  };
  CallOutcome out = co_await Call(std::move(route), std::move(method), timeout_s, std::move(async));
  co_return out;
}

Task<CallOutcome> Outbound::Call(Route route, std::string method, int64_t timeout_s,
                                 AsyncPrepare prepare) {
  CallOutcome out;
  if (stopped_) {
    out.stage = CallOutcome::kConnectFailed;
    out.error = "the agent is stopping";
    co_return out;
  }

  // Only one of the two owners is filled, depending on the policy; the raw pointer borrows from it
  // and must not outlive this frame.
  GrpcConnPtr cached;
  std::unique_ptr<rpc::Channel> own;
  rpc::Channel* channel = nullptr;
  if (route.policy == ConnPolicy::kPerCall) {
    rpc::ChannelOptions opts;
    opts.use_proxy = true;
    Result<std::unique_ptr<rpc::Channel>> dialled =
        rpc::Channel::Dial(loop_, pool_, route.addr, opts);
    if (!dialled.ok()) {
      // The stage keeps its initial value, kConnectFailed, here and in the cached branch.
      out.error = dialled.error();
      co_return out;
    }
    own = std::move(dialled).value();
    channel = own.get();
    out.addr = route.addr;
    out.new_conn = true;
  } else {
    Result<TakenConn> taken = route.policy == ConnPolicy::kCachedAny
                                  ? route.cache->GetOneConn(route.addr)
                                  : route.cache->GetConnTo(route.addr);
    if (!taken.ok()) {
      out.error = taken.error();
      co_return out;
    }
    cached = std::move(taken->conn);
    channel = cached->C.get();
    out.addr = taken->existed_addr.empty() ? route.addr : taken->existed_addr;
    out.new_conn = taken->is_new_created;
  }
  if (out.new_conn && route.on_new_conn) route.on_new_conn();

  Result<std::string> request = co_await prepare(out.addr, out.new_conn);
  if (!request.ok()) {
    out.stage = CallOutcome::kRejected;
    out.error = request.error();
    co_return out;  // the connection goes back (or is closed) on the way out
  }
  // Stop cannot reach this call through the set, since its channel is not yet listed, so the flag
  // must be tested again after the wait.
  if (stopped_) {  // stopped while the request was built
    out.stage = CallOutcome::kCallFailed;
    out.error = "the agent is stopping";
    co_return out;
  }

  in_flight_.insert(channel);
  rpc::RpcResult r = co_await channel->Unary(std::move(method), std::move(request).value(),
                                             std::chrono::seconds(timeout_s));
  in_flight_.erase(channel);

  out.status = std::move(r.status);
  if (!out.status.ok()) {
    out.stage = CallOutcome::kCallFailed;
    out.error = out.status.ErrorText();
    // Every idle connection to the failing server goes; this one is closed when given back.
    if (route.clear_on_failure && route.cache) route.cache->ClearConn({out.addr});
    co_return out;
  }
  out.stage = CallOutcome::kOk;
  out.reply = std::move(r.response);
  co_return out;
}

void Outbound::Stop() {
  stopped_ = true;
  std::set<rpc::Channel*> open;
  // Emptied before closing, so a call that resumes and erases its channel cannot disturb the
  // iteration. Erasing an absent entry does nothing.
  open.swap(in_flight_);
  for (rpc::Channel* c : open) c->Close();
}

}  // namespace agent
