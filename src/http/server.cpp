#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <set>

#include "log/log.h"

namespace agent::http {

struct HttpServer::Daemon : std::enable_shared_from_this<HttpServer::Daemon> {
  EventLoop* loop = nullptr;
  std::shared_ptr<const Router> router;
  Scope* scope = nullptr;
  ServerLimits limits;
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

  // One pass of the library, then its next deadline as a loop timer.
  void Run();
};

struct HttpServer::Pending {
  std::shared_ptr<Daemon> daemon;
  MHD_Connection* conn = nullptr;
  HttpRequest req;
  std::optional<HttpResponse> resp;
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

void SplitUri(std::string_view uri, HttpRequest& req) {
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
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                    const char* /*version*/, const char* upload, size_t* upload_size,
                    void** con_cls) {
  auto* d = static_cast<Daemon*>(cls);
  if (!*con_cls) *con_cls = OnUri(d, url, c);
  Pending& p = **static_cast<Holder*>(*con_cls);
  if (!d->alive) return MHD_NO;
  if (!p.started) {
    p.started = true;
    p.conn = c;
    p.req.method = method ? method : "";
    MHD_get_connection_values(c, MHD_HEADER_KIND, &OnHeader, &p.req);
    p.req.peer = PeerOf(c);
    p.req.local_addr = d->ip;
    p.req.from_loopback_listener = d->loopback;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // Counted as it streams in, kept up to the cap, the rest read and dropped.
    std::string& body = p.req.body;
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

void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  auto* holder = static_cast<Holder*>(*con_cls);
  if (!holder) return;
  (*holder)->closed = true;
  if ((*holder)->suspended) (*holder)->daemon->suspended.erase(holder->get());
  delete holder;
  *con_cls = nullptr;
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
    for (char& ch : why) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    close(fd);
    return Error{where + "bind: " + why};
  }
  if (listen(fd, 128) != 0) {
    std::string why = std::strerror(errno);
    close(fd);
    return Error{where + "listen: " + why};
  }
  return fd;
}

}  // namespace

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
      scope_(std::make_unique<Scope>(loop)) {}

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
  d->loopback = loopback_listener;
  d->ip = ip;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  d->port = ntohs(sa.sin_port);
  d->mhd = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &OnAccess,
      d.get(), MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(*fd), MHD_OPTION_CONNECTION_LIMIT,
      limits_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.per_address,
      MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits_.connection_memory, MHD_OPTION_URI_LOG_CALLBACK, &OnUri, d.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &OnLibraryLog,
      nullptr, MHD_OPTION_END);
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

void HttpServer::Stop() {
  for (auto& d : daemons_) {
    if (!d->mhd) continue;
    loop_.Unwatch(d->epoll_fd);
    if (d->timer) loop_.Cancel(d->timer);
    d->timer = 0;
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
