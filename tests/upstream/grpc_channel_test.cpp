// The gRPC client channel against in-process gRPC C++ servers (the reference peer) and a few
// hand-made peers on loopback: a bare HTTP/2 server with scripted answers (what a broken or
// non-gRPC server may send), a listener that hangs up, and an HTTP CONNECT proxy.
#include "upstream/grpc_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/event_loop.h"
#include "base/file.h"
#include "base/pool.h"
#include "base/task.h"
#include "support/fake_upstream.h"
#include "support/net.h"
#include "zantor3.pb.h"
#include "zantor3_lite.pb.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;
using ::agent::testing::FakeUpstream;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Full gRPC method paths in the form /package.Service/Method, passed to the channel as they stand.
// The first two belong to the Transfer service, the rest to HeartBeater.
constexpr const char* kUpdate = "/zantor3.Transfer/Update";
constexpr const char* kStringUpdate = "/zantor3.Transfer/StringUpdate";
constexpr const char* kAlive = "/zantor3.HeartBeater/HeartbeatAlive";
constexpr const char* kKlog = "/zantor3.HeartBeater/KernelLogConf";
constexpr const char* kItems = "/zantor3.HeartBeater/MonitorItems";
constexpr const char* kVersion = "/zantor3.HeartBeater/ReportVersion";

// --- Loopback peers ---------------------------------------------------------------------

UniqueFd ListenOn(const char* ip, int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at zero, so bind picks a free one and getsockname below reads it back for the
  // caller. Tests can then run side by side without agreeing on ports.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  socklen_t len = sizeof sa;
  // The three calls run in order and stop at the first failure. The caller then gets an empty
  // descriptor and its port is left as it was.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return UniqueFd();
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A thread that accepts connections on a loopback address and hands each to `serve` until the
// object goes; `serve` should return when `Stopping(fd)` says so.
class LoopbackPeer {
 public:
  // Opens the listener but does not start the thread. Start runs the virtual Serve, so a derived
  // class calls it from its own constructor body, when the members that Serve uses exist.
  explicit LoopbackPeer(const char* ip) : ip_(ip) {
    listen_ = ListenOn(ip, &port_);
    // The pipe is the stop signal. Its read end is polled next to the sockets, so a thread blocked
    // in poll without a timeout can still be woken.
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  }
  // Derived classes call Stop in their own destructors as well: when this one runs, their members
  // and their Serve are already gone. The second call then finds no joinable thread and does
  // nothing.
  virtual ~LoopbackPeer() { Stop(); }

  std::string Addr() const { return ip_ + ":" + std::to_string(port_); }
  int port() const { return port_; }

 protected:
  void Start() {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop signal is looked at before the listener, so a connection that is still waiting
        // does not delay the end of the thread.
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Serve runs on this same thread, so connections are handled one at a time and a second
        // client waits in the listen backlog until Serve returns. The descriptor belongs to c,
        // which closes it after Serve; returning from Serve is therefore how a peer hangs up.
        if (c.valid()) Serve(c.get());
      }
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    char x = 0;
    // The byte is never read, so the read end stays readable and each later poll, in the accept
    // loop or inside Serve, sees the stop.
    ssize_t n = ::write(stop_[1], &x, 1);
    (void)n;
    // The thread polls the pipe, so it has to be gone before the two ends are closed; otherwise it
    // could poll a descriptor number that has been reused.
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int StopFd() const { return stop_[0]; }
  // Waits until `fd` is readable; false when the peer is being stopped.
  bool WaitReadable(int fd) {
    // A closed or failed fd also ends the poll and counts as readable. The read that follows then
    // returns zero or an error, which the callers treat as the end of the connection.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !p[1].revents;
  }
  virtual void Serve(int fd) = 0;

 private:
  std::string ip_;
  int port_ = 0;
  UniqueFd listen_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A bare HTTP/2 server (nghttp2) that gives every request one scripted answer.
class ScriptedH2Server : public LoopbackPeer {
 public:
  // One scripted answer, used for each request on each connection. Serve looks at the flags in a
  // fixed order: no_http2 before any HTTP/2, then silent, goaway_first, hang_up, goaway and reset,
  // and headers, body and trailers only if none of these has settled the matter.
  struct Answer {
    Headers headers;  // the response HEADERS; alone (no body, no trailers) they end the stream
    std::string body;
    Headers trailers;
    // Zero means that no reset is wanted, so a reset with the HTTP/2 code 0 (NO_ERROR) cannot be
    // scripted.
    uint32_t reset = 0;     // instead: reset the stream with this HTTP/2 error code
    bool goaway = false;    // instead: GOAWAY that refuses every stream
    bool hang_up = false;   // instead: close the connection
    bool no_http2 = false;  // accept, read a little, close without a word of HTTP/2
    bool silent = false;    // never answer
    // Before answering: GOAWAY that lets this stream finish, then a pause.
    bool goaway_first = false;
    std::chrono::milliseconds pause{0};

    static Answer Reply(Headers headers, std::string body = {}, Headers trailers = {}) {
      Answer a;
      a.headers = std::move(headers);
      a.body = std::move(body);
      a.trailers = std::move(trailers);
      return a;
    }
    static Answer Reset(uint32_t code) {
      Answer a;
      a.reset = code;
      return a;
    }
    static Answer Goaway() {
      Answer a;
      a.goaway = true;
      return a;
    }
    static Answer HangUp() {
      Answer a;
      a.hang_up = true;
      return a;
    }
    static Answer NoHttp2() {
      Answer a;
      a.no_http2 = true;
      return a;
    }
    static Answer Silent() {
      Answer a;
      a.silent = true;
      return a;
    }
    // Wraps another answer rather than replacing it: the GOAWAY and the pause come first, then the
    // given answer is sent on the same stream.
    static Answer AfterGoaway(Answer a, std::chrono::milliseconds pause) {
      a.goaway_first = true;
      a.pause = pause;
      return a;
    }
  };
  // answer_ is initialised before Start launches the thread and is not changed afterwards, so the
  // server thread reads it without a lock.
  explicit ScriptedH2Server(Answer a) : LoopbackPeer("127.0.0.2"), answer_(std::move(a)) {
    Start();
  }
  ~ScriptedH2Server() override { Stop(); }

  // Connections accepted.
  int Connections() const { return connections_.load(); }
  // RST_STREAM frames received, and the error code of the last one.
  int Resets() const { return resets_.load(); }
  uint32_t LastResetCode() const { return last_reset_code_.load(); }

 private:
  // What is left to send of one response. ReadBody may be called several times for a stream, and
  // off remembers how far it got.
  struct Body {
    std::string data;
    size_t off = 0;
    Headers trailers;
  };

  // The entries point into the strings of h, which must outlive the submit call that uses them.
  // With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values on submit, so the vector can go
  // right after it.
  static std::vector<nghttp2_nv> Nv(const Headers& h) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : h) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

  static ssize_t ReadBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* b = static_cast<Body*>(src->ptr);
    // Copies what fits. A framed two-byte message has 7 bytes, so the first call normally takes
    // all 7, off reaches 7 and the end is flagged in that same call. An empty body gives 0 bytes
    // and the end at once.
    size_t n = std::min(len, b->data.size() - b->off);
    std::memcpy(buf, b->data.data() + b->off, n);
    b->off += n;
    if (b->off == b->data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // With trailers to come, the last DATA frame must not end the stream; the trailing HEADERS
      // frame does that. Without the NO_END_STREAM flag the stream would be closed before
      // grpc-status could be sent.
      if (!b->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = Nv(b->trailers);
        nghttp2_submit_trailer(s, stream, nv.data(), nv.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  static bool Send(nghttp2_session* s, int fd) {
    const uint8_t* data;
    ssize_t n;
    // Each call hands over the next piece of queued output and 0 once the queue is empty. The
    // bytes belong to the session and stay valid only until the next call, so they are written out
    // at once.
    while ((n = nghttp2_session_mem_send(s, &data)) > 0) {
      if (WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), n)) != 0) return false;
    }
    return true;
  }

  void Serve(int fd) override {
    ++connections_;
    if (answer_.no_http2) {
      char buf[16];
      // Takes at most 16 bytes, less than the 24-byte HTTP/2 client preface, and returns without
      // sending SETTINGS. To the client this is a dial that never became an HTTP/2 connection.
      if (WaitReadable(fd)) (void)!::read(fd, buf, sizeof buf);
      return;
    }
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    // nghttp2 takes a plain function pointer, so the lambda captures nothing and reaches the
    // server object through the user pointer given to nghttp2_session_server_new.
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          auto* self = static_cast<ScriptedH2Server*>(user);
          // END_STREAM on HEADERS or DATA means that the request is complete. The callback only
          // queues the stream id; the answer is submitted from the loop below, outside
          // nghttp2_session_mem_recv, where it can pause or drop the connection.
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
            self->requests_.push_back(f->hd.stream_id);
          if (f->hd.type == NGHTTP2_RST_STREAM) {
            // The code is stored before the count goes up, so a test that waits for Resets() to
            // rise and then reads LastResetCode() sees the code of that reset.
            self->last_reset_code_ = f->rst_stream.error_code;
            ++self->resets_;
          }
          return 0;
        });
    nghttp2_session* s;
    nghttp2_session_server_new(&s, cbs, this);
    // The session has its own copy of the callbacks, so this object can be freed at once.
    nghttp2_session_callbacks_del(cbs);
    // SETTINGS must be the first frame a server sends. It is only queued here; the first pass of
    // the loop finds no requests and flushes it before waiting for input.
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
    // nghttp2 keeps a raw pointer to a Body until the stream has been sent. A std::map does not
    // move its elements when others are added, so those pointers stay good; a vector could not
    // promise that.
    std::map<int32_t, Body> bodies;
    for (;;) {
      // Takes the waiting ids and leaves requests_ empty in one step, so a request is answered
      // once even though the loop comes round again for each read.
      for (int32_t id : std::exchange(requests_, {})) {
        if (answer_.silent) continue;
        if (answer_.goaway_first) {
          // Naming this stream as the last one lets it finish while the client has to take later
          // calls elsewhere. The GOAWAY is flushed before the pause, because a queued frame would
          // otherwise leave together with the answer and the client could not react in between.
          nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
          if (!Send(s, fd)) break;
          std::this_thread::sleep_for(answer_.pause);
        }
        if (answer_.hang_up) {
          // The early return skips the clean-up at the end of the function, so the session is
          // freed here. Returning closes the socket with the call unanswered, after SETTINGS has
          // been sent.
          nghttp2_session_del(s);
          return;
        }
        if (answer_.goaway) {
          // A last stream id of 0 tells the client that none of its streams was processed, the one
          // just received included.
          nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        } else if (answer_.reset) {
          nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, answer_.reset);
        } else {
          auto nv = Nv(answer_.headers);
          // Without a data provider nghttp2 sets END_STREAM on the response HEADERS. This is how a
          // gRPC trailers-only answer looks on the wire, with grpc-status in the one header block.
          if (answer_.body.empty() && answer_.trailers.empty()) {
            nghttp2_submit_response(s, id, nv.data(), nv.size(), nullptr);
          } else {
            Body& b = bodies[id];
            b.data = answer_.body;
            b.trailers = answer_.trailers;
            nghttp2_data_provider dp;
            dp.source.ptr = &b;
            dp.read_callback = ReadBody;
            nghttp2_submit_response(s, id, nv.data(), nv.size(), &dp);
          }
        }
      }
      // Output goes first, then the wait for input. In the other order the SETTINGS and the
      // answers queued above would sit unsent while both sides wait.
      if (!Send(s, fd) || !WaitReadable(fd)) break;
      uint8_t buf[16384];
      ssize_t got = ::read(fd, buf, sizeof buf);
      // Feeding the bytes to the session runs the frame callback, which fills requests_ for the
      // next pass. Zero bytes mean that the client has closed; a negative result means input that
      // nghttp2 cannot go on with.
      if (got <= 0 || nghttp2_session_mem_recv(s, buf, static_cast<size_t>(got)) < 0) break;
    }
    nghttp2_session_del(s);
  }

  Answer answer_;
  std::vector<int32_t> requests_;  // complete requests not answered yet (server thread)
  std::atomic<int> connections_{0};
  std::atomic<int> resets_{0};
  std::atomic<uint32_t> last_reset_code_{0};
};

