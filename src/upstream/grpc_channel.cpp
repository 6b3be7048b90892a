/*
 * Turns unary calls into HTTP/2 streams and back again. Call frames a request and either submits
 * it at once or queues it until a connection is up. The nghttp2 callbacks then move bytes between
 * the session, the connection's output buffer and the call's reply, and Complete posts the outcome
 * to the loop. Errors, SETTINGS and GOAWAY are first just noted on the Conn; Review later turns
 * them into channel state and may destroy the Conn. That is why Call and OnDeadline run Flush
 * first, Review second, and do not touch the connection afterwards. calls_ owns the calls, while
 * waiting_ holds plain pointers into it.
 */
#include "upstream/grpc_channel.h"

#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/memory.h"
#include "base/text.h"
#include "upstream/grpc_channel_impl.h"

namespace agent::rpc {

namespace {

using std::chrono::milliseconds;

// Frames are generated only while less than this waits to be written to the socket.
constexpr size_t kOutHighWater = 256 << 10;
// Socket reads per readiness event, of kReadChunk bytes each.
constexpr size_t kReadChunk = 64 << 10;
// Together with kReadChunk this caps one readiness event at 16 * 64 KiB = 1 MiB, so a fast sender
// cannot hold the loop thread for long.
constexpr int kReadsPerEvent = 16;
constexpr const char* kUserAgent = "agent-grpc nghttp2/" NGHTTP2_VERSION;
constexpr const char* kClosing = "grpc: the client connection is closing";
constexpr const char* kDeadline = "context deadline exceeded";
// The grpc-timeout header counts whole milliseconds, and a server that keeps its clock in them
// runs out of the time we gave it up to a couple of milliseconds before our own timer fires.
constexpr milliseconds kServerClockSlack{2};

// "100m", "3S", ...: at most eight digits, rounded up.
std::string TimeoutHeader(std::chrono::nanoseconds left) {
  // Rounding up keeps a small remainder from becoming zero: 2.3 ms gives "3m", and a deadline
  // already passed still gives "1m". The unit grows once eight digits no longer fit: 100000000 ms
  // becomes "100000S".
  int64_t ms = std::chrono::ceil<milliseconds>(left).count();
  if (ms < 1) ms = 1;
  if (ms <= 99999999) return std::to_string(ms) + "m";
  int64_t s = (ms + 999) / 1000;
  if (s <= 99999999) return std::to_string(s) + "S";
  int64_t m = (s + 59) / 60;
  if (m <= 99999999) return std::to_string(m) + "M";
  return std::to_string(std::min<int64_t>((m + 59) / 60, 99999999)) + "H";
}

// Reached through Outcome when the reply carried no grpc-status and its HTTP status is not 200,
// for example a 503 from something in between, which becomes kUnavailable.
Code CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// Used when a stream ended with an HTTP/2 error and no grpc-status. Codes without a case of their
// own, such as PROTOCOL_ERROR, become kInternal.
Code CodeOfReset(uint32_t h2_error) {
  switch (h2_error) {
    case NGHTTP2_CANCEL:
      return Code::kCancelled;
    case NGHTTP2_REFUSED_STREAM:
      return Code::kUnavailable;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

// `name` is never copied, so it must outlive the frame; the callers pass literals. The value is
// copied by nghttp2 unless `flags` holds NGHTTP2_NV_FLAG_NO_COPY_VALUE, which lets a caller pass a
// string that dies before the frame is written.
nghttp2_nv Header(const char* name, const std::string& value, uint8_t flags = 0) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                    value.size(), static_cast<uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME | flags)};
}

// Neither part is copied, so both must be literals or otherwise outlive the session's use of them.
nghttp2_nv StaticHeader(const char* name, const char* value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                    std::strlen(value),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

// --- Public helpers ---------------------------------------------------------------------

std::string CodeName(Code c) {
  // Indexed by the numeric code, so the order must match enum Code exactly.
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // A server can send numbers outside the enum, and Outcome casts them to Code unchecked, so the
  // range test guards the table: 42 gives "Code(42)".
  int n = static_cast<int>(c);
  if (n >= 0 && n <= 16) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

std::string RpcStatus::ErrorText() const {
  return "rpc error: code = " + CodeName(code) + " desc = " + message;
}

const char* ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kIdle:
      return "IDLE";
    case ConnState::kConnecting:
      return "CONNECTING";
    case ConnState::kReady:
      return "READY";
    case ConnState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnState::kShutdown:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// --- nghttp2 callbacks ------------------------------------------------------------------

const nghttp2_session_callbacks* Channel::Impl::Callbacks() {
  // Built on first use and then shared. The callbacks hold no state of their own; each one finds
  // its connection through the session's user pointer.
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_send_callback(c, OnSend);
    nghttp2_session_callbacks_set_send_data_callback(c, OnSendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(c, OnReadLength);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrameRecv);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
    return c;
  }();
  return cbs;
}

ssize_t Channel::Impl::OnSend(nghttp2_session*, const uint8_t* data, size_t length, int,
                              void* user) {
  Conn* c = static_cast<Conn*>(user);
  // The test comes before the append and the block is taken whole, so the buffer may pass the mark
  // by one block. WOULDBLOCK makes nghttp2 keep the frame and offer it again at the next
  // nghttp2_session_send, which Flush issues once the buffer has drained.
  if (c->Pending() >= kOutHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  c->out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

int Channel::Impl::OnSendData(nghttp2_session* s, nghttp2_frame* frame, const uint8_t* framehd,
                              size_t length, nghttp2_data_source*, void* user) {
  Conn* c = static_cast<Conn*>(user);
  CallState* call = c->impl->Find(c, frame->hd.stream_id);
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the call ended meanwhile
  // This has to precede any change to `out` or `sent`: nghttp2 offers the same frame again later,
  // and a half-written one would corrupt the stream.
  if (c->Pending() >= kOutHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  c->out.append(reinterpret_cast<const char*>(framehd), 9);
  size_t left = length;
  // The body is the length prefix followed by the request, and `sent` counts across both. With a
  // 100-byte request the total is 105: a single frame takes 5 bytes of prefix, then request bytes
  // from offset 5 - 5 = 0. A second frame starting at sent = 16384 reads from request offset
  // 16379.
  if (call->sent < sizeof call->prefix) {
    size_t n = std::min(left, sizeof call->prefix - call->sent);
    c->out.append(reinterpret_cast<const char*>(call->prefix) + call->sent, n);
    call->sent += n;
    left -= n;
  }
  if (left > 0) {
    c->out.append(call->request, call->sent - sizeof call->prefix, left);
    call->sent += left;
  }
  if (call->sent == call->total) std::string().swap(call->request);  // no need to hold it
  return 0;
}

ssize_t Channel::Impl::OnReadBody(nghttp2_session*, int32_t stream, uint8_t*, size_t length,
                                  uint32_t* flags, nghttp2_data_source*, void* user) {
  Conn* c = static_cast<Conn*>(user);
  CallState* call = c->impl->Find(c, stream);
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Nothing is copied and `sent` does not move here. This only announces the size of the next DATA
  // frame; OnSendData writes those bytes and advances the counter. EOF on the frame that reaches
  // `total` ends our side of the stream.
  size_t n = std::min(length, call->total - call->sent);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (call->sent + n == call->total) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t Channel::Impl::OnReadLength(nghttp2_session*, uint8_t, int32_t, int32_t conn_window,
                                    int32_t stream_window, uint32_t max_frame, void*) {
  // Frames up to 64 KiB where the peer accepts them, rather than 16 KiB ones.
  int64_t n = std::min<int64_t>(
      {conn_window, stream_window, static_cast<int64_t>(max_frame), int64_t{64} << 10});
  // nghttp2 treats a result below 1 as a callback failure, hence the floor. With windows of 65535
  // and 40000 and a peer frame limit of 16384, the answer is 16384.
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

int Channel::Impl::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Conn* c = static_cast<Conn*>(user);
  // An ACK merely confirms our own SETTINGS, so it does not count as the server's. Both branches
  // just record what came: nghttp2 is still running on this session, so dropping the connection
  // has to wait for Review.
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    c->settings_seen = true;
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->no_new_streams = true;
    c->goaway_code = frame->goaway.error_code;
  }
  return 0;
}

int Channel::Impl::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user) {
  // Trailers arrive as HEADERS frames too, so a grpc-status sent after the body lands in the same
  // reply_head as the initial headers.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Conn* c = static_cast<Conn*>(user);
  CallState* call = c->impl->Find(c, frame->hd.stream_id);
  if (!call) return 0;
  call->reply_head.Take(std::string_view(reinterpret_cast<const char*>(name), namelen),
                        std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Channel::Impl::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data,
                               size_t len, void* user) {
  Conn* c = static_cast<Conn*>(user);
  CallState* call = c->impl->Find(c, stream);
  // OnReplyBytes may complete the call and free it, so `call` must not be used after this.
  if (call) c->impl->OnReplyBytes(call, data, len);
  return 0;
}

int Channel::Impl::OnStreamClose(nghttp2_session*, int32_t stream, uint32_t error_code,
                                 void* user) {
  Conn* c = static_cast<Conn*>(user);
  Impl* self = c->impl;
  CallState* call = self->Find(c, stream);
  if (!call) return 0;
  // The outcome is worked out while the call is still intact. The connection is then detached and
  // its count lowered here, so that Complete, finding no `conn`, does not lower it a second time.
  RpcStatus status = self->Outcome(*call, error_code, *c);
  call->conn = nullptr;
  --c->streams;
  RpcResult r{std::move(status), {}};
  if (r.status.ok()) r.response = std::move(call->reply.response);
  // A large reply leaves freed pages behind once it is read: give them back afterwards.
  if (call->reply.body_len >= kLargeJobBytes) ReleaseFreeMemorySoon(self->loop_, self->pool_);
  self->Complete(call, std::move(r));
  return 0;
}

// --- Calls ------------------------------------------------------------------------------

void Channel::Impl::Call(std::string_view method, std::string request, milliseconds timeout,
                         std::function<void(RpcResult)> done) {
  // Failures found up front are posted rather than run, which keeps `done` from firing inside
  // Call. The lambda moves `done` out, so it can be used once; each use below returns at once.
  auto fail_soon = [&](Code code, std::string message) {
    loop_.Post([done = std::move(done), r = Failure(code, std::move(message))]() mutable {
      if (done) done(std::move(r));
    });
  };
  if (state_ == ConnState::kShutdown) return fail_soon(Code::kCancelled, kClosing);
  if (timeout.count() <= 0) return fail_soon(Code::kDeadlineExceeded, kDeadline);
  // The second bound comes from the message prefix, whose length field is four bytes wide, and
  // holds even if max_message_bytes is set higher.
  if (request.size() > opts_.max_message_bytes || request.size() > 0xffffffffu) {
    return fail_soon(Code::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                   std::to_string(request.size()) + " vs. " +
                                                   std::to_string(opts_.max_message_bytes) + ")");
  }
  if (state_ == ConnState::kTransientFailure) return fail_soon(Code::kUnavailable, last_error_);

  auto owned = std::make_unique<CallState>();
  CallState* call = owned.get();
  call->id = next_id_++;
  call->path = std::string(method);
  call->request = std::move(request);
  call->total = sizeof call->prefix + call->request.size();
  // Big-endian length after the flag byte prefix[0]: a 300-byte request is 0x0000012C, so the four
  // bytes are 0, 0, 1, 44.
  const uint32_t n = static_cast<uint32_t>(call->request.size());
  call->prefix[1] = static_cast<unsigned char>(n >> 24);
  call->prefix[2] = static_cast<unsigned char>(n >> 16);
  call->prefix[3] = static_cast<unsigned char>(n >> 8);
  call->prefix[4] = static_cast<unsigned char>(n);
  call->deadline = loop_.env().Mono() + timeout;
  call->done = std::move(done);
  // The timer carries the id instead of the pointer, so OnDeadline can look the call up and do
  // nothing if it has already gone.
  call->timer = loop_.After(timeout, [this, id = call->id] { OnDeadline(id); });
  calls_.emplace(call->id, std::move(owned));

  Conn* c = conn_.get();
  // A connection that is still being set up, is going away or has failed cannot take the call, so
  // it waits in the queue. A dial is started only from kIdle; while connecting, the dial under way
  // serves the queue.
  if (c && c->phase == Conn::Phase::kH2 && !c->no_new_streams && c->error.empty()) {
    Submit(c, call);
    Flush(c);
    Review(c);
    return;
  }
  waiting_.push_back(call);
  if (state_ == ConnState::kIdle) StartDial();
}

void Channel::Impl::Submit(Conn* c, CallState* call) {
  // Computed at submission, so time spent queued is taken off: a 5 s call that waited 1.2 s for
  // the connection tells the server "3800m". The string is local, which is why its header leaves
  // the value to be copied.
  const std::string timeout = TimeoutHeader(call->deadline - loop_.env().Mono());
  const nghttp2_nv headers[] = {
      StaticHeader(":method", "POST"),
      StaticHeader(":scheme", "http"),
      Header(":path", call->path),
      Header(":authority", target_, NGHTTP2_NV_FLAG_NO_COPY_VALUE),  // lives as long as `c`
      StaticHeader("content-type", "application/grpc"),
      StaticHeader("te", "trailers"),
      Header("grpc-timeout", timeout),
      StaticHeader("user-agent", kUserAgent),
  };
  nghttp2_data_provider body;
  // No source pointer is needed, as OnReadBody finds the call by stream id. A pointer to the call
  // could dangle, because a deadline may free the call before its body is sent.
  body.source.ptr = nullptr;
  body.read_callback = OnReadBody;
  int32_t stream =
      nghttp2_submit_request(c->session, nullptr, headers, std::size(headers), &body,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(call->id)));
  if (stream == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
    // This connection has used up its stream ids: it finishes its calls, a new one takes over.
    c->no_new_streams = true;
    // At the front, so it keeps its place ahead of calls that queued later. Review sees
    // no_new_streams, moves this connection to draining_ and dials again for the queue.
    waiting_.push_front(call);
    return;
  }
  if (stream < 0) {
    Complete(call, Failure(Code::kInternal, std::string("grpc: cannot start the call: ") +
                                                nghttp2_strerror(stream)));
    return;
  }
  // Set together and only on success: `streams` counts the calls whose `conn` points here.
  // ResetStream, Complete and OnStreamClose each clear the pointer as they lower the count.
  call->conn = c;
  call->stream = stream;
  ++c->streams;
}

void Channel::Impl::OnReplyBytes(CallState* call, const uint8_t* data, size_t len) {
  if (call->reply_head.http_status != 200) return;  // not a gRPC answer: its status line tells
  std::optional<RpcStatus> bad = call->reply.Feed(data, len, opts_.max_message_bytes);
  if (!bad) return;
  // Reset first, since Complete frees the call. ResetStream also detaches it, so the stream is not
  // counted off twice.
  ResetStream(call, NGHTTP2_CANCEL);
  Complete(call, Failure(bad->code, std::move(bad->message)));
}

RpcStatus Channel::Impl::Outcome(const CallState& call, uint32_t h2_error, const Conn& c) const {
  // The sources are tried from most to least specific: the server's grpc-status, then the HTTP/2
  // error, then the HTTP status. A grpc-status therefore wins even when the stream was also reset.
  if (call.reply_head.grpc_status >= 0) {
    // With a deadline at 1000 ms, a DEADLINE_EXCEEDED that arrives at 999 ms counts as our own
    // timeout and gets the usual text. At 990 ms the server's message is kept.
    if (call.reply_head.grpc_status == static_cast<int>(Code::kDeadlineExceeded) &&
        loop_.env().Mono() + kServerClockSlack >= call.deadline) {
      return {Code::kDeadlineExceeded, kDeadline};  // the server's timer beat ours by a hair
    }
    if (call.reply_head.grpc_status != 0)
      return {static_cast<Code>(call.reply_head.grpc_status), call.reply_head.grpc_message};
    // Status 0 alone is not success: a unary call also needs one complete reply message, so a
    // missing or truncated one turns into kInternal.
    if (call.reply.read == ReplyDeframer::Read::kDone) return {};
    if (call.reply.head_len == 0)
      return {Code::kInternal, "grpc: the server sent no reply message"};
    return {Code::kInternal, "grpc: the reply message was cut short (" +
                                 std::to_string(call.reply.response.size()) + " of " +
                                 std::to_string(call.reply.body_len) + " bytes)"};
  }
  if (h2_error != NGHTTP2_NO_ERROR) {
    // On GOAWAY, nghttp2 itself closes the streams above the last one the server accepted, with
    // REFUSED_STREAM. OnFrameRecv has recorded the GOAWAY by then, so the message can give its
    // reason.
    if (h2_error == NGHTTP2_REFUSED_STREAM && c.no_new_streams) {
      return {Code::kUnavailable, "the server at " + Where() + " is going away (GOAWAY " +
                                      nghttp2_http2_strerror(c.goaway_code) +
                                      ") and did not take the call"};
    }
    if (h2_error == NGHTTP2_CANCEL && loop_.env().Mono() >= call.deadline)
      return {Code::kDeadlineExceeded, kDeadline};
    return {CodeOfReset(h2_error),
            std::string("stream terminated by RST_STREAM with error code: ") +
                nghttp2_http2_strerror(h2_error)};
  }
  if (call.reply_head.http_status == 0)
    return {Code::kInternal, "the server closed the stream without response headers"};
  if (call.reply_head.http_status != 200) {
    std::string m = "unexpected HTTP status code received from server: " +
                    std::to_string(call.reply_head.http_status);
    if (!call.reply_head.content_type.empty())
      m += " (content-type \"" + call.reply_head.content_type + "\")";
    return {CodeOfHttpStatus(call.reply_head.http_status), m};
  }
  return {Code::kUnknown, "the server closed the stream without sending grpc-status"};
}

// Queues the RST_STREAM frame and detaches the call, nothing more. The frame leaves with a later
// Flush, and the call stays in calls_ until the caller completes it.
void Channel::Impl::ResetStream(CallState* call, uint32_t h2_error) {
  Conn* c = call->conn;
  if (!c) return;
  nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, call->stream, h2_error);
  call->conn = nullptr;
  --c->streams;
}

// Frees the call, so the caller's pointer is dead afterwards. waiting_ is not touched: a queued
// call must be taken out of it first, or a dangling pointer stays behind.
void Channel::Impl::Complete(CallState* call, RpcResult result) {
  if (call->timer) loop_.Cancel(call->timer);
  if (call->conn) {
    --call->conn->streams;
    call->conn = nullptr;
  }
  auto done = std::move(call->done);
  // A copy, because erasing destroys the call that holds the original.
  const uint64_t id = call->id;
  calls_.erase(id);
  // The outcome travels by itself: it stays valid whatever becomes of the channel meanwhile.
  loop_.Post([done = std::move(done), r = std::move(result)]() mutable {
    if (done) done(std::move(r));
  });
}

void Channel::Impl::OnDeadline(uint64_t id) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  CallState* call = it->second.get();
  // The timer has fired, so it is cleared to keep Complete from cancelling it.
  call->timer = 0;
  // Kept in a local because ResetStream clears call->conn and Complete frees the call, while the
  // connection is still needed to send the reset. Review comes last: if this was the last stream
  // on a draining connection, it drops the connection.
  Conn* c = call->conn;
  if (c) {
    ResetStream(call, NGHTTP2_CANCEL);
  } else {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), call), waiting_.end());
  }
  Complete(call, Failure(Code::kDeadlineExceeded, kDeadline));
  if (c) {
    Flush(c);
    Review(c);
  }
}

