// A gRPC client connection on the event loop: HTTP/2 over plain TCP (h2c with prior knowledge)
// through nghttp2, unary calls only.
//
// One Channel is one HTTP/2 connection to one target. It connects lazily: the first call (or
// Connect()) dials, later calls reuse the connection; it is READY once the server's HTTP/2
// SETTINGS have arrived. When the server goes away (GOAWAY, closed socket) the channel falls back
// to IDLE and the next call dials again (calls already running on a connection that sent GOAWAY
// finish there); a failed dial puts it in TRANSIENT_FAILURE for a back-off period (1 s, growing by
// 1.6 up to 120 s, each within +-20%), during which calls fail at once with UNAVAILABLE, then it is
// IDLE again.
//
// Loop thread only. Every call completes exactly once, on the loop, never from inside Call itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/event_loop.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"

namespace agent::rpc {

// The gRPC status codes.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", ... "Unauthenticated";
// "Code(N)" for other numbers.
std::string CodeName(Code c);

struct RpcStatus {
  Code code = Code::kOk;
  std::string message;  // grpc-message, percent-decoded; or the client's own description
  bool ok() const { return code == Code::kOk; }
  // "rpc error: code = Unavailable desc = <message>".
  std::string ErrorText() const;
};

struct RpcResult {
  RpcStatus status;
  std::string response;  // the serialized reply message (empty unless ok)
};

enum class ConnState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
const char* ConnStateName(ConnState s);
// TRANSIENT_FAILURE or SHUTDOWN.
inline bool IsFailureState(ConnState s) {
  return s == ConnState::kTransientFailure || s == ConnState::kShutdown;
}

struct ChannelOptions {
  // Honour the environment's proxy settings (grpc_proxy, then https_proxy, then http_proxy; hosts
  // in no_grpc_proxy or no_proxy are reached directly) through an HTTP CONNECT tunnel.
  bool use_proxy = false;
  // Largest message sent or received; larger ones fail with RESOURCE_EXHAUSTED.
  size_t max_message_bytes = 16u << 20;
  // Reconnect back-off after a failed dial.
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{120000};
  double backoff_multiplier = 1.6;
  // Each back-off period is drawn within +-jitter of its nominal length (from the loop's Env),
  // so that many agents do not redial a restarted server in step. 0 keeps it exact.
  double backoff_jitter = 0.2;
  // A dial (name resolution, TCP, proxy tunnel, the server's HTTP/2 SETTINGS) that takes longer
  // fails.
  std::chrono::milliseconds connect_timeout{20000};
};

// The proxy ("host:port") that a channel to `target` with use_proxy would go through under the
// present environment; "" when it would connect directly (no proxy set, the host is exempted by
// no_grpc_proxy/no_proxy, or the proxy setting is unusable).
std::string ProxyFor(std::string_view target);

class Channel {
 public:
  // Prepares a channel to `target` ("host:port", "[v6]:port"); nothing is dialled yet. An empty
  // or malformed target is an error. Names that are not numeric addresses are resolved on `pool`
  // (inline, blocking, when `pool` is null). `loop` (and `pool`) must outlive the channel.
  static Result<std::unique_ptr<Channel>> Dial(EventLoop& loop, WorkPool* pool, std::string target,
                                               ChannelOptions opts = {});
  // Close(), then frees the connection.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& target() const;
  ConnState State() const;
  // Starts dialling when IDLE (calls do this themselves).
  void Connect();

  // One unary call of `method` ("/zantor3.Transfer/Update") with the serialized `request`. The
  // deadline is `timeout` from now: 0 or less fails at once with DEADLINE_EXCEEDED ("context
  // deadline exceeded") and sends nothing; when it passes the stream is reset and the call fails
  // the same way. `done` runs once on the loop with the outcome.
  void Call(std::string_view method, std::string request, std::chrono::milliseconds timeout,
            std::function<void(RpcResult)> done);
  // The same as an awaitable.
  Task<RpcResult> Unary(std::string method, std::string request, std::chrono::milliseconds timeout);

  // SHUTDOWN: the connection is closed and calls still running end with CANCELLED. Idempotent.
  void Close();

  class Impl;

 private:
  explicit Channel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::rpc