// An HTTP CONNECT proxy: records each request's header block, then either refuses it or opens
// the tunnel and relays bytes both ways.
class ConnectProxy : public LoopbackPeer {
 public:
  // An empty refusal means that tunnels are opened. Any other text is sent back as the complete
  // answer to each CONNECT and the connection is then closed.
  explicit ConnectProxy(std::string refusal = "") : LoopbackPeer("127.0.0.3"), refusal_(refusal) {
    Start();
  }
  ~ConnectProxy() override { Stop(); }

  // Returns a copy made under the lock, as the proxy thread may be appending while the test looks
  // at the list.
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) override {
    std::string head;
    char buf[16384];
    // The header block may arrive in several pieces, so bytes are gathered until the blank line
    // that ends it. A client that leaves before that is not recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!WaitReadable(fd)) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      // The 4 keeps the closing blank line in the record, so a test can compare the whole block,
      // its end included.
      requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
    }
    if (!refusal_.empty()) {
      (void)WriteAll(fd, refusal_);
      return;
    }
    // "CONNECT ip:port HTTP/1.1"
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    size_t colon = target.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
    inet_pton(AF_INET, target.substr(0, colon).c_str(), &sa.sin_addr);
    UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(up.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      (void)WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    // Success is reported only once the onward connection stands, because the client starts to
    // speak HTTP/2 as soon as it has read this answer.
    if (WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") != 0) return;
    for (;;) {
      pollfd p[3] = {{fd, POLLIN, 0}, {up.get(), POLLIN, 0}, {StopFd(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 || p[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        // Entry 0 is the client and entry 1 the server, so 1 - i is the opposite side. When either
        // side closes or a write fails, the function returns and both sockets are closed, which
        // ends the tunnel as a whole.
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || WriteAll(p[1 - i].fd, std::string_view(buf, n)) != 0) return;
      }
    }
  }
  std::string refusal_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Unsets the five proxy variables first, so settings of the machine that runs the tests cannot
  // change which proxy is chosen. Set records each old value on the way.
  EnvGuard() {
    for (const char* n : {"grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"})
      Set(n, std::nullopt);
  }
  ~EnvGuard() {
    // Goes backwards because a name can be saved more than once. If grpc_proxy was X, the
    // constructor saves X and a later Set saves "not set"; undoing the newest first unsets it and
    // then puts X back. Forwards, the variable would end up unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before the variable changes, as the pointer from
    // getenv may no longer be good after setenv or unsetenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A gRPC server refuses messages above 4 MiB unless told otherwise, so tests with large requests
// have to raise the limit on the server side.
FakeUpstream::Options LargeMessages(int max_receive_bytes) {
  FakeUpstream::Options o;
  o.max_receive_bytes = max_receive_bytes;
  return o;
}

// --- Fixture ----------------------------------------------------------------------------

class ChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<Channel> Open(const std::string& target, ChannelOptions o = {},
                                WorkPool* pool = nullptr) {
    // Dial checks the target and builds the channel without connecting, so this succeeds with no
    // server there. A failure is recorded in the test and gives null.
    auto r = Channel::Dial(loop_, pool, target, o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // One call, waited for on the loop.
  RpcResult Do(Channel& ch, std::string_view method, std::string request,
               std::chrono::milliseconds timeout = 10s) {
    // The slot is shared with the callback rather than kept on the stack: if the wait below gives
    // up, the callback may still run later and must find somewhere valid to write.
    auto out = std::make_shared<std::optional<RpcResult>>();
    ch.Call(method, std::move(request), timeout,
            [out](RpcResult r) { out->emplace(std::move(r)); });
    // The wait is longer than the default call timeout of 10 s, so a call that gets no answer ends
    // with its own deadline error before the wait runs out.
    EXPECT_TRUE(loop_.RunUntil([&] { return out->has_value(); }, 30s));
    return out->value_or(RpcResult{{Code::kUnknown, "no outcome"}, {}});
  }

  RpcResult Await(Task<RpcResult> task) {
    Scope scope(loop_);
    auto out = std::make_shared<std::optional<RpcResult>>();
    // The task and the slot are passed as parameters, not captured. Parameters are kept in the
    // coroutine frame, while captures live in the lambda object, which is gone at the end of this
    // statement although the coroutine may still be suspended.
    scope.Spawn([](Task<RpcResult> t, std::shared_ptr<std::optional<RpcResult>> o) -> Task<void> {
      RpcResult r = co_await t;
      o->emplace(std::move(r));
    }(std::move(task), out));
    EXPECT_TRUE(loop_.RunUntil([&] { return scope.Active() == 0; }, 30s));
    return out->value_or(RpcResult{{Code::kUnknown, "no outcome"}, {}});
  }

  static std::string SmallUpdate(const std::string& session = "s-1") {
    zantor3lite::TransferRequest req;
    req.set_sessionid(session);
    req.set_ip("127.0.0.2");
    auto* v = req.add_metricvalues();
    v->set_metric("cpu.idle");
    v->set_value(97.5);
    v->set_timestamp(1700000000);
    return req.SerializeAsString();
  }

  EventLoop loop_;
};

// --- Calls ------------------------------------------------------------------------------

TEST_F(ChannelTest, EveryMethodOfBothServicesRoundTrips) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  // Requests are built with the zantor3lite messages and replies with the full zantor3 ones, so
  // the test also checks that the two sets of definitions agree on the wire.
  zantor3::MonitorItemsResponse items;
  auto* item = items.add_monitoritems();
  item->set_id(7);
  item->set_frequency(60);
  item->set_scriptname("disk.sh");
  item->set_scriptmd5("0123456789abcdef0123456789abcdef");
  item->set_scripttimeout(30);
  items.add_monitorprocesses()->set_processname("nginx");
  items.mutable_monitorprocesses(0)->set_processtype(2);
  // 22 and 80 take one byte each as varints and 65535 takes three, so the repeated field is read
  // back with entries of different lengths.
  for (uint32_t p : {22u, 80u, 65535u}) items.add_monitorports(p);
  server.SetMonitorItems(items);
  zantor3::KernelLogConfResponse klog;
  auto* k = klog.add_klogconfs();
  k->set_id(3);
  k->set_name("oom");
  k->set_content("Out of memory: Killed process");
  k->set_modifytime(1690000000);
  k->set_shortname("oom");
  server.SetKlogConfs(klog);

  zantor3lite::TransferRequest update;
  update.set_sessionid("u-1");
  update.set_ip("127.0.0.2");
  update.set_token("5038172946");
  for (int i = 0; i < 3; ++i) {
    auto* v = update.add_metricvalues();
    v->set_metric("disk.io.util");
    v->set_endpoint("host-a");
    v->set_tags("device=sda" + std::to_string(i));
    v->set_value(i * 0.25);
    v->set_timestamp(1700000000 + i);
    v->set_metrictype("GAUGE");
    v->set_frequency(60);
  }
  zantor3lite::TransferStringRequest supdate;
  supdate.set_sessionid("s-1");
  supdate.set_ip("127.0.0.2");
  auto* sv = supdate.add_metricvalues();
  sv->set_metric("version");
  sv->set_value("2.4.4 ü");
  sv->set_timestamp(1700000000);
  zantor3lite::HeartbeatAliveRequest alive;
  alive.set_ip("127.0.0.2");
  alive.set_sessionid("a-1");
  alive.set_timestamp(1700000000);
  alive.set_count(42);
  zantor3lite::KernelLogConfRequest klogreq;
  klogreq.set_ip("127.0.0.2");
  klogreq.set_sessionid("k-1");
  klogreq.set_timestamp(1700000001);
  zantor3lite::MonitorItemsRequest itemsreq;
  itemsreq.set_ip("127.0.0.2");
  itemsreq.set_sessionid("m-1");
  zantor3lite::ReportVersionRequest version;
  version.set_ip("127.0.0.2");
  version.set_version("2.4.4");
  version.set_sessionid("v-1");

  // The replies as the reference server builds them.
  zantor3::TransferResponse update_reply;
  // The total is the number of values in the request: three in the update, one in the string
  // update.
  update_reply.set_total(3);
  update_reply.set_sessionid("u-1");
  zantor3::TransferStringResponse supdate_reply;
  supdate_reply.set_total(1);
  supdate_reply.set_sessionid("s-1");
  zantor3::HeartbeatAliveResponse alive_reply;
  alive_reply.set_ip("127.0.0.2");
  alive_reply.set_count(42);
  alive_reply.set_timestamp(1700000000);
  // The session ids are added to the local copies only after the server was given its data,
  // because the server fills in the id it finds in the request.
  klog.set_sessionid("k-1");
  items.set_sessionid("m-1");
  zantor3::ReportVersionResponse version_reply;
  version_reply.set_sessionid("v-1");

  struct Case {
    const char* method;
    std::string request;
    std::string reply;
    // A function rather than a value, because the server has no record of the request until the
    // call has been made.
    std::function<std::string()> received;  // the request as the server decoded it, re-encoded
  };
  const Case cases[] = {
      {kUpdate, update.SerializeAsString(), update_reply.SerializeAsString(),
       [&] { return server.Updates().back().SerializeAsString(); }},
      {kStringUpdate, supdate.SerializeAsString(), supdate_reply.SerializeAsString(),
       [&] { return server.StringUpdates().back().SerializeAsString(); }},
      {kAlive, alive.SerializeAsString(), alive_reply.SerializeAsString(),
       [&] { return server.Alives().back().SerializeAsString(); }},
      {kKlog, klogreq.SerializeAsString(), klog.SerializeAsString(),
       [&] { return server.KlogCalls().back().SerializeAsString(); }},
      {kItems, itemsreq.SerializeAsString(), items.SerializeAsString(),
       [&] { return server.MonitorItemsCalls().back().SerializeAsString(); }},
      {kVersion, version.SerializeAsString(), version_reply.SerializeAsString(),
       [&] { return server.Versions().back().SerializeAsString(); }},
  };
  auto ch = Open(server.Addr());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The table goes through the coroutine form, Unary, and the call after the loop through the
    // callback form, so both ways into the channel are covered.
    RpcResult r = Await(ch->Unary(c.method, c.request, 5s));
    ASSERT_TRUE(r.status.ok()) << r.status.ErrorText();
    // Comparing encoded bytes covers each field at once, including any that the server's
    // definition would not know or would write differently.
    EXPECT_EQ(c.received(), c.request);
    EXPECT_EQ(r.response, c.reply);
  }
  // The lite messages read the replies back.
  RpcResult r = Do(*ch, kItems, itemsreq.SerializeAsString());
  zantor3lite::MonitorItemsResponse got;
  ASSERT_TRUE(got.ParseFromString(r.response));
  ASSERT_EQ(got.monitoritems_size(), 1);
  EXPECT_EQ(got.monitoritems(0).scriptname(), "disk.sh");
  EXPECT_EQ(got.monitorprocesses(0).processtype(), 2);
  EXPECT_THAT(std::vector<uint32_t>(got.monitorports().begin(), got.monitorports().end()),
              ::testing::ElementsAre(22u, 80u, 65535u));
  EXPECT_EQ(server.Peers().size(), 1u) << "every call went over the one connection";
}

TEST_F(ChannelTest, ConcurrentCallsShareTheConnectionAndGetTheirOwnReplies) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  // The delay keeps the calls open at the same time; with instant answers they might run one after
  // another and prove nothing about sharing.
  server.SetDelay(20ms);
  auto ch = Open(server.Addr());
  constexpr int kCalls = 24;
  std::map<int, RpcResult> results;
  for (int i = 0; i < kCalls; ++i) {
    zantor3lite::HeartbeatAliveRequest req;
    req.set_ip("127.0.0.2");
    req.set_count(1000 + i);
    ch->Call(kAlive, req.SerializeAsString(), 10s,
             [&results, i](RpcResult r) { results.emplace(i, std::move(r)); });
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return results.size() == kCalls; }, 30s));
  // Each request carries its own number, so call 5 must get 1005 back. A reply delivered to the
  // wrong stream's callback would show as a different count.
  for (auto& [i, r] : results) {
    ASSERT_TRUE(r.status.ok()) << r.status.ErrorText();
    zantor3lite::HeartbeatAliveResponse reply;
    ASSERT_TRUE(reply.ParseFromString(r.response));
    EXPECT_EQ(reply.count(), 1000 + i);
  }
  EXPECT_EQ(server.Peers().size(), 1u);
}