// --- Socket I/O -------------------------------------------------------------------------

void Channel::Impl::ReadSocket(Conn* c) {
  uint8_t buf[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      // Runs the receive callbacks, which may complete calls. Frames nghttp2 wants to send in
      // answer are only queued and go out with the next Flush.
      ssize_t rv = nghttp2_session_mem_recv(c->session, buf, static_cast<size_t>(n));
      if (rv < 0) {
        c->error = "HTTP/2 error on the connection to " + Where() + ": " + nghttp2_strerror(rv);
        return;
      }
      // A short read means the socket is most likely empty, which saves a recv that would just
      // report EAGAIN.
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n == 0) {
      c->error = "connection to " + Where() + " closed by the server";
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      c->error = "connection to " + Where() + " lost: " + ErrnoText(errno);
    return;
  }
}

void Channel::Impl::Flush(Conn* c) {
  // Alternates between emptying the buffer into the socket and refilling it from the session. As
  // generation stops around kOutHighWater, a 1 MiB request goes through in several rounds instead
  // of being buffered whole.
  for (;;) {
    while (c->Pending() > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which would by default end the process.
      ssize_t n = ::send(c->fd.get(), c->out.data() + c->out_off, c->Pending(), MSG_NOSIGNAL);
      if (n > 0) {
        c->out_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The unsent rest stays in `out` from out_off on, and SetInterest asks for EPOLLOUT because
      // Pending() is above zero.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SetInterest(c);
      c->error = "connection to " + Where() + " lost: " + ErrnoText(errno);
      return;
    }
    c->out.clear();
    c->out_off = 0;
    // Before the HTTP/2 phase there may be no session; then only the bytes already in the buffer
    // are written.
    if (!c->session || !nghttp2_session_want_write(c->session)) break;
    if (int rv = nghttp2_session_send(c->session); rv != 0) {
      c->error = "HTTP/2 error on the connection to " + Where() + ": " + nghttp2_strerror(rv);
      return;
    }
    // The session produced nothing, so another round would not make progress; leaving here
    // prevents a busy loop.
    if (c->out.empty()) break;
  }
  SetInterest(c);
}

void Channel::Impl::SetInterest(Conn* c) {
  // While TCP is connecting, writability is the signal that connect has finished. Later, EPOLLOUT
  // is requested only with bytes pending, since an idle socket is nearly always writable and would
  // keep waking the loop.
  uint32_t want = EPOLLOUT;
  if (c->phase != Conn::Phase::kTcp) want = c->Pending() > 0 ? EPOLLIN | EPOLLOUT : EPOLLIN;
  // `events` mirrors what the loop was last told, so an unchanged wish costs no system call. It is
  // updated only after Modify succeeds.
  if (want == c->events || !c->fd.valid()) return;
  if (Status st = loop_.Modify(c->fd.get(), want); !st.ok()) {
    c->error = "connection to " + Where() + ": " + st.error();
    return;
  }
  c->events = want;
}

void Channel::Impl::Review(Conn* c) {
  // Taken before anything moves: further down, conn_ may be handed to draining_ or replaced by a
  // new dial.
  const bool current = c == conn_.get();
  // The server's SETTINGS make the dial a success, even when the connection fails right after.
  if (current && c->settings_seen && !c->ready) {
    c->ready = true;
    state_ = ConnState::kReady;
    backoff_ = opts_.initial_backoff;
    if (connect_timer_) {
      loop_.Cancel(connect_timer_);
      connect_timer_ = 0;
    }
  }
  if (c->error.empty() && c->phase == Conn::Phase::kH2) {
    if (current && c->no_new_streams) {
      // GOAWAY before SETTINGS counts as a failed dial and leads to back-off. After SETTINGS the
      // connection is parked for its running calls and the channel can dial again immediately.
      if (!c->ready) {
        c->error = "the server at " + Where() + " sent GOAWAY (" +
                   nghttp2_http2_strerror(c->goaway_code) + ") before the connection was ready";
      } else {
        // The calls already running finish here; new ones go to a new connection.
        draining_.push_back(std::move(conn_));
        state_ = ConnState::kIdle;
        if (!waiting_.empty()) StartDial();
      }
    }
    // A session that wants neither to read nor to write is finished. Recording that as an error
    // sends it through the same teardown as a lost socket.
    if (c->error.empty() && !nghttp2_session_want_read(c->session) &&
        !nghttp2_session_want_write(c->session)) {
      c->error = "connection to " + Where() + " closed";
    }
  }
  if (!c->error.empty()) {
    // Both values are copied because Drop destroys the connection they live in.
    const bool was_ready = c->ready;
    const std::string why = c->error;
    Drop(Take(c), RpcStatus{Code::kUnavailable, why});
    // Losing a draining connection affects only its own calls; the channel's state belongs to the
    // current one. For the current one, a failure before it was ready goes to FailDial, while a
    // later loss returns to kIdle without back-off.
    if (!current) return;
    if (!was_ready) return FailDial(why);
    state_ = ConnState::kIdle;
    if (!waiting_.empty()) StartDial();
    return;
  }
  // A draining connection has no further use once its last stream has ended. No calls are left on
  // it, so the status reaches nobody.
  if (c != conn_.get() && c->phase == Conn::Phase::kH2 && c->streams == 0) {
    Drop(Take(c), RpcStatus{Code::kUnavailable, "connection to " + Where() + " closed"});
  }
}

// Moves ownership out of conn_ or draining_, whichever holds it. A connection found in neither
// gives null, which Drop ignores.
std::unique_ptr<Conn> Channel::Impl::Take(Conn* c) {
  if (conn_.get() == c) return std::move(conn_);
  for (auto it = draining_.begin(); it != draining_.end(); ++it) {
    if (it->get() != c) continue;
    std::unique_ptr<Conn> owned = std::move(*it);
    draining_.erase(it);
    return owned;
  }
  return nullptr;
}

void Channel::Impl::Drop(std::unique_ptr<Conn> owned, const RpcStatus& status) {
  if (!owned) return;
  Conn* c = owned.get();
  if (c->fd.valid()) loop_.Unwatch(c->fd.get());
  // The calls are gathered first because Complete erases from calls_, which would invalidate this
  // loop. Their `conn` is cleared before the connection is destroyed, so Complete does not reach
  // into freed memory.
  std::vector<CallState*> hit;
  for (auto& [id, call] : calls_) {
    if (call->conn != c) continue;
    call->conn = nullptr;
    hit.push_back(call.get());
  }
  owned.reset();  // the session and the socket
  for (CallState* call : hit) Complete(call, RpcResult{status, {}});
}

void Channel::Impl::Close() {
  if (state_ == ConnState::kShutdown) return;
  // Set before any call is completed, so a second Close returns at once and a later Call fails
  // with kCancelled.
  state_ = ConnState::kShutdown;
  ++dial_seq_;
  for (EventLoop::TimerId* t : {&connect_timer_, &backoff_timer_}) {
    if (*t) loop_.Cancel(*t);
    *t = 0;
  }
  const RpcStatus closing{Code::kCancelled, kClosing};
  std::vector<std::unique_ptr<Conn>> conns = std::move(draining_);
  draining_.clear();
  if (conn_) conns.push_back(std::move(conn_));
  for (auto& c : conns) {
    // A parting GOAWAY when the socket takes it at once; nothing waits for it.
    if (c->session && c->error.empty()) {
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      // nghttp2_session_send merely fills `out` through OnSend, so a direct send has to follow.
      // Its result is ignored, as the connection is dropped either way.
      if (nghttp2_session_send(c->session) == 0 && c->Pending() > 0) {
        ssize_t n = ::send(c->fd.get(), c->out.data() + c->out_off, c->Pending(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
      }
    }
    Drop(std::move(c), closing);
  }
  std::deque<CallState*> queued;
  // Calls on connections were completed by Drop; the queued ones come next, then whatever is left
  // in calls_. Each Complete erases its entry, so no call is finished twice, and the pointers are
  // collected beforehand to avoid erasing during iteration.
  queued.swap(waiting_);
  for (CallState* call : queued) Complete(call, RpcResult{closing, {}});
  std::vector<CallState*> rest;
  for (auto& [id, call] : calls_) rest.push_back(call.get());
  for (CallState* call : rest) Complete(call, RpcResult{closing, {}});
}

// --- Channel ----------------------------------------------------------------------------

Result<std::unique_ptr<Channel>> Channel::Dial(EventLoop& loop, WorkPool* pool, std::string target,
                                               ChannelOptions opts) {
  auto hp = SplitHostPort(target, "target");
  if (!hp.ok()) return Error{"grpc: " + hp.error()};
  std::optional<Proxy> proxy;
  // The host is read here, before *hp is moved into the Impl below.
  if (opts.use_proxy) proxy = ProxyFromEnv(hp->host);
  auto impl =
      std::make_unique<Impl>(loop, pool, std::move(target), std::move(*hp), opts, std::move(proxy));
  return std::unique_ptr<Channel>(new Channel(std::move(impl)));
}

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
Channel::~Channel() = default;

const std::string& Channel::target() const { return impl_->target(); }

ConnState Channel::State() const { return impl_->State(); }

void Channel::Connect() { impl_->Connect(); }

void Channel::Call(std::string_view method, std::string request, std::chrono::milliseconds timeout,
                   std::function<void(RpcResult)> done) {
  impl_->Call(method, std::move(request), timeout, std::move(done));
}

Task<RpcResult> Channel::Unary(std::string method, std::string request,
                               std::chrono::milliseconds timeout) {
  // Bound to a name first: GCC 12 mishandles a lambda inside a co_await expression.
  auto start = [&](std::function<void(RpcResult)> done) {
    // The captured references point at the coroutine's own parameters, which live in its frame
    // until it finishes. `request` is moved out, so `start` must run just once.
    Call(method, std::move(request), timeout, std::move(done));
  };
  auto call = AwaitCallback<RpcResult>(std::move(start));
  RpcResult r = co_await call;
  co_return r;
}

void Channel::Close() { impl_->Close(); }

// --- The reply's fields and message -------------------------------------------------------

void ReplyHead::Take(std::string_view name, std::string_view value) {
  // Gives -1 for empty, non-digit or overlong text. Nine digits reach at most 999999999, which
  // fits an int, so the sum cannot overflow.
  auto number = [](std::string_view t) {
    int x = 0;
    if (t.empty() || t.size() > 9) return -1;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return -1;
      x = x * 10 + (ch - '0');
    }
    return x;
  };
  if (name == ":status") {
    http_status = number(value);
  } else if (name == "grpc-status") {
    int code = number(value);
    // A malformed status becomes kUnknown and not -1, because Outcome reads a negative value as no
    // grpc-status received.
    grpc_status = code < 0 ? static_cast<int>(Code::kUnknown) : code;
    if (code < 0) grpc_message = "malformed grpc-status \"" + std::string(value) + "\"";
  } else if (name == "grpc-message") {
    // Once a status is known, an existing message is kept, so the note about a malformed
    // grpc-status is not overwritten by a grpc-message that follows it.
    if (grpc_status < 0 || grpc_message.empty()) grpc_message = PercentDecode(value);
  } else if (name == "content-type") {
    content_type = std::string(value);
  }
}

std::optional<RpcStatus> ReplyDeframer::Feed(const uint8_t* data, size_t len, size_t max_bytes) {
  while (len > 0) {
    // Chunks may split the message anywhere, so progress is kept between calls. With a 5-byte
    // message sent as chunks of 3 and 7 bytes, the first leaves head_len at 3; the second gives 2
    // bytes to the head and 5 to the body. Returning nullopt means no error so far, not that the
    // message is complete.
    switch (read) {
      case Read::kHead: {
        size_t n = std::min(sizeof head - head_len, len);
        std::memcpy(head + head_len, data, n);
        head_len += n;
        data += n;
        len -= n;
        if (head_len < sizeof head) return std::nullopt;
        const uint32_t size = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) |
                              (uint32_t{head[3]} << 8) | uint32_t{head[4]};
        if (head[0] == 1) {
          return RpcStatus{
              Code::kInternal,
              "grpc: the server sent a compressed reply, but this client asked for none"};
        }
        if (head[0] != 0) {
          return RpcStatus{Code::kInternal,
                           "grpc: invalid reply message flag " + std::to_string(head[0])};
        }
        // Checked before the reserve below, so an oversized length announced by the server fails
        // without memory being set aside for it.
        if (size > max_bytes) {
          return RpcStatus{Code::kResourceExhausted, "grpc: received message larger than max (" +
                                                         std::to_string(size) + " vs. " +
                                                         std::to_string(max_bytes) + ")"};
        }
        body_len = size;
        response.reserve(size);
        // An empty message is complete with its head. In kBody it would wait for bytes that never
        // come, and Outcome would report it as cut short.
        read = size == 0 ? Read::kDone : Read::kBody;
        break;
      }
      case Read::kBody: {
        size_t n = std::min(body_len - response.size(), len);
        response.append(reinterpret_cast<const char*>(data), n);
        data += n;
        len -= n;
        if (response.size() == body_len) read = Read::kDone;
        break;
      }
      case Read::kDone:
        // Any byte past the first message lands here; an empty chunk does not, as the loop is not
        // entered for it.
        return RpcStatus{Code::kInternal,
                         "grpc: the server sent more than one reply to a unary call"};
    }
  }
  return std::nullopt;
}

}  // namespace agent::rpc
