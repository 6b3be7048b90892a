#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <set>

#include "base/text.h"
#include "log/log.h"

namespace agent::http {

// What the listeners of one server count together (read from any thread).
struct HttpServer::Tally {
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> header_timeouts{0};
};

namespace {

// One open connection: whether it is waiting for a request's headers, and until when.
struct ConnState {
  MHD_Connection* conn = nullptr;
  bool awaiting_headers = false;
  MonoTime deadline{};
};
using ConnHolder = std::shared_ptr<ConnState>;

}  // namespace

struct HttpServer::Daemon : std::enable_shared_from_this<HttpServer::Daemon> {
  EventLoop* loop = nullptr;
  std::shared_ptr<const Router> router;
  Scope* scope = nullptr;
  ServerLimits limits;
  std::shared_ptr<Tally> tally;
  bool loopback = false;
  std::string ip;
  int port = 0;
  MHD_Daemon* mhd = nullptr;
  int epoll_fd = -1;
  EventLoop::TimerId timer = 0;
  bool alive = false;
  bool in_run = false;
  bool rerun = false;
  std::set<Pending*> suspended;
  unsigned open = 0;  // connections of this listener
  // The listener reached its connection limit: the library stopped accepting and takes the
  // listening socket back only at the start of a later pass.
  bool full = false;
  // Header deadlines in the order they fall (all are the same span from their start).
  std::deque<std::pair<MonoTime, std::weak_ptr<ConnState>>> deadlines;
  EventLoop::TimerId deadline_timer = 0;
  // Refusals not yet logged, and when the last log line about them was written.
  uint64_t unlogged_refusals = 0;
  MonoTime refusal_logged{};
  // The same for connections closed at their header deadline.
  uint64_t unlogged_timeouts = 0;
  MonoTime timeout_logged{};

  // One pass of the library, then its next deadline as a loop timer.
  void Run();
  // Starts the header deadline of a connection that waits for a request.
  void ExpectHeaders(const ConnHolder& st);
  // Closes the connections whose headers are overdue; re-arms the timer for the next one.
  void ExpireHeaders();
  void ArmDeadlineTimer();
  // Counts a busy refusal; the log gets one line at most every 10 s.
  void NoteRefusal();
};

struct HttpServer::Pending {
  std::shared_ptr<Daemon> daemon;
  MHD_Connection* conn = nullptr;
  HttpRequest req;
  std::optional<HttpResponse> resp;
  // An answer given by the server itself (busy), sent once the body was read and dropped.
  std::optional<HttpResponse> refusal;
  bool started = false;
  bool dispatched = false;
  bool suspended = false;
  bool closed = false;
};

namespace {

using Daemon = HttpServer::Daemon;
using Pending = HttpServer::Pending;
using Holder = std::shared_ptr<Pending>;

void Resume(Pending& p) {
  if (!p.suspended) return;
  p.suspended = false;
  p.daemon->suspended.erase(&p);
  MHD_resume_connection(p.conn);
}

Task<void> RunRequest(Holder p) {
  std::shared_ptr<const Router> router = p->daemon->router;
  HttpResponse resp = co_await router->Serve(p->req);
  p->resp = std::move(resp);
  if (p->suspended && !p->closed && p->daemon->alive) {
    Resume(*p);
    p->daemon->Run();
  }
}

// The origin form of a target: "http://host:port/a?b" (absolute form) reads as "/a?b".
std::string_view OriginForm(std::string_view uri) {
  size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return uri;
  for (size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool scheme_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) return uri;  // not a scheme: "/x://y" is a path
  }
  std::string_view rest = uri.substr(colon + 3);
  size_t path = rest.find_first_of("/?");
  // "http://host" has the path "/"; so has "http://host?q" (SplitUri reads the leading "?").
  return path == std::string_view::npos ? "/" : rest.substr(path);
}

void SplitUri(std::string_view uri, HttpRequest& req) {
  uri = OriginForm(uri);
  if (!uri.empty() && uri.front() == '?') {
    req.path = "/";
    req.query = std::string(uri.substr(1));
    return;
  }
  size_t q = uri.find('?');
  req.path = PercentDecode(uri.substr(0, q));
  req.query = q == std::string_view::npos ? "" : std::string(uri.substr(q + 1));
}

void* OnUri(void* cls, const char* uri, MHD_Connection*) {
  auto* d = static_cast<Daemon*>(cls);
  auto* holder = new Holder(std::make_shared<Pending>());
  (*holder)->daemon = d->shared_from_this();
  SplitUri(uri ? uri : "", (*holder)->req);
  return holder;
}

MHD_Result OnHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<HttpRequest*>(cls);
  std::string k = key ? key : "";
  for (char& c : k) c = AsciiLower(c);
  req->headers.emplace_back(std::move(k), value ? value : "");
  return MHD_YES;
}