TEST_F(ChannelTest, ServerStatusesArriveWithTheirMessagesDecoded) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  auto ch = Open(server.Addr());
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  // grpc-message travels percent-encoded. The literal %41 must come back as %41 and not as A,
  // which fails if the text is decoded twice. The last text is given with its length, 10: six
  // plain characters and four raw bytes, among them control characters and a two-byte UTF-8
  // letter.
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "50% done: ü"},
      {grpc::StatusCode::INVALID_ARGUMENT, "bad token\r\nline two\ttab %41"},
      {grpc::StatusCode::PERMISSION_DENIED, ""},
      {grpc::StatusCode::UNAUTHENTICATED, "plain ascii text"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, std::string("bytes \x01\x7f\xc3\xa9", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server.SetFail(true, c.code, c.message);
    RpcResult r = Do(*ch, kUpdate, SmallUpdate());
    EXPECT_EQ(static_cast<int>(r.status.code), static_cast<int>(c.code));
    EXPECT_EQ(r.status.message, c.message);
    EXPECT_TRUE(r.response.empty());
  }
  EXPECT_EQ(ch->State(), ConnState::kReady) << "an error status leaves the connection usable";
  // The server still fails with the last case of the table, index 4, so this call sees the same
  // status again, now through ErrorText.
  EXPECT_EQ(Do(*ch, kUpdate, SmallUpdate()).status.ErrorText(),
            "rpc error: code = ResourceExhausted desc = " + cases[4].message);
}

