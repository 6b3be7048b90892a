// The inside of a Channel, shared by its two units: grpc_channel.cpp (HTTP/2 streams, calls,
// socket I/O) and grpc_dial.cpp (name resolution, TCP, the proxy tunnel, the HTTP/2 preface).
// Nothing outside upstream/grpc_*.cpp includes it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/file.h"
#include "base/pool.h"
#include "upstream/grpc_channel.h"
#include "upstream/grpc_proxy.h"
#include "upstream/grpc_reply.h"

namespace agent::rpc {

// The result of a call that failed with `code`.
inline RpcResult Failure(Code code, std::string message) {
  return RpcResult{RpcStatus{code, std::move(message)}, {}};
}

struct Conn;

// One unary call, from Call() until its outcome is known.
struct CallState {
  uint64_t id = 0;
  std::string path;
  std::string request;            // released once framed
  unsigned char prefix[5] = {0};  // compression flag and big-endian length
  size_t total = 0;               // bytes of prefix + request
  size_t sent = 0;                // of them framed so far
  MonoTime deadline;
  EventLoop::TimerId timer = 0;
  std::function<void(RpcResult)> done;
  Conn* conn = nullptr;  // while its stream is open
  int32_t stream = 0;

  // The reply as it arrives.
  ReplyHead reply_head;
  ReplyDeframer reply;
};

// One connection attempt and, once it succeeds, the HTTP/2 connection.
struct Conn {
  enum class Phase { kTcp, kProxy, kH2 };
  Phase phase = Phase::kTcp;
  UniqueFd fd;
  nghttp2_session* session = nullptr;
  std::vector<Addr> addrs;  // tried in turn
  size_t next_addr = 0;
  std::string last_error;  // of the previous address
  std::string peer;        // the address being dialled
  bool settings_seen = false;
  bool ready = false;           // the server's SETTINGS arrived: the dial succeeded
  bool no_new_streams = false;  // GOAWAY received, or stream ids used up
  uint32_t goaway_code = 0;
  std::string error;  // set when the connection failed; it is then dropped
  std::string out;    // bytes waiting for the socket
  size_t out_off = 0;
  std::string proxy_reply;
  uint32_t events = 0;
  int streams = 0;  // calls attached
  Channel::Impl* impl = nullptr;

  ~Conn() {
    if (session) nghttp2_session_del(session);
  }
  size_t Pending() const { return out.size() - out_off; }
};

class Channel::Impl {
 public:
  Impl(EventLoop& loop, WorkPool* pool, std::string target, HostPort hp, ChannelOptions opts,
       std::optional<Proxy> proxy)
      : loop_(loop),
        pool_(pool),
        target_(std::move(target)),
        hp_(std::move(hp)),
        opts_(opts),
        proxy_(std::move(proxy)),
        backoff_(opts.initial_backoff) {}
  ~Impl() {
    Close();
    alive_.reset();
  }

  const std::string& target() const { return target_; }
  ConnState State() const { return state_; }

  void Connect() {
    if (state_ == ConnState::kIdle) StartDial();
  }

  void Call(std::string_view method, std::string request, std::chrono::milliseconds timeout,
            std::function<void(RpcResult)> done);
  void Close();

 private:
  // nghttp2 callbacks.
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user);
  static int OnSendData(nghttp2_session* s, nghttp2_frame* frame, const uint8_t* framehd,
                        size_t length, nghttp2_data_source*, void* user);
  static ssize_t OnReadBody(nghttp2_session* s, int32_t stream, uint8_t*, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void*);
  static ssize_t OnReadLength(nghttp2_session*, uint8_t, int32_t, int32_t conn_window,
                              int32_t stream_window, uint32_t max_frame, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*);
  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data,
                         size_t len, void* user);
  static int OnStreamClose(nghttp2_session* s, int32_t stream, uint32_t error_code, void* user);
  static const nghttp2_session_callbacks* Callbacks();
  // The call on `stream` of `c`, or null when it has ended (streams carry the call's id, so a
  // stream outliving its call finds nothing).
  CallState* Find(Conn* c, int32_t stream) {
    void* data = nghttp2_session_get_stream_user_data(c->session, stream);
    auto it = calls_.find(reinterpret_cast<uintptr_t>(data));
    if (it == calls_.end()) return nullptr;
    CallState* call = it->second.get();
    return call->conn == c && call->stream == stream ? call : nullptr;
  }

  // Dialling.
  void StartDial();
  void OnResolved(uint64_t seq, Resolved r);
  // Connects to the next address of `c`; dial failure when none is left. May drop `c`.
  void TryNextAddress(Conn* c);
  void OnEvent(Conn* c, uint32_t events);
  void OnTcpConnected(Conn* c);
  void ReadProxyReply(Conn* c);
  void StartH2(Conn* c, std::string_view early);
  void FailDial(std::string why);

  // Streams.
  void Submit(Conn* c, CallState* call);
  void ReadSocket(Conn* c);
  void Flush(Conn* c);
  void SetInterest(Conn* c);
  // Acts on what happened to `c` during the last event: failure, GOAWAY, readiness, drained.
  // May drop `c`; nothing may touch it afterwards.
  void Review(Conn* c);
  // Closes `c` and ends its calls with `status`.
  void Drop(std::unique_ptr<Conn> c, const RpcStatus& status);
  std::unique_ptr<Conn> Take(Conn* c);

  void OnReplyBytes(CallState* call, const uint8_t* data, size_t len);
  RpcStatus Outcome(const CallState& call, uint32_t h2_error, const Conn& c) const;
  // Resets the call's stream and detaches the call from it.
  void ResetStream(CallState* call, uint32_t h2_error);
  // Ends the call: its outcome goes to the loop, the call is freed.
  void Complete(CallState* call, RpcResult result);
  void OnDeadline(uint64_t id);
  std::string Where() const { return proxy_ ? target_ + " via proxy " + proxy_->text : target_; }

  EventLoop& loop_;
  WorkPool* pool_;
  const std::string target_;
  const HostPort hp_;
  const ChannelOptions opts_;
  const std::optional<Proxy> proxy_;

  ConnState state_ = ConnState::kIdle;
  std::unique_ptr<Conn> conn_;                   // dialling or in use
  std::vector<std::unique_ptr<Conn>> draining_;  // finishing their calls after GOAWAY
  std::unordered_map<uint64_t, std::unique_ptr<CallState>> calls_;
  std::deque<CallState*> waiting_;  // for a connection
  uint64_t next_id_ = 1;
  uint64_t dial_seq_ = 0;
  EventLoop::TimerId connect_timer_ = 0;
  EventLoop::TimerId backoff_timer_ = 0;
  std::chrono::milliseconds backoff_;
  std::string last_error_;
  // Name resolution on the pool reports back through a weak reference to this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace agent::rpc