std::string PeerOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

void FreeBody(void* cls) { delete static_cast<std::string*>(cls); }

MHD_Result Queue(MHD_Connection* c, HttpResponse& r) {
  auto* body = new std::string(std::move(r.body));
  MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &FreeBody, body);
  if (!resp) {
    delete body;
    return MHD_NO;
  }
  if (!r.content_type.empty())
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ret;
}

const ConnHolder* StateOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (!info || !info->socket_context) return nullptr;
  return static_cast<ConnHolder*>(info->socket_context);
}

// True when the request carries Content-Length more than once with different values.
bool ConflictingLengths(const HttpRequest& req) {
  std::optional<std::string_view> first;
  for (const auto& [k, v] : req.headers) {
    if (k != "content-length") continue;
    std::string_view value = Trim(v, " \t");
    if (!first)
      first = value;
    else if (*first != value)
      return true;
  }
  return false;
}

// The body length the request declares (its first Content-Length), or nullopt.
std::optional<size_t> DeclaredLength(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    if (k != "content-length") continue;
    std::string_view value = Trim(v, " \t");
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      return std::nullopt;
    return n;
  }
  return std::nullopt;
}

HttpResponse ClosingAnswer(int status, std::string text) {
  HttpResponse r = TextResponse(status, std::move(text));
  r.headers.emplace_back("Connection", "close");
  return r;
}

MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                    const char* /*version*/, const char* upload, size_t* upload_size,
                    void** con_cls) {
  auto* d = static_cast<Daemon*>(cls);
  if (!*con_cls) *con_cls = OnUri(d, url, c);
  Pending& p = **static_cast<Holder*>(*con_cls);
  if (!d->alive) return MHD_NO;
  if (!p.started) {
    // The headers are complete: their deadline no longer applies.
    if (const ConnHolder* st = StateOf(c)) (*st)->awaiting_headers = false;
    p.started = true;
    p.conn = c;
    p.req.method = method ? method : "";
    MHD_get_connection_values(c, MHD_HEADER_KIND, &OnHeader, &p.req);
    p.req.peer = PeerOf(c);
    p.req.local_addr = d->ip;
    p.req.from_loopback_listener = d->loopback;
    if (ConflictingLengths(p.req)) {
      // Where the body ends is not known: answer now, read nothing more, close.
      DEBUGF("[http][server] %s %s from %s: conflicting Content-Length headers", p.req.method,
             p.req.path, p.req.peer);
      HttpResponse bad =
          ClosingAnswer(400, "400 bad request: conflicting Content-Length headers\n");
      return Queue(c, bad);
    }
    if (d->open > d->limits.busy_connections) {
      HttpResponse busy = ClosingAnswer(503, kBusyText);
      busy.headers.emplace_back("Retry-After", kRetryAfterSeconds);
      p.refusal = std::move(busy);
      d->NoteRefusal();
    }
    return MHD_YES;
  }
  if (p.refusal) {
    // The body of a refused request is read and dropped, so that the answer reaches the caller
    // rather than a reset.
    if (*upload_size > 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    return Queue(c, *p.refusal);
  }
  if (*upload_size > 0) {
    // Counted as it streams in, kept up to the cap, the rest read and dropped.
    std::string& body = p.req.body;
    if (body.empty()) {
      // Room for the declared length at once (never more than the cap) rather than growing by
      // doubling; the pages are only touched as the body arrives.
      std::optional<size_t> declared = DeclaredLength(p.req);
      if (declared) body.reserve(std::min(*declared, d->limits.max_body));
    }
    size_t room = d->limits.max_body > body.size() ? d->limits.max_body - body.size() : 0;
    if (*upload_size > room) {
      body.append(upload, room);
      p.req.body_too_large = true;
    } else {
      body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (p.resp) return Queue(c, *p.resp);
  if (p.dispatched) return MHD_YES;
  p.dispatched = true;
  d->scope->Spawn(RunRequest(*static_cast<Holder*>(*con_cls)));
  if (p.resp) return Queue(c, *p.resp);
  // The handler awaits something: park the connection until it has its answer.
  p.suspended = true;
  d->suspended.insert(&p);
  MHD_suspend_connection(c);
  return MHD_YES;
}

void OnCompleted(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code) {
  auto* d = static_cast<Daemon*>(cls);
  // A kept connection waits for the headers of its next request, under the same deadline.
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && d && d->alive) {
    if (const ConnHolder* st = StateOf(c)) d->ExpectHeaders(*st);
  }
  auto* holder = static_cast<Holder*>(*con_cls);
  if (!holder) return;
  (*holder)->closed = true;
  if ((*holder)->suspended) (*holder)->daemon->suspended.erase(holder->get());
  delete holder;
  *con_cls = nullptr;
}

void OnConnection(void* cls, MHD_Connection* c, void** socket_context,
                  MHD_ConnectionNotificationCode code) {
  auto* d = static_cast<Daemon*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* holder = new ConnHolder(std::make_shared<ConnState>());
    (*holder)->conn = c;
    *socket_context = holder;
    ++d->open;
    ++d->tally->open;
    if (d->open >= d->limits.connections) d->full = true;
    if (d->alive) d->ExpectHeaders(*holder);
    return;
  }
  delete static_cast<ConnHolder*>(*socket_context);
  *socket_context = nullptr;
  if (d->open > 0) --d->open;
  if (d->tally->open > 0) --d->tally->open;
}

void OnLibraryLog(void*, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string line(buf);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  DEBUG("[http][server]", line);
}

Result<int> BindListener(const std::string& ip, int port) {
  const std::string where = "listen tcp " + ip + ":" + std::to_string(port) + ": ";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    return Error{where + "invalid IPv4 address \"" + ip + "\""};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error{where + "socket: " + std::strerror(errno)};
  // Address reuse only: a port that another socket holds stays refused.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string why = std::strerror(errno);
    for (char& ch : why) ch = AsciiLower(ch);
    close(fd);
    return Error{where + "bind: " + why};
  }
  // A long backlog: callers beyond the connection limit wait there for a free slot.
  if (listen(fd, SOMAXCONN) != 0) {
    std::string why = std::strerror(errno);
    close(fd);
    return Error{where + "listen: " + why};
  }
  return fd;
}

}  // namespace

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