// Builds the gRPC message prefix: one byte for the compression flag, then the length as four
// bytes, highest first. A two-byte message becomes 00 00 00 00 02 and the two bytes, 7 in all.
std::string Framed(std::string_view msg, char flag = 0) {
  const uint32_t n = static_cast<uint32_t>(msg.size());
  std::string out{flag, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.append(msg);
}

TEST_F(ChannelTest, AnswersOfBrokenOrForeignServersMapToGrpcCodes) {
  // No grpc-status here: a normal answer carries it in the trailers after the body. The cases that
  // put it into the head are trailers-only answers.
  const Headers ok_head = {{":status", "200"}, {"content-type", "application/grpc"}};
  const Headers ok_trailers = {{"grpc-status", "0"}};
  const std::string reply = "\x58\x03";  // TransferResponse{Total: 3}
  using A = ScriptedH2Server::Answer;
  struct Case {
    const char* name;
    A answer;
    Code code;
    std::string message;  // a part of it; "" checks nothing
  };
  // The HTTP status counts only where no grpc-status was sent. The case above the limit has the
  // length bytes 01 00 00 01, which is 16777217, one more than 16 MiB, with just two bytes behind
  // them: the call has to fail on the prefix and not wait for the rest. The case cut short keeps 6
  // of 7 bytes, so one of the two promised bytes is missing.
  const Case cases[] = {
      {"well-formed", A::Reply(ok_head, Framed(reply), ok_trailers), Code::kOk, ""},
      {"trailers-only error",
       A::Reply({{":status", "200"},
                 {"content-type", "application/grpc"},
                 {"grpc-status", "5"},
                 {"grpc-message", "no%20such%20thing%3a%20%C3%BC"}}),
       Code::kNotFound, "no such thing: ü"},
      {"bad percent escapes kept",
       A::Reply({{":status", "200"}, {"grpc-status", "9"}, {"grpc-message", "100% %zz %4"}}),
       Code::kFailedPrecondition, "100% %zz %4"},
      {"HTTP 400", A::Reply({{":status", "400"}}), Code::kInternal, "400"},
      {"HTTP 401", A::Reply({{":status", "401"}}), Code::kUnauthenticated, "401"},
      {"HTTP 403", A::Reply({{":status", "403"}}), Code::kPermissionDenied, "403"},
      {"HTTP 404", A::Reply({{":status", "404"}, {"content-type", "text/html"}}, "<html>"),
       Code::kUnimplemented, "404"},
      {"HTTP 429", A::Reply({{":status", "429"}}), Code::kUnavailable, "429"},
      {"HTTP 502", A::Reply({{":status", "502"}}), Code::kUnavailable, "502"},
      {"HTTP 503", A::Reply({{":status", "503"}}), Code::kUnavailable, "503"},
      {"HTTP 504", A::Reply({{":status", "504"}}), Code::kUnavailable, "504"},
      {"HTTP 500", A::Reply({{":status", "500"}}), Code::kUnknown, "500"},
      {"grpc-status wins over the HTTP status",
       A::Reply({{":status", "503"}, {"grpc-status", "7"}, {"grpc-message", "denied"}}),
       Code::kPermissionDenied, "denied"},
      {"no grpc-status", A::Reply(ok_head, Framed(reply)), Code::kUnknown, "grpc-status"},
      {"compressed reply", A::Reply(ok_head, Framed(reply, 1), ok_trailers), Code::kInternal,
       "compressed"},
      {"two replies", A::Reply(ok_head, Framed(reply) + Framed(reply), ok_trailers),
       Code::kInternal, "more than one"},
      {"no reply", A::Reply(ok_head, "", ok_trailers), Code::kInternal, "no reply"},
      {"reply cut short", A::Reply(ok_head, Framed(reply).substr(0, 6), ok_trailers),
       Code::kInternal, "cut short"},
      {"reply above the limit",
       A::Reply(ok_head, std::string("\0\x01\0\0\x01", 5) + "xx", ok_trailers),
       Code::kResourceExhausted, "larger than max (16777217 vs. 16777216)"},
      {"reset REFUSED_STREAM", A::Reset(NGHTTP2_REFUSED_STREAM), Code::kUnavailable,
       "REFUSED_STREAM"},
      {"reset CANCEL", A::Reset(NGHTTP2_CANCEL), Code::kCancelled, "CANCEL"},
      {"reset ENHANCE_YOUR_CALM", A::Reset(NGHTTP2_ENHANCE_YOUR_CALM), Code::kResourceExhausted,
       "ENHANCE_YOUR_CALM"},
      {"reset INTERNAL_ERROR", A::Reset(NGHTTP2_INTERNAL_ERROR), Code::kInternal, "INTERNAL_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server and channel, so a connection upset by one answer cannot affect
    // the next case.
    ScriptedH2Server server(c.answer);
    auto ch = Open(server.Addr());
    RpcResult r = Do(*ch, kUpdate, SmallUpdate());
    EXPECT_EQ(r.status.code, c.code) << r.status.ErrorText();
    EXPECT_THAT(r.status.message, HasSubstr(c.message));
    // A response is handed over only with an OK status. When bytes did arrive before the error, as
    // with two replies, they must not reach the caller.
    if (c.code == Code::kOk)
      EXPECT_EQ(r.response, reply);
    else
      EXPECT_TRUE(r.response.empty());
    EXPECT_EQ(ch->State(), ConnState::kReady) << "a failed call leaves the connection up";
  }
}

TEST_F(ChannelTest, DeadlineResetsTheStreamAndTheChannelStaysUsable) {
  ScriptedH2Server silent(ScriptedH2Server::Answer::Silent());
  auto quiet = Open(silent.Addr());
  RpcResult timed_out = Do(*quiet, kUpdate, SmallUpdate(), 200ms);
  EXPECT_EQ(timed_out.status.code, Code::kDeadlineExceeded);
  EXPECT_EQ(timed_out.status.message, "context deadline exceeded");
  // The call ends locally as soon as its time is up, but the reset still has to be written out and
  // read by the server thread, so the loop runs on until the server has counted it.
  ASSERT_TRUE(loop_.RunUntil([&] { return silent.Resets() > 0; }, 10s));
  EXPECT_EQ(silent.Resets(), 1);
  EXPECT_EQ(silent.LastResetCode(), static_cast<uint32_t>(NGHTTP2_CANCEL));

  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  // The answer would come after 1500 ms, long past the 200 ms deadline. The delay is taken away
  // again before the next call, which must succeed on the same connection.
  server.SetDelay(1500ms);
  auto ch = Open(server.Addr());
  RpcResult r = Do(*ch, kUpdate, SmallUpdate(), 200ms);
  EXPECT_EQ(r.status.code, Code::kDeadlineExceeded);
  EXPECT_EQ(r.status.message, "context deadline exceeded");
  server.SetDelay(0ms);
  RpcResult again = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_TRUE(again.status.ok()) << again.status.ErrorText();
  EXPECT_EQ(ch->State(), ConnState::kReady);
  EXPECT_EQ(server.Peers().size(), 1u) << "the same connection carried on";
}

TEST_F(ChannelTest, ServerDeadlineReplyIsOursOnlyWhenOursIsDue) {
  // Status 4 is DEADLINE_EXCEEDED. The code is the same whether it comes from the server or from
  // the channel, so the test tells them apart by the message.
  ScriptedH2Server server(ScriptedH2Server::Answer::Reply(
      {{":status", "200"}, {"grpc-status", "4"}, {"grpc-message", "Deadline Exceeded"}}));
  auto ch = Open(server.Addr());
  // Far from our deadline the server speaks of a deadline of its own: its words stand.
  RpcResult own = Do(*ch, kUpdate, SmallUpdate(), 10s);
  EXPECT_EQ(own.status.code, Code::kDeadlineExceeded);
  EXPECT_EQ(own.status.message, "Deadline Exceeded");
  // Within the header's millisecond rounding the server only ran out of the time we gave it.
  RpcResult ours = Do(*ch, kUpdate, SmallUpdate(), 2ms);
  EXPECT_EQ(ours.status.code, Code::kDeadlineExceeded);
  EXPECT_EQ(ours.status.message, "context deadline exceeded");
  EXPECT_EQ(ch->State(), ConnState::kReady);
}

TEST_F(ChannelTest, DeadlineOfACallQueuedBehindTheStreamLimitSparesTheConnection) {
  FakeUpstream::Options opts;
  opts.max_concurrent_streams = 1;
  FakeUpstream server(opts);
  ASSERT_TRUE(server.ok());
  auto ch = Open(server.Addr());
  ASSERT_TRUE(Do(*ch, kAlive, "").status.ok());  // the server's limit of one stream is known
  server.SetDelay(400ms);
  std::optional<RpcResult> running, queued;
  // The first call takes the only stream for about 400 ms. The second is queued behind it and its
  // 100 ms run out while it has no stream open, so cancelling it must leave the connection and the
  // running call alone.
  ch->Call(kAlive, "", 10s, [&](RpcResult r) { running = std::move(r); });
  ch->Call(kAlive, "", 100ms, [&](RpcResult r) { queued = std::move(r); });
  ASSERT_TRUE(loop_.RunUntil([&] { return running && queued; }, 10s));
  EXPECT_EQ(queued->status.code, Code::kDeadlineExceeded);
  EXPECT_TRUE(running->status.ok()) << running->status.ErrorText();
  server.SetDelay(0ms);
  EXPECT_TRUE(Do(*ch, kAlive, "").status.ok());
  EXPECT_EQ(server.Peers().size(), 1u) << "the connection outlived the cancelled stream";
}

TEST_F(ChannelTest, NonPositiveTimeoutFailsOnTheLoopAndSendsNothing) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  auto ch = Open(server.Addr());
  for (auto timeout : {0ms, -5ms}) {
    // True while Call is on the stack. A callback run from inside Call would surprise callers that
    // have not finished their own set-up, so even an expired timeout has to be reported from the
    // loop.
    bool in_call = true;
    std::optional<RpcResult> got;
    ch->Call(kUpdate, SmallUpdate(), timeout, [&](RpcResult r) {
      EXPECT_FALSE(in_call) << "completed from inside Call";
      got = std::move(r);
    });
    in_call = false;
    ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }, 5s));
    EXPECT_EQ(got->status.code, Code::kDeadlineExceeded);
    EXPECT_EQ(got->status.message, "context deadline exceeded");
  }
  EXPECT_EQ(ch->State(), ConnState::kIdle) << "nothing was dialled";
  EXPECT_EQ(server.Calls(), 0);
}

