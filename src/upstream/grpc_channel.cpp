#include "upstream/grpc_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/memory.h"
#include "base/text.h"
#include "upstream/grpc_reply.h"

namespace agent::rpc {

namespace {

using std::chrono::milliseconds;

// Receive windows: replies of up to the largest message flow without waiting for window updates.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Frames are generated only while less than this waits to be written to the socket.
constexpr size_t kOutHighWater = 256 << 10;
// Socket reads per readiness event, of kReadChunk bytes each.
constexpr size_t kReadChunk = 64 << 10;
constexpr int kReadsPerEvent = 16;
// The proxy's answer to CONNECT, up to the end of its headers.
constexpr size_t kMaxProxyReply = 16 << 10;
constexpr const char* kUserAgent = "agent-grpc nghttp2/" NGHTTP2_VERSION;
constexpr const char* kClosing = "grpc: the client connection is closing";
constexpr const char* kDeadline = "context deadline exceeded";

RpcResult Failure(Code code, std::string message) {
  return RpcResult{RpcStatus{code, std::move(message)}, {}};
}

// --- Targets, addresses, proxies --------------------------------------------------------

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

Result<HostPort> SplitHostPort(std::string_view s, const char* what) {
  auto bad = [&](const std::string& why) {
    return Error{std::string("invalid ") + what + " \"" + std::string(s) + "\": " + why};
  };
  if (s.empty()) return Error{std::string("empty ") + what};
  HostPort hp;
  std::string_view port;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = std::string(s.substr(1, close - 1));
    if (close + 1 >= s.size() || s[close + 1] != ':') return bad("missing port");
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    if (s.find(':') != colon) return bad("an IPv6 address needs brackets");
    hp.host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  if (hp.host.empty()) return bad("empty host");
  if (port.empty() || port.size() > 5) return bad("bad port");
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("bad port");
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n == 0 || n > 65535) return bad("bad port");
  hp.port = static_cast<uint16_t>(n);
  return hp;
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string text;  // "1.2.3.4:80", "[::1]:80"
};

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::optional<Addr> NumericAddr(const std::string& host, uint16_t port) {
  Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  a.text = AddrText(reinterpret_cast<sockaddr*>(&a.ss));
  return a;
}

using Resolved = Result<std::vector<Addr>>;

// Blocking name resolution (getaddrinfo).
Resolved Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Error{"resolve " + host + ": " + why};
  }
  std::vector<Addr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) ||
        p->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    Addr a;
    std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    a.text = AddrText(p->ai_addr);
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error{"resolve " + host + ": no usable address"};
  return out;
}

std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Whether `cidr` ("10.0.0.0/8", "fd00::/8") holds the numeric address `host`.
bool InCidr(std::string_view cidr, const std::string& host) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int len;
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, host.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 &&
             inet_pton(AF_INET6, host.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Whether an entry of the comma-separated `list` exempts `host` from the proxy: "*", the host
// itself, a domain it lies in ("example.com" or ".example.com" for "a.example.com"), or an
// address block holding it.
bool Exempt(std::string_view list, const std::string& host) {
  const std::string h = AsciiLower(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma), " \t");
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (InCidr(entry, h)) return true;
      continue;
    }
    std::string e = AsciiLower(entry);
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

struct Proxy {
  HostPort at;
  std::string text;           // "host:port"
  std::string authorization;  // "Basic ..." or ""
};