unsigned ConnectionsFor(uint64_t nofile) {
  const uint64_t spare = nofile > kReservedDescriptors ? nofile - kReservedDescriptors : 0;
  return static_cast<unsigned>(std::clamp<uint64_t>(spare / kListenerShares, 16, kMaxConnections));
}

void HttpServer::Daemon::ExpectHeaders(const ConnHolder& st) {
  st->awaiting_headers = true;
  st->deadline =
      loop->env().Mono() + std::chrono::duration_cast<MonoTime::duration>(limits.header_deadline);
  // The connection's holder owns the state; the list only watches it.
  deadlines.emplace_back(st->deadline, st);
  if (!deadline_timer) ArmDeadlineTimer();
}

void HttpServer::Daemon::ArmDeadlineTimer() {
  if (deadlines.empty() || !alive) return;
  const MonoTime now = loop->env().Mono();
  const MonoTime due = deadlines.front().first;
  std::weak_ptr<Daemon> w = weak_from_this();
  deadline_timer = loop->After(due > now ? due - now : MonoTime::duration::zero(), [w] {
    if (auto d = w.lock()) {
      d->deadline_timer = 0;
      d->ExpireHeaders();
    }
  });
}

void HttpServer::Daemon::ExpireHeaders() {
  if (!alive) return;
  const MonoTime now = loop->env().Mono();
  while (!deadlines.empty() && deadlines.front().first <= now) {
    auto [due, weak] = deadlines.front();
    deadlines.pop_front();
    ConnHolder st = weak.lock();
    if (!st || !st->awaiting_headers || st->deadline != due) continue;
    st->awaiting_headers = false;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(st->conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) continue;
    // Nothing of this request was answered yet: a 408 if the socket takes it, then both
    // directions shut; the library sees the end and closes the connection in its next pass.
    static constexpr char k408[] =
        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    ssize_t sent = send(info->connect_fd, k408, sizeof k408 - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    shutdown(info->connect_fd, SHUT_RDWR);
    ++tally->header_timeouts;
    ++unlogged_timeouts;
  }
  if (unlogged_timeouts > 0 &&
      (timeout_logged == MonoTime{} || now - timeout_logged >= std::chrono::seconds(10))) {
    WARNF(
        "[http][server] %d connections on %s:%d closed: request headers not complete within %d ms",
        unlogged_timeouts, ip, port, limits.header_deadline.count());
    unlogged_timeouts = 0;
    timeout_logged = now;
  }
  ArmDeadlineTimer();
}

void HttpServer::Daemon::NoteRefusal() {
  ++tally->refused;
  ++unlogged_refusals;
  const MonoTime now = loop->env().Mono();
  if (refusal_logged != MonoTime{} && now - refusal_logged < std::chrono::seconds(10)) return;
  WARNF("[http][server] %d requests on %s:%d answered 503: more than %d connections open",
        unlogged_refusals, ip, port, limits.busy_connections);
  unlogged_refusals = 0;
  refusal_logged = now;
}

void HttpServer::Daemon::Run() {
  if (!alive || !mhd) return;
  if (in_run) {
    // Asked from inside a pass (a parked request got its answer there): another pass follows.
    rerun = true;
    return;
  }
  in_run = true;
  int passes = 0;
  do {
    rerun = false;
    MHD_run(mhd);
    if (full && open < limits.connections) {
      // A slot came free: one more pass lets the library accept the callers waiting for it.
      full = false;
      rerun = true;
    }
  } while (rerun && alive && ++passes < 64);
  in_run = false;
  if (!alive || !mhd) return;
  if (timer) loop->Cancel(timer);
  timer = 0;
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (rerun)
    ms = 0;
  else if (MHD_get_timeout(mhd, &ms) != MHD_YES)
    return;
  std::weak_ptr<Daemon> w = weak_from_this();
  timer = loop->After(std::chrono::milliseconds(ms), [w] {
    if (auto d = w.lock()) {
      d->timer = 0;
      d->Run();
    }
  });
}

HttpServer::HttpServer(EventLoop& loop, std::shared_ptr<const Router> router, ServerLimits limits)
    : loop_(loop),
      router_(std::move(router)),
      limits_(limits),
      scope_(std::make_unique<Scope>(loop)),
      tally_(std::make_shared<Tally>()) {
  if (limits_.connections == 0) {
    rlimit rl{};
    const uint64_t nofile = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                                ? static_cast<uint64_t>(rl.rlim_cur)
                                : UINT64_MAX;
    limits_.connections = ConnectionsFor(nofile);
  }
  if (limits_.busy_connections == 0 || limits_.busy_connections > limits_.connections)
    limits_.busy_connections = limits_.connections - std::max(1u, limits_.connections / 8);
}

HttpServer::~HttpServer() {
  Stop();
  // A handler still running keeps its task alive; its scope must outlive it.
  if (scope_->Active() > 0) (void)scope_.release();
}

Status HttpServer::Listen(const std::string& ip, int port, bool loopback_listener) {
  Result<int> fd = BindListener(ip, port);
  if (!fd.ok()) return Error{fd.error()};
  auto d = std::make_shared<Daemon>();
  d->loop = &loop_;
  d->router = router_;
  d->scope = scope_.get();
  d->limits = limits_;
  d->tally = tally_;
  d->loopback = loopback_listener;
  d->ip = ip;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  d->port = ntohs(sa.sin_port);
  d->mhd = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &OnAccess,
      d.get(), MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(*fd), MHD_OPTION_CONNECTION_LIMIT,
      limits_.connections, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_memory, MHD_OPTION_URI_LOG_CALLBACK,
      &OnUri, d.get(), MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, d.get(),
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, d.get(), MHD_OPTION_EXTERNAL_LOGGER,
      &OnLibraryLog, nullptr, MHD_OPTION_END);
  if (!d->mhd) {
    close(*fd);
    return Error{"listen tcp " + ip + ":" + std::to_string(port) + ": cannot start the server"};
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d->mhd, MHD_DAEMON_INFO_EPOLL_FD);
  d->epoll_fd = info ? info->epoll_fd : -1;
  d->alive = true;
  std::weak_ptr<Daemon> w = d;
  Status st = loop_.Watch(d->epoll_fd, EPOLLIN, [w](uint32_t) {
    if (auto dd = w.lock()) dd->Run();
  });
  if (!st.ok()) {
    d->alive = false;
    MHD_stop_daemon(d->mhd);
    return st;
  }
  daemons_.push_back(d);
  d->Run();
  return Status::Ok();
}