TEST_F(ChannelTest, TenMiBEachWayFlowsThroughTheWindows) {
  FakeUpstream server(LargeMessages(16 << 20));
  ASSERT_TRUE(server.ok());
  // Values and items of about 1 KiB, 10 MiB in all.
  constexpr int kCount = 10 << 10;
  zantor3lite::TransferRequest big;
  big.set_sessionid("big");
  zantor3::MonitorItemsResponse items;
  for (int i = 0; i < kCount; ++i) {
    auto* v = big.add_metricvalues();
    v->set_metric(std::to_string(i));
    // The filling letter changes with i, so blocks that were lost, repeated or swapped would not
    // compare equal.
    v->set_tags(std::string(1024, static_cast<char>('a' + i % 26)));
    v->set_value(i);
    auto* it = items.add_monitoritems();
    it->set_id(i);
    it->set_scriptname(std::string(1024, static_cast<char>('A' + i % 26)));
  }
  ASSERT_GE(big.ByteSizeLong(), 10u << 20);
  ASSERT_GE(items.ByteSizeLong(), 10u << 20);
  server.SetMonitorItems(items);
  items.set_sessionid("m");

  auto ch = Open(server.Addr());
  const std::string request = big.SerializeAsString();
  RpcResult up = Do(*ch, kUpdate, request, 30s);
  ASSERT_TRUE(up.status.ok()) << up.status.ErrorText();
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two strings of 10 MiB.
  EXPECT_TRUE(server.Updates().back().SerializeAsString() == request);
  zantor3lite::MonitorItemsRequest req;
  req.set_sessionid("m");
  RpcResult down = Do(*ch, kItems, req.SerializeAsString(), 30s);
  ASSERT_TRUE(down.status.ok()) << down.status.ErrorText();
  EXPECT_EQ(down.response.size(), items.ByteSizeLong());
  EXPECT_TRUE(down.response == items.SerializeAsString());
}

