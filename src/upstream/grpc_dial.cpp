// Dialling of a Channel: name resolution (on the pool), TCP to each address in turn, the HTTP
// CONNECT tunnel through a proxy, the HTTP/2 preface; a failed dial and its back-off.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "upstream/grpc_channel_impl.h"

namespace agent::rpc {

namespace {

using std::chrono::milliseconds;

// Receive windows: replies of up to the largest message flow without waiting for window updates.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// The proxy's answer to CONNECT, up to the end of its headers.
constexpr size_t kMaxProxyReply = 16 << 10;

}  // namespace

// One timer covers the whole attempt, from name resolution on and however many addresses are
// tried. For a numeric address, or without a pool, OnResolved runs inside this call, so state,
// sequence number and timer are set first.
void Channel::Impl::StartDial() {
  state_ = ConnState::kConnecting;
  const uint64_t seq = ++dial_seq_;
  if (connect_timer_) loop_.Cancel(connect_timer_);
  connect_timer_ = loop_.After(opts_.connect_timeout, [this] {
    connect_timer_ = 0;
    FailDial("connect to " + Where() + ": timed out after " +
             std::to_string(opts_.connect_timeout.count()) + " ms");
  });
  // With a proxy, only the proxy's own name is resolved here; the target's name travels in the
  // CONNECT request.
  const HostPort& to = proxy_ ? proxy_->at : hp_;
  if (auto a = NumericAddr(to.host, to.port)) return OnResolved(seq, std::vector<Addr>{*a});
  if (!pool_) return OnResolved(seq, Resolve(to.host, to.port));
  std::weak_ptr<bool> alive = alive_;
  std::string host = to.host;
  uint16_t port = to.port;
  pool_->Run<Resolved>(
      [host, port] { return Resolve(host, port); },
      [this, alive, seq, host](std::optional<Resolved> r) {
        // The destructor resets alive_, so a resolution that ends after the channel is gone stops
        // here before touching `this`.
        if (alive.expired()) return;
        OnResolved(seq, r ? std::move(*r) : Resolved(Error{"resolve " + host + ": timed out"}));
      },
      opts_.connect_timeout);
}

void Channel::Impl::OnResolved(uint64_t seq, Resolved r) {
  // FailDial and StartDial both raise dial_seq_, so an answer asked for under number 3 is dropped
  // once that dial has failed and the counter stands at 4.
  if (seq != dial_seq_ || state_ != ConnState::kConnecting || conn_) return;
  if (!r.ok()) return FailDial(r.error());
  conn_ = std::make_unique<Conn>();
  Conn* c = conn_.get();
  c->impl = this;
  c->addrs = std::move(*r);
  TryNextAddress(c);
}

void Channel::Impl::TryNextAddress(Conn* c) {
  // next_addr moves on before the attempt, so a later call from OnEvent resumes with the following
  // address. Each `continue` closes its socket through UniqueFd and leaves the reason in
  // last_error.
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
    // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the attempt also
    // goes on in the background; OnEvent reads the result of both from SO_ERROR.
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
    // A connection made at once is carried on here, including the Review that OnEvent would
    // otherwise do; `c` may be gone after it.
    if (rc == 0) {
      OnTcpConnected(c);
      Review(c);
    }
    return;
  }
  // The reason is passed by value, since FailDial gives up the Conn that owns last_error.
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
      // Reading comes first because received frames can make the session queue answers, such as
      // SETTINGS or PING acknowledgements, for the Flush that follows.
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
      // "200" builds 2, 20, 200. A non-digit sets -1000, and later digits cannot bring that back
      // above zero: "2x0" gives 2, -1000, -10000.
      for (char ch : line.substr(9, 3))
        status = ch >= '0' && ch <= '9' ? status * 10 + (ch - '0') : -1000;
    }
    if (status < 200 || status > 299) {
      c->error = who + " refused CONNECT " + target_ + ": " + std::string(line);
      return;
    }
    // Bytes after the blank line already belong to the tunnelled HTTP/2 connection. They are
    // copied because `reply` only views proxy_reply, whose memory the next line frees.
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
  // The window size in SETTINGS applies to streams alone; the connection, addressed as stream 0,
  // has its own window to raise.
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (!early.empty()) {
    ssize_t rv = nghttp2_session_mem_recv(
        c->session, reinterpret_cast<const uint8_t*>(early.data()), early.size());
    if (rv < 0) {
      c->error = "HTTP/2 error on the connection to " + Where() + ": " + nghttp2_strerror(rv);
      return;
    }
  }
  // Emptied first, so the loop does not walk a queue that a call inside it might change. Requests
  // are submitted without waiting for the server's SETTINGS, so a dial that fails later can
  // already have calls attached.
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
  // Calls already submitted end with the connection, those still queued end in the loop below;
  // neither group is held for the next dial.
  if (conn_) Drop(std::move(conn_), RpcStatus{Code::kUnavailable, why});
  std::deque<CallState*> queued;
  queued.swap(waiting_);
  for (CallState* call : queued) Complete(call, Failure(Code::kUnavailable, why));

  double factor = 1.0;
  if (opts_.backoff_jitter > 0)
    factor += opts_.backoff_jitter * (static_cast<double>(loop_.env().RandInt(2001)) - 1000) / 1000;
  auto period = milliseconds(static_cast<int64_t>(static_cast<double>(backoff_.count()) * factor));
  if (backoff_timer_) loop_.Cancel(backoff_timer_);
  // The timer does not dial: it returns the channel to kIdle, the state from which Connect starts
  // a new attempt.
  backoff_timer_ = loop_.After(period, [this] {
    backoff_timer_ = 0;
    if (state_ == ConnState::kTransientFailure) state_ = ConnState::kIdle;
  });
  // Growth starts from the unjittered value, so jitter does not accumulate: with multiplier 1.6
  // and a higher cap, 1000 ms becomes 1600 ms.
  auto next =
      static_cast<int64_t>(static_cast<double>(backoff_.count()) * opts_.backoff_multiplier);
  backoff_ = std::min(milliseconds(next), opts_.max_backoff);
}

}  // namespace agent::rpc