int HttpServer::Port(size_t n) const { return n < daemons_.size() ? daemons_[n]->port : 0; }

size_t HttpServer::Listeners() const { return daemons_.size(); }

size_t HttpServer::Active() const { return scope_ ? scope_->Active() : 0; }

size_t HttpServer::OpenConnections() const { return tally_->open; }

uint64_t HttpServer::Refused() const { return tally_->refused; }

uint64_t HttpServer::HeaderTimeouts() const { return tally_->header_timeouts; }

void HttpServer::Stop() {
  for (auto& d : daemons_) {
    if (!d->mhd) continue;
    loop_.Unwatch(d->epoll_fd);
    if (d->timer) loop_.Cancel(d->timer);
    d->timer = 0;
    if (d->deadline_timer) loop_.Cancel(d->deadline_timer);
    d->deadline_timer = 0;
    d->deadlines.clear();
    d->alive = false;
    // Suspended connections must be resumed before the library lets them go.
    std::set<Pending*> parked;
    parked.swap(d->suspended);
    for (Pending* p : parked) {
      p->suspended = false;
      MHD_resume_connection(p->conn);
    }
    MHD_run(d->mhd);
    MHD_stop_daemon(d->mhd);
    d->mhd = nullptr;
  }
  daemons_.clear();
}

}  // namespace agent::http