TEST_F(ChannelTest, RequestAboveTheLimitFailsWithoutBeingSent) {
  // The server would take up to 64 MiB, so the refusal can only come from the channel's own limit.
  FakeUpstream server(LargeMessages(64 << 20));
  ASSERT_TRUE(server.ok());
  auto ch = Open(server.Addr());
  // 16 << 20 is 16777216, the largest size allowed, so this is the smallest request that must be
  // refused. The channel is still idle afterwards: the size is checked before anything is dialled.
  RpcResult r = Do(*ch, kUpdate, std::string((16u << 20) + 1, 'x'));
  EXPECT_EQ(r.status.code, Code::kResourceExhausted);
  EXPECT_EQ(r.status.message,
            "grpc: trying to send message larger than max (16777217 vs. 16777216)");
  EXPECT_EQ(ch->State(), ConnState::kIdle);
  EXPECT_EQ(server.Calls(), 0);
}

// --- Connection states ------------------------------------------------------------------

TEST_F(ChannelTest, StatesAsTheCacheReadsThem) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  auto ch = Open(server.Addr());
  EXPECT_EQ(ch->State(), ConnState::kIdle);
  ch->Connect();
  // The state changes inside Connect itself, before the loop has run; READY needs the loop, as it
  // depends on the peer.
  EXPECT_EQ(ch->State(), ConnState::kConnecting);
  ASSERT_TRUE(loop_.RunUntil([&] { return ch->State() == ConnState::kReady; }, 10s));
  EXPECT_TRUE(Do(*ch, kAlive, "").status.ok());
  EXPECT_EQ(ch->State(), ConnState::kReady);
  ch->Close();
  EXPECT_EQ(ch->State(), ConnState::kShutdown);
  // A closed channel counts as failed, so code that sorts connections by IsFailureState does not
  // keep it for reuse.
  EXPECT_TRUE(IsFailureState(ch->State()));
  RpcResult after = Do(*ch, kAlive, "");
  EXPECT_EQ(after.status.code, Code::kCancelled);
  EXPECT_EQ(after.status.message, "grpc: the client connection is closing");
}

TEST_F(ChannelTest, RefusedDialBacksOffThenRedialsWhenTheServerIsBack) {
  // The port is picked first and nothing listens on it until the server is started further down on
  // the same number. The channel keeps one target all the way through.
  const int port = agent::testing::FreePort();
  const std::string target = "127.0.0.2:" + std::to_string(port);
  ChannelOptions o;
  o.initial_backoff = 100ms;
  // Without jitter the back-off lasts the set 100 ms, long enough for the second call to fall
  // within it and short enough not to slow the test.
  o.backoff_jitter = 0;
  auto ch = Open(target, o);
  RpcResult r = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_EQ(r.status.code, Code::kUnavailable);
  EXPECT_EQ(r.status.message, "connect to " + target + ": connection refused");
  EXPECT_EQ(ch->State(), ConnState::kTransientFailure);
  // Within the back-off a call fails at once with the same reason.
  RpcResult during = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_EQ(during.status.ErrorText(), r.status.ErrorText());
  // The channel leaves TRANSIENT_FAILURE by itself when the period ends, but it goes to IDLE and
  // does not dial. The new attempt is started by the next call.
  ASSERT_TRUE(loop_.RunUntil([&] { return ch->State() == ConnState::kIdle; }, 10s));

  FakeUpstream server("127.0.0.2", port);
  ASSERT_TRUE(server.ok());
  RpcResult back = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_TRUE(back.status.ok()) << back.status.ErrorText();
  EXPECT_EQ(ch->State(), ConnState::kReady);
}