// The proxy for `target_host` from the environment, if any.
std::optional<Proxy> ProxyFromEnv(const std::string& target_host) {
  const char* value = NonEmptyEnv("grpc_proxy");
  if (!value) value = NonEmptyEnv("https_proxy");
  if (!value) value = NonEmptyEnv("http_proxy");
  if (!value) return std::nullopt;
  const char* no_proxy = NonEmptyEnv("no_grpc_proxy");
  if (!no_proxy) no_proxy = NonEmptyEnv("no_proxy");
  if (no_proxy && Exempt(no_proxy, target_host)) return std::nullopt;

  std::string_view v = Trim(value, " \t");
  size_t scheme = v.find("://");
  if (scheme != std::string_view::npos) {
    if (AsciiLower(v.substr(0, scheme)) != "http") return std::nullopt;  // only plain HTTP proxies
    v.remove_prefix(scheme + 3);
  }
  v = v.substr(0, v.find('/'));
  Proxy p;
  size_t at = v.rfind('@');
  if (at != std::string_view::npos) {
    p.authorization = "Basic " + Base64(PercentDecode(v.substr(0, at)));
    v.remove_prefix(at + 1);
  }
  std::string hostport(v);
  const bool has_port = !hostport.empty() && hostport.front() == '['
                            ? hostport.find("]:") != std::string::npos
                            : hostport.find(':') != std::string::npos;
  if (!has_port) hostport += ":80";
  auto hp = SplitHostPort(hostport, "proxy");
  if (!hp.ok()) return std::nullopt;
  p.at = std::move(*hp);
  p.text = hostport;
  return p;
}

// "100m", "3S", ...: at most eight digits, rounded up.
std::string TimeoutHeader(std::chrono::nanoseconds left) {
  int64_t ms = std::chrono::ceil<milliseconds>(left).count();
  if (ms < 1) ms = 1;
  if (ms <= 99999999) return std::to_string(ms) + "m";
  int64_t s = (ms + 999) / 1000;
  if (s <= 99999999) return std::to_string(s) + "S";
  int64_t m = (s + 59) / 60;
  if (m <= 99999999) return std::to_string(m) + "M";
  return std::to_string(std::min<int64_t>((m + 59) / 60, 99999999)) + "H";
}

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

nghttp2_nv Header(const char* name, const std::string& value, uint8_t flags = 0) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                    value.size(), static_cast<uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME | flags)};
}

nghttp2_nv StaticHeader(const char* name, const char* value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                    std::strlen(value),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

// --- Public helpers ---------------------------------------------------------------------

std::string CodeName(Code c) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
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

std::string ProxyFor(std::string_view target) {
  auto hp = SplitHostPort(target, "target");
  if (!hp.ok()) return "";
  auto p = ProxyFromEnv(hp->host);
  return p ? p->text : "";
}

// --- The channel ------------------------------------------------------------------------

namespace {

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

}  // namespace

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

  void Call(std::string_view method, std::string request, milliseconds timeout,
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
  milliseconds backoff_;
  std::string last_error_;
  // Name resolution on the pool reports back through a weak reference to this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// --- nghttp2 callbacks ------------------------------------------------------------------

const nghttp2_session_callbacks* Channel::Impl::Callbacks() {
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
  if (c->Pending() >= kOutHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  c->out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

int Channel::Impl::OnSendData(nghttp2_session* s, nghttp2_frame* frame, const uint8_t* framehd,
                              size_t length, nghttp2_data_source*, void* user) {
  Conn* c = static_cast<Conn*>(user);
  CallState* call = c->impl->Find(c, frame->hd.stream_id);
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the call ended meanwhile
  if (c->Pending() >= kOutHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  c->out.append(reinterpret_cast<const char*>(framehd), 9);
  size_t left = length;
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
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

int Channel::Impl::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Conn* c = static_cast<Conn*>(user);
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
  if (call) c->impl->OnReplyBytes(call, data, len);
  return 0;
}

int Channel::Impl::OnStreamClose(nghttp2_session*, int32_t stream, uint32_t error_code,
                                 void* user) {
  Conn* c = static_cast<Conn*>(user);
  Impl* self = c->impl;
  CallState* call = self->Find(c, stream);
  if (!call) return 0;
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
  auto fail_soon = [&](Code code, std::string message) {
    loop_.Post([done = std::move(done), r = Failure(code, std::move(message))]() mutable {
      if (done) done(std::move(r));
    });
  };
  if (state_ == ConnState::kShutdown) return fail_soon(Code::kCancelled, kClosing);
  if (timeout.count() <= 0) return fail_soon(Code::kDeadlineExceeded, kDeadline);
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
  const uint32_t n = static_cast<uint32_t>(call->request.size());
  call->prefix[1] = static_cast<unsigned char>(n >> 24);
  call->prefix[2] = static_cast<unsigned char>(n >> 16);
  call->prefix[3] = static_cast<unsigned char>(n >> 8);
  call->prefix[4] = static_cast<unsigned char>(n);
  call->deadline = loop_.env().Mono() + timeout;
  call->done = std::move(done);
  call->timer = loop_.After(timeout, [this, id = call->id] { OnDeadline(id); });
  calls_.emplace(call->id, std::move(owned));

  Conn* c = conn_.get();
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
  body.source.ptr = nullptr;
  body.read_callback = OnReadBody;
  int32_t stream =
      nghttp2_submit_request(c->session, nullptr, headers, std::size(headers), &body,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(call->id)));
  if (stream == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
    // This connection has used up its stream ids: it finishes its calls, a new one takes over.
    c->no_new_streams = true;
    waiting_.push_front(call);
    return;
  }
  if (stream < 0) {
    Complete(call, Failure(Code::kInternal, std::string("grpc: cannot start the call: ") +
                                                nghttp2_strerror(stream)));
    return;
  }
  call->conn = c;
  call->stream = stream;
  ++c->streams;
}

void Channel::Impl::OnReplyBytes(CallState* call, const uint8_t* data, size_t len) {
  if (call->reply_head.http_status != 200) return;  // not a gRPC answer: its status line tells
  std::optional<RpcStatus> bad = call->reply.Feed(data, len, opts_.max_message_bytes);
  if (!bad) return;
  ResetStream(call, NGHTTP2_CANCEL);
  Complete(call, Failure(bad->code, std::move(bad->message)));
}

RpcStatus Channel::Impl::Outcome(const CallState& call, uint32_t h2_error, const Conn& c) const {
  if (call.reply_head.grpc_status >= 0) {
    if (call.reply_head.grpc_status == static_cast<int>(Code::kDeadlineExceeded) &&
        loop_.env().Mono() >= call.deadline) {
      return {Code::kDeadlineExceeded, kDeadline};  // the server's timer beat ours by a hair
    }
    if (call.reply_head.grpc_status != 0)
      return {static_cast<Code>(call.reply_head.grpc_status), call.reply_head.grpc_message};
    if (call.reply.read == ReplyDeframer::Read::kDone) return {};
    if (call.reply.head_len == 0)
      return {Code::kInternal, "grpc: the server sent no reply message"};
    return {Code::kInternal, "grpc: the reply message was cut short (" +
                                 std::to_string(call.reply.response.size()) + " of " +
                                 std::to_string(call.reply.body_len) + " bytes)"};
  }
  if (h2_error != NGHTTP2_NO_ERROR) {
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

void Channel::Impl::ResetStream(CallState* call, uint32_t h2_error) {
  Conn* c = call->conn;
  if (!c) return;
  nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, call->stream, h2_error);
  call->conn = nullptr;
  --c->streams;
}

void Channel::Impl::Complete(CallState* call, RpcResult result) {
  if (call->timer) loop_.Cancel(call->timer);
  if (call->conn) {
    --call->conn->streams;
    call->conn = nullptr;
  }
  auto done = std::move(call->done);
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
  call->timer = 0;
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

// --- Dialling ---------------------------------------------------------------------------

void Channel::Impl::StartDial() {
  state_ = ConnState::kConnecting;
  const uint64_t seq = ++dial_seq_;
  if (connect_timer_) loop_.Cancel(connect_timer_);
  connect_timer_ = loop_.After(opts_.connect_timeout, [this] {
    connect_timer_ = 0;
    FailDial("connect to " + Where() + ": timed out after " +
             std::to_string(opts_.connect_timeout.count()) + " ms");
  });
  const HostPort& to = proxy_ ? proxy_->at : hp_;
  if (auto a = NumericAddr(to.host, to.port)) return OnResolved(seq, std::vector<Addr>{*a});
  if (!pool_) return OnResolved(seq, Resolve(to.host, to.port));
  std::weak_ptr<bool> alive = alive_;
  std::string host = to.host;
  uint16_t port = to.port;
  pool_->Run<Resolved>(
      [host, port] { return Resolve(host, port); },
      [this, alive, seq, host](std::optional<Resolved> r) {
        if (alive.expired()) return;
        OnResolved(seq, r ? std::move(*r) : Resolved(Error{"resolve " + host + ": timed out"}));
      },
      opts_.connect_timeout);
}

void Channel::Impl::OnResolved(uint64_t seq, Resolved r) {
  if (seq != dial_seq_ || state_ != ConnState::kConnecting || conn_) return;
  if (!r.ok()) return FailDial(r.error());
  conn_ = std::make_unique<Conn>();
  Conn* c = conn_.get();
  c->impl = this;
  c->addrs = std::move(*r);
  TryNextAddress(c);
}

void Channel::Impl::TryNextAddress(Conn* c) {
  while (c->next_addr < c->addrs.size()) {
    const Addr& a = c->addrs[c->next_addr++];
    c->peer = a.text;
    auto why = [&](const std::string& reason) {
      if (proxy_) return "connect to proxy " + proxy_->text + " for " + target_ + ": " + reason;
      if (a.text != target_) return "connect to " + target_ + " at " + a.text + ": " + reason;
      return "connect to " + target_ + ": " + reason;
    };
    UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      c->last_error = why("socket: " + ErrnoText(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      c->last_error = why(ErrnoText(errno));
      continue;
    }
    Status watched = loop_.Watch(fd.get(), EPOLLOUT, [this, c](uint32_t ev) { OnEvent(c, ev); });
    if (!watched.ok()) {
      c->last_error = why(watched.error());
      continue;
    }
    c->fd = std::move(fd);
    c->events = EPOLLOUT;
    if (rc == 0) {
      OnTcpConnected(c);
      Review(c);
    }
    return;
  }
  FailDial(c->last_error);
}

void Channel::Impl::OnEvent(Conn* c, uint32_t ev) {
  switch (c->phase) {
    case Conn::Phase::kTcp: {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0 && (ev & (EPOLLERR | EPOLLHUP))) err = ECONNRESET;
      if (err != 0) {
        loop_.Unwatch(c->fd.get());
        c->fd.Reset();
        if (proxy_) {
          c->last_error =
              "connect to proxy " + proxy_->text + " for " + target_ + ": " + ErrnoText(err);
        } else if (c->peer != target_) {
          c->last_error = "connect to " + target_ + " at " + c->peer + ": " + ErrnoText(err);
        } else {
          c->last_error = "connect to " + target_ + ": " + ErrnoText(err);
        }
        return TryNextAddress(c);  // may drop `c`
      }
      if (!(ev & EPOLLOUT)) return;
      OnTcpConnected(c);
      break;
    }
    case Conn::Phase::kProxy:
      if (ev & EPOLLOUT) Flush(c);
      if (c->error.empty() && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) ReadProxyReply(c);
      break;
    case Conn::Phase::kH2:
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadSocket(c);
      if (c->error.empty()) Flush(c);
      break;
  }
  Review(c);
}

void Channel::Impl::OnTcpConnected(Conn* c) {
  if (!proxy_) return StartH2(c, {});
  c->phase = Conn::Phase::kProxy;
  std::string req = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n";
  if (!proxy_->authorization.empty())
    req += "Proxy-Authorization: " + proxy_->authorization + "\r\n";
  req += "\r\n";
  c->out = std::move(req);
  c->out_off = 0;
  Flush(c);
}

void Channel::Impl::ReadProxyReply(Conn* c) {
  const std::string who = "proxy " + proxy_->text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, 0);
    if (n == 0) {
      c->error = who + " closed the connection before answering CONNECT " + target_;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        c->error = "connection to " + who + " lost during CONNECT: " + ErrnoText(errno);
      return;
    }
    c->proxy_reply.append(buf, static_cast<size_t>(n));
    size_t end = c->proxy_reply.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->proxy_reply.size() > kMaxProxyReply)
        c->error = who + " sent an over-long answer to CONNECT " + target_;
      continue;
    }
    std::string_view reply(c->proxy_reply);
    std::string_view line = reply.substr(0, reply.find("\r\n"));
    int status = -1;
    if (line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ') {
      status = 0;
      for (char ch : line.substr(9, 3))
        status = ch >= '0' && ch <= '9' ? status * 10 + (ch - '0') : -1000;
    }
    if (status < 200 || status > 299) {
      c->error = who + " refused CONNECT " + target_ + ": " + std::string(line);
      return;
    }
    std::string early(reply.substr(end + 4));
    std::string().swap(c->proxy_reply);
    return StartH2(c, early);
  }
}

void Channel::Impl::StartH2(Conn* c, std::string_view early) {
  c->phase = Conn::Phase::kH2;
  if (int rv = nghttp2_session_client_new(&c->session, Callbacks(), c); rv != 0) {
    c->error = std::string("cannot start an HTTP/2 session: ") + nghttp2_strerror(rv);
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (!early.empty()) {
    ssize_t rv = nghttp2_session_mem_recv(
        c->session, reinterpret_cast<const uint8_t*>(early.data()), early.size());
    if (rv < 0) {
      c->error = "HTTP/2 error on the connection to " + Where() + ": " + nghttp2_strerror(rv);
      return;
    }
  }
  std::deque<CallState*> queued;
  queued.swap(waiting_);
  for (CallState* call : queued) Submit(c, call);
  Flush(c);
}

void Channel::Impl::FailDial(std::string why) {
  if (state_ == ConnState::kShutdown) return;
  if (connect_timer_) {
    loop_.Cancel(connect_timer_);
    connect_timer_ = 0;
  }
  ++dial_seq_;  // a resolution still running is ignored
  last_error_ = why;
  state_ = ConnState::kTransientFailure;
  if (conn_) Drop(std::move(conn_), RpcStatus{Code::kUnavailable, why});
  std::deque<CallState*> queued;
  queued.swap(waiting_);
  for (CallState* call : queued) Complete(call, Failure(Code::kUnavailable, why));

  double factor = 1.0;
  if (opts_.backoff_jitter > 0)
    factor += opts_.backoff_jitter * (static_cast<double>(loop_.env().RandInt(2001)) - 1000) / 1000;
  auto period = milliseconds(static_cast<int64_t>(static_cast<double>(backoff_.count()) * factor));
  if (backoff_timer_) loop_.Cancel(backoff_timer_);
  backoff_timer_ = loop_.After(period, [this] {
    backoff_timer_ = 0;
    if (state_ == ConnState::kTransientFailure) state_ = ConnState::kIdle;
  });
  auto next =
      static_cast<int64_t>(static_cast<double>(backoff_.count()) * opts_.backoff_multiplier);
  backoff_ = std::min(milliseconds(next), opts_.max_backoff);
}

// --- Socket I/O -------------------------------------------------------------------------

void Channel::Impl::ReadSocket(Conn* c) {
  uint8_t buf[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      ssize_t rv = nghttp2_session_mem_recv(c->session, buf, static_cast<size_t>(n));
      if (rv < 0) {
        c->error = "HTTP/2 error on the connection to " + Where() + ": " + nghttp2_strerror(rv);
        return;
      }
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
  for (;;) {
    while (c->Pending() > 0) {
      ssize_t n = ::send(c->fd.get(), c->out.data() + c->out_off, c->Pending(), MSG_NOSIGNAL);
      if (n > 0) {
        c->out_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SetInterest(c);
      c->error = "connection to " + Where() + " lost: " + ErrnoText(errno);
      return;
    }
    c->out.clear();
    c->out_off = 0;
    if (!c->session || !nghttp2_session_want_write(c->session)) break;
    if (int rv = nghttp2_session_send(c->session); rv != 0) {
      c->error = "HTTP/2 error on the connection to " + Where() + ": " + nghttp2_strerror(rv);
      return;
    }
    if (c->out.empty()) break;
  }
  SetInterest(c);
}

void Channel::Impl::SetInterest(Conn* c) {
  uint32_t want = EPOLLOUT;
  if (c->phase != Conn::Phase::kTcp) want = c->Pending() > 0 ? EPOLLIN | EPOLLOUT : EPOLLIN;
  if (want == c->events || !c->fd.valid()) return;
  if (Status st = loop_.Modify(c->fd.get(), want); !st.ok()) {
    c->error = "connection to " + Where() + ": " + st.error();
    return;
  }
  c->events = want;
}

void Channel::Impl::Review(Conn* c) {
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
    if (c->error.empty() && !nghttp2_session_want_read(c->session) &&
        !nghttp2_session_want_write(c->session)) {
      c->error = "connection to " + Where() + " closed";
    }
  }
  if (!c->error.empty()) {
    const bool was_ready = c->ready;
    const std::string why = c->error;
    Drop(Take(c), RpcStatus{Code::kUnavailable, why});
    if (!current) return;
    if (!was_ready) return FailDial(why);
    state_ = ConnState::kIdle;
    if (!waiting_.empty()) StartDial();
    return;
  }
  if (c != conn_.get() && c->phase == Conn::Phase::kH2 && c->streams == 0) {
    Drop(Take(c), RpcStatus{Code::kUnavailable, "connection to " + Where() + " closed"});
  }
}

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
      if (nghttp2_session_send(c->session) == 0 && c->Pending() > 0) {
        ssize_t n = ::send(c->fd.get(), c->out.data() + c->out_off, c->Pending(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
      }
    }
    Drop(std::move(c), closing);
  }
  std::deque<CallState*> queued;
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
  if (opts.use_proxy) proxy = ProxyFromEnv(hp->host);
  auto impl =
      std::make_unique<Impl>(loop, pool, std::move(target), std::move(*hp), opts, std::move(proxy));
  return std::unique_ptr<Channel>(new Channel(std::move(impl)));
}

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
    Call(method, std::move(request), timeout, std::move(done));
  };
  auto call = AwaitCallback<RpcResult>(std::move(start));
  RpcResult r = co_await call;
  co_return r;
}

void Channel::Close() { impl_->Close(); }

// --- The reply's fields and message -------------------------------------------------------

void ReplyHead::Take(std::string_view name, std::string_view value) {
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
    grpc_status = code < 0 ? static_cast<int>(Code::kUnknown) : code;
    if (code < 0) grpc_message = "malformed grpc-status \"" + std::string(value) + "\"";
  } else if (name == "grpc-message") {
    if (grpc_status < 0 || grpc_message.empty()) grpc_message = PercentDecode(value);
  } else if (name == "content-type") {
    content_type = std::string(value);
  }
}

std::optional<RpcStatus> ReplyDeframer::Feed(const uint8_t* data, size_t len, size_t max_bytes) {
  while (len > 0) {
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
        if (size > max_bytes) {
          return RpcStatus{Code::kResourceExhausted, "grpc: received message larger than max (" +
                                                         std::to_string(size) + " vs. " +
                                                         std::to_string(max_bytes) + ")"};
        }
        body_len = size;
        response.reserve(size);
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
        return RpcStatus{Code::kInternal,
                         "grpc: the server sent more than one reply to a unary call"};
    }
  }
  return std::nullopt;
}

}  // namespace agent::rpc