TEST_F(ChannelTest, BackOffOnSimulatedTimeGrowsAndEndsInIdle) {
  // A loop of its own on simulated time, so periods of seconds pass without real waiting and can
  // be measured to the millisecond.
  SimEnv sim;
  EventLoop loop(sim);
  const std::string target = "127.0.0.2:" + std::to_string(agent::testing::FreePort());
  ChannelOptions o;
  o.initial_backoff = 1000ms;
  o.backoff_multiplier = 2;
  o.max_backoff = 3000ms;
  o.backoff_jitter = 0;
  auto made = Channel::Dial(loop, nullptr, target, o);
  ASSERT_TRUE(made.ok());
  Channel& ch = **made;
  // Each refused dial is followed by its period of TRANSIENT_FAILURE: 1 s, 2 s, then 3 s (capped).
  // A call within it fails at once and does not dial again (which would start a new period).
  for (int expect_ms : {1000, 2000, 3000, 3000}) {
    SCOPED_TRACE(expect_ms);
    ch.Connect();
    ASSERT_TRUE(loop.RunUntil([&] { return ch.State() == ConnState::kTransientFailure; }, 1s));
    const MonoTime failed = sim.Mono();
    // Half a second lies inside even the shortest period, so the call below is made during the
    // back-off in each round.
    loop.RunFor(500ms);
    std::optional<RpcResult> during;
    ch.Call(kAlive, "", 10s, [&](RpcResult r) { during = std::move(r); });
    // Lets the callback waiting on the loop run without moving the simulated clock, so the
    // measured period is not disturbed.
    loop.RunFor(0ms);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->status.message, "connect to " + target + ": connection refused");
    ASSERT_TRUE(loop.RunUntil([&] { return ch.State() == ConnState::kIdle; }, 10s));
    // Measured from the failure to IDLE. A call that had dialled again or restarted the timer at
    // 500 ms would make this longer than expected.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(sim.Mono() - failed).count(),
              expect_ms);
  }
}

TEST_F(ChannelTest, PeersThatHangUpFailTheCall) {
  using A = ScriptedH2Server::Answer;
  struct Case {
    const char* name;
    A answer;
    ConnState after;  // no HTTP/2 spoken: the dial failed; after SETTINGS: the connection was lost
    // An empty pattern matches any message. The mid-call case allows two texts, since a closing
    // socket can reach the client as an orderly end or as a reset.
    const char* reason;  // a pattern
  };
  const Case cases[] = {
      {"TCP only", A::NoHttp2(), ConnState::kTransientFailure, ""},
      {"HTTP/2, then closed mid-call", A::HangUp(), ConnState::kIdle,
       "(closed by the server|connection reset by peer)"},
      {"GOAWAY refusing the stream", A::Goaway(), ConnState::kIdle, "GOAWAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedH2Server server(c.answer);
    auto ch = Open(server.Addr());
    RpcResult r = Do(*ch, kUpdate, SmallUpdate());
    EXPECT_EQ(r.status.code, Code::kUnavailable);
    EXPECT_THAT(r.status.message, HasSubstr(server.Addr()));
    EXPECT_THAT(r.status.message, ContainsRegex(c.reason));
    // The states differ on purpose: a dial that never completed puts the channel into back-off,
    // while losing a working connection leaves it idle, so the next call may dial at once.
    EXPECT_EQ(ch->State(), c.after);
  }
}

TEST_F(ChannelTest, GoawayIdlesTheChannelAtOnceWhileTheRunningCallFinishes) {
  using A = ScriptedH2Server::Answer;
  ScriptedH2Server server(
      A::AfterGoaway(A::Reply({{":status", "200"}, {"content-type", "application/grpc"}},
                              Framed("\x58\x01"), {{"grpc-status", "0"}}),
                     300ms));
  auto ch = Open(server.Addr());
  std::optional<RpcResult> first;
  ch->Call(kUpdate, SmallUpdate(), 10s, [&](RpcResult r) { first = std::move(r); });
  // Stops at whichever comes first, IDLE or the answer. The check below then proves the order: the
  // 300 ms pause between GOAWAY and answer leaves time to see the state change.
  ASSERT_TRUE(loop_.RunUntil([&] { return ch->State() == ConnState::kIdle || first; }, 10s));
  EXPECT_FALSE(first.has_value()) << "the channel went IDLE on GOAWAY, before the answer";
  ASSERT_TRUE(loop_.RunUntil([&] { return first.has_value(); }, 10s));
  EXPECT_TRUE(first->status.ok()) << first->status.ErrorText();
  EXPECT_EQ(first->response, "\x58\x01");
  // The next call dials a new connection (once the old one, drained, is closed).
  RpcResult second = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_TRUE(second.status.ok()) << second.status.ErrorText();
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(ChannelTest, ServerShutdownWhileIdleThenRestartOnTheSamePortRedials) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  auto ch = Open(server.Addr());
  ASSERT_TRUE(Do(*ch, kUpdate, SmallUpdate()).status.ok());
  // Copied before the records are cleared, to compare the client's old address with that of the
  // new connection.
  const std::set<std::string> first = server.Peers();
  server.Shutdown();
  // The channel is not told of the shutdown by any call; it has to notice the closed socket while
  // the loop runs.
  EXPECT_TRUE(loop_.RunUntil([&] { return ch->State() == ConnState::kIdle; }, 10s))
      << ConnStateName(ch->State());
  ASSERT_TRUE(server.Restart());
  server.ClearRecords();
  RpcResult r = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_TRUE(r.status.ok()) << r.status.ErrorText();
  EXPECT_EQ(ch->State(), ConnState::kReady);
  ASSERT_EQ(server.Peers().size(), 1u);
  EXPECT_NE(*server.Peers().begin(), *first.begin()) << "a new connection";
}

TEST_F(ChannelTest, CloseCancelsTheCallInFlightOnceEvenWhenTheChannelGoesAtOnce) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  // The answer takes 800 ms, so the call is still open when the channel is closed or destroyed.
  server.SetDelay(800ms);
  for (bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close ? "Close then destroy" : "destroy only");
    server.ClearRecords();
    auto ch = Open(server.Addr());
    // Held by the callback as well, because the outcome is delivered from the loop after the
    // channel object has gone.
    auto outcomes = std::make_shared<std::vector<RpcResult>>();
    ch->Call(kUpdate, SmallUpdate(), 10s, [outcomes](RpcResult r) { outcomes->push_back(r); });
    ASSERT_TRUE(loop_.RunUntil([&] { return !server.Peers().empty(); }, 10s));
    if (explicit_close) {
      ch->Close();
      // The second Close must do nothing: the single outcome checked below would otherwise arrive
      // twice.
      ch->Close();
    }
    ch.reset();
    ASSERT_TRUE(loop_.RunUntil([&] { return !outcomes->empty(); }, 10s));
    // One more pass of the loop gives a second callback, if one were queued, the chance to show up
    // before the count is checked.
    loop_.RunOnce(0ms);
    ASSERT_EQ(outcomes->size(), 1u);
    EXPECT_EQ(outcomes->front().status.code, Code::kCancelled);
    EXPECT_EQ(outcomes->front().status.message, "grpc: the client connection is closing");
  }
}

// --- Targets and names ------------------------------------------------------------------

TEST_F(ChannelTest, MalformedTargetsAreRefused) {
  // These leave out host or port, step just outside the port range 1 to 65535, have a letter in
  // the port, or write an IPv6 address without its full pair of brackets. Brackets are required
  // there because the colons of the address could not be told from the one before the port.
  for (const char* t : {"", "127.0.0.2", "127.0.0.2:", ":50051", "127.0.0.2:0", "127.0.0.2:65536",
                        "127.0.0.2:5x", "::1:50051", "[::1]", "[::1:50051"}) {
    SCOPED_TRACE(t);
    auto r = Channel::Dial(loop_, nullptr, t);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("grpc: "));
  }
  // Both ends of the port range are accepted, and target() gives back the text as it was passed,
  // brackets included.
  for (const char* t : {"127.0.0.2:1", "[::1]:50051", "localhost:65535"}) {
    auto r = Channel::Dial(loop_, nullptr, t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error();
    EXPECT_EQ((*r)->target(), t);
  }
}

TEST_F(ChannelTest, HostNamesAreResolvedOnThePoolOrInline) {
  FakeUpstream server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  WorkPool pool(loop_, 1, "test-resolve");
  // With a null pool the name is looked up on the loop's own thread; otherwise the pool does it
  // and the loop stays free. The cast gives both list entries the same type.
  for (WorkPool* p : {&pool, static_cast<WorkPool*>(nullptr)}) {
    SCOPED_TRACE(p ? "pool" : "inline");
    auto ch = Open("localhost:" + std::to_string(server.port()), {}, p);
    RpcResult r = Do(*ch, kAlive, "");
    EXPECT_TRUE(r.status.ok()) << r.status.ErrorText();
  }
}

// --- Proxy ------------------------------------------------------------------------------

TEST_F(ChannelTest, ProxyChoiceFollowsTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string target;
    std::string proxy;
  };
  const Case cases[] = {
      {{}, "127.0.0.2:1", ""},
      {{{"grpc_proxy", "http://127.0.0.3:3128"}}, "127.0.0.2:1", "127.0.0.3:3128"},
      {{{"https_proxy", "127.0.0.3:8080"}, {"http_proxy", "127.0.0.4:1"}}, "a:1", "127.0.0.3:8080"},
      {{{"http_proxy", "http://u:p@127.0.0.3/"}}, "a:1", "127.0.0.3:80"},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"https_proxy", "127.0.0.4:1"}}, "a:1", "127.0.0.3:1"},
      {{{"grpc_proxy", "https://127.0.0.3:443"}}, "a:1", ""},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_proxy", "127.0.0.2"}}, "127.0.0.2:1", ""},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_proxy", "x, *"}}, "127.0.0.2:1", ""},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_proxy", "127.0.0.0/8"}}, "127.0.0.2:1", ""},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_proxy", "example.com"}}, "api.Example.com:1", ""},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_proxy", ".example.com"}}, "example.com:1", ""},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_proxy", "example.com"}},
       "badexample.com:1",
       "127.0.0.3:1"},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_grpc_proxy", "other"}, {"no_proxy", "a"}},
       "a:1",
       "127.0.0.3:1"},
      {{{"grpc_proxy", "127.0.0.3:1"}, {"no_grpc_proxy", "a"}}, "a:1", ""},
  };
  for (const Case& c : cases) {
    // A new guard for each case clears the variables and restores them at the end of the pass, so
    // no case sees the settings of the one before.
    EnvGuard env;
    std::string trace = c.target;
    for (const auto& [k, v] : c.env) {
      env.Set(k, v);
      trace += " " + k + "=" + v;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(ProxyFor(c.target), c.proxy);
  }
}

TEST_F(ChannelTest, CallsGoThroughAConnectTunnelUnlessExempted) {
  FakeUpstream server;
  ASSERT_TRUE(server.ok());
  ConnectProxy proxy;
  EnvGuard env;
  // The password contains an escaped colon. Escapes have to be decoded before the pair is encoded
  // for the Proxy-Authorization header, which the exact comparison below checks.
  env.Set("grpc_proxy", "http://user:pa%3Ass@" + proxy.Addr());
  ChannelOptions o;
  o.use_proxy = true;
  {
    auto ch = Open(server.Addr(), o);
    RpcResult r = Do(*ch, kUpdate, SmallUpdate());
    ASSERT_TRUE(r.status.ok()) << r.status.ErrorText();
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0], "CONNECT " + server.Addr() +
                                       " HTTP/1.1\r\nHost: " + server.Addr() +
                                       "\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
    EXPECT_EQ(server.Updates().size(), 1u);
  }  // the tunnel ends with the channel's connection
  // Changed before the second channel is opened, so the exemption applies to it. The list has two
  // entries and the second one is the server's address.
  env.Set("no_proxy", "localhost,127.0.0.2");
  auto direct = Open(server.Addr(), o);
  EXPECT_TRUE(Do(*direct, kUpdate, SmallUpdate()).status.ok());
  EXPECT_EQ(proxy.Requests().size(), 1u) << "no_proxy bypasses the proxy";
  EXPECT_EQ(server.Updates().size(), 2u);
}

TEST_F(ChannelTest, ProxyRefusingTheTunnelMakesTheCallUnavailable) {
  // The refusal has several lines, but the error quotes only the status line along with the
  // proxy's address and the target.
  ConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  EnvGuard env;
  env.Set("http_proxy", proxy.Addr());
  ChannelOptions o;
  o.use_proxy = true;
  // Nothing has to listen on this target, since the proxy refuses before it would connect there.
  auto ch = Open("127.0.0.2:50051", o);
  RpcResult r = Do(*ch, kUpdate, SmallUpdate());
  EXPECT_EQ(r.status.code, Code::kUnavailable);
  EXPECT_EQ(r.status.message, "proxy " + proxy.Addr() +
                                  " refused CONNECT 127.0.0.2:50051: HTTP/1.1 407 Proxy "
                                  "Authentication Required");
  // A refused tunnel counts as a failed dial, so the channel backs off just as it does when a
  // server refuses the connection.
  EXPECT_EQ(ch->State(), ConnState::kTransientFailure);
}

TEST(CodeTest, NamesAndErrorText) {
  EXPECT_EQ(CodeName(Code::kOk), "OK");
  EXPECT_EQ(CodeName(Code::kCancelled), "Canceled");
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "Unauthenticated");
  // gRPC defines the codes 0 to 16, so 17 is the first without a name and is shown by its number.
  EXPECT_EQ(CodeName(static_cast<Code>(17)), "Code(17)");
  EXPECT_EQ((RpcStatus{Code::kUnavailable, "x"}.ErrorText()),
            "rpc error: code = Unavailable desc = x");
  EXPECT_STREQ(ConnStateName(ConnState::kTransientFailure), "TRANSIENT_FAILURE");
}

}  // namespace
}  // namespace agent::rpc
