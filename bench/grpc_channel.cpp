// The nghttp2 gRPC channel: Update of batches of 1000 values to an in-process transfer server over
// loopback, one caller, one call after the other; each batch is encoded with the lite message under
// a fresh session id. Values per second. The same through a gRPC C++ client with the full message,
// for comparison.
//
// Three servers: the reference gRPC C++ synchronous server, as the other upstream benchmarks used
// it (it starts threads as calls come, a few hundred per thousand calls, and decodes every value
// on the heap); the callback server of transfer_server.h, which decodes onto an arena; and a bare
// HTTP/2 server that answers every call with a canned reply without decoding it, which leaves the
// client's own cost (encoding, framing, the socket) as the bound.
//
// BM_LargeReply: a 4 MiB reply (a TransferResponse whose Message is 4 MiB of text) through the
// channel. "loop_lag_ms": the longest delay of a 1 ms timer on the loop while the reply arrives
// and is assembled; "parse_log_ms": what the transfer client then does with it on the loop (the
// parse and the JSON of the response log line).
#include "upstream/grpc_channel.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/file.h"
#include "base/json.h"
#include "messages/log_forms.h"
#include "transfer_server.h"
#include "zantor3.grpc.pb.h"
#include "zantor3_lite.pb.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;

constexpr int kBatch = 1000;

// Values received (the bare server counts whole batches).
std::atomic<int64_t> g_values{0};

class SyncTransfer final : public zantor3::Transfer::Service {
 public:
  grpc::Status Update(grpc::ServerContext*, const zantor3::TransferRequest* req,
                      zantor3::TransferResponse* resp) override {
    g_values.fetch_add(req->metricvalues_size(), std::memory_order_relaxed);
    resp->set_total(req->metricvalues_size());
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
};

enum Sink : int64_t { kSync = 0, kCallback = 1, kBare = 2 };

// HTTP/2 without gRPC: every request gets the reply TransferResponse{Total: 1000}.
class BareServer {
 public:
  BareServer() {
    listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listen_.get(), 4) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.valid()) Serve(fd.get());
    });
  }
  ~BareServer() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int port = 0;

 private:
  static ssize_t Reply(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t, uint32_t* flags,
                       nghttp2_data_source*, void*) {
    static const char kReply[] = {0, 0, 0, 0, 3, 0x58, char(0xe8), 0x07};  // Total: 1000
    std::memcpy(buf, kReply, sizeof kReply);
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailer = {(uint8_t*)"grpc-status", (uint8_t*)"0", 11, 1, NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_trailer(s, stream, &trailer, 1);
    return sizeof kReply;
  }

  void Serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
            static_cast<BareServer*>(user)->requests_.push_back(f->hd.stream_id);
          return 0;
        });
    nghttp2_session* s;
    nghttp2_session_server_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry window = {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 64 << 20);
    std::vector<uint8_t> in(256 << 10);
    std::string out;
    while (!stop_) {
      for (int32_t stream : requests_) {
        nghttp2_nv head[] = {
            {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)"content-type", (uint8_t*)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_data_provider body;
        body.source.ptr = nullptr;
        body.read_callback = Reply;
        nghttp2_submit_response(s, stream, head, 2, &body);
        g_values.fetch_add(kBatch, std::memory_order_relaxed);
      }
      requests_.clear();
      out.clear();
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(s, &data)) > 0;)
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (!out.empty() && WriteAll(fd, out) != 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      ssize_t got = ::read(fd, in.data(), in.size());
      if (got <= 0 || nghttp2_session_mem_recv(s, in.data(), static_cast<size_t>(got)) < 0) break;
    }
    nghttp2_session_del(s);
  }

  UniqueFd listen_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int32_t> requests_;
};

struct Server {
  SyncTransfer sync;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<bench::TransferServer> callback;
  std::unique_ptr<BareServer> bare;
  int port = 0;
  explicit Server(int64_t sink) {
    if (sink == kBare) {
      bare = std::make_unique<BareServer>();
      port = bare->port;
      return;
    }
    if (sink == kCallback) {
      callback = std::make_unique<bench::TransferServer>();
      port = callback->port();
      return;
    }
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.2:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&sync);
    server = b.BuildAndStart();
  }
  ~Server() {
    if (server) server->Shutdown(std::chrono::system_clock::now());
  }
  std::string Addr() const { return "127.0.0.2:" + std::to_string(port); }
  // Values received so far by whichever server runs.
  int64_t Values() const { return g_values.load() + (callback ? callback->values() : 0); }
};

void Label(benchmark::State& state) {
  static const char* kNames[] = {"gRPC C++ sync server", "gRPC C++ callback server, arena",
                                 "bare HTTP/2 server"};
  state.SetLabel(kNames[state.range(0)]);
}

// The values of one batch, as the pipeline fills them.
template <class Request>
void Fill(Request& req) {
  req.set_ip("127.0.0.2");
  req.set_token("5038172946");
  for (int i = 0; i < kBatch; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("sys.host.disk.io.util");
    v->set_endpoint("127.0.0.2");
    v->set_tags("device=sda" + std::to_string(i % 16));
    v->set_value(12.5 + i);
    v->set_timestamp(1700000000 + i / 100);
    v->set_metrictype("gauge");
    v->set_frequency(60);
  }
}

void BM_ChannelUpdate(benchmark::State& state) {
  Label(state);
  Server server(state.range(0));
  EventLoop loop;
  auto made = rpc::Channel::Dial(loop, nullptr, server.Addr());
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  rpc::Channel& ch = **made;
  zantor3lite::TransferRequest req;
  Fill(req);
  const int64_t before = server.Values();
  int64_t n = 0;
  for (auto _ : state) {
    req.set_sessionid("4b4d1f0e-6f35-4b8e-9a5e-" + std::to_string(100000000000 + n++));
    bool done = false;
    rpc::RpcStatus status;
    ch.Call("/zantor3.Transfer/Update", req.SerializeAsString(), 5s, [&](rpc::RpcResult r) {
      done = true;
      status = std::move(r.status);
    });
    while (!done) loop.RunOnce(1000ms);
    if (!status.ok()) {
      state.SkipWithError(status.ErrorText().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (server.Values() - before != static_cast<int64_t>(state.iterations()) * kBatch)
    state.SkipWithError("the server did not receive every value");
}
BENCHMARK(BM_ChannelUpdate)
    ->Arg(kSync)
    ->Arg(kCallback)
    ->Arg(kBare)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

void BM_GrpcCppUpdate(benchmark::State& state) {
  Label(state);
  Server server(state.range(0));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(server.Addr(), grpc::InsecureChannelCredentials(), args);
  auto stub = zantor3::Transfer::NewStub(channel);
  zantor3::TransferRequest req;
  Fill(req);
  const int64_t before = server.Values();
  int64_t n = 0;
  for (auto _ : state) {
    req.set_sessionid("4b4d1f0e-6f35-4b8e-9a5e-" + std::to_string(100000000000 + n++));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    zantor3::TransferResponse resp;
    grpc::Status st = stub->Update(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (server.Values() - before != static_cast<int64_t>(state.iterations()) * kBatch)
    state.SkipWithError("the server did not receive every value");
}
BENCHMARK(BM_GrpcCppUpdate)
    ->Arg(kSync)
    ->Arg(kCallback)
    ->Arg(kBare)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

class BigReplyTransfer final : public zantor3::Transfer::Service {
 public:
  grpc::Status Update(grpc::ServerContext*, const zantor3::TransferRequest* req,
                      zantor3::TransferResponse* resp) override {
    resp->set_total(req->metricvalues_size());
    resp->set_message(std::string(size_t{4} << 20, 'm'));
    return grpc::Status::OK;
  }
};

void BM_LargeReply(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BigReplyTransfer svc;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.2:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  b.SetMaxSendMessageSize(64 << 20);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  EventLoop loop;
  auto made = rpc::Channel::Dial(loop, nullptr, "127.0.0.2:" + std::to_string(port));
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  rpc::Channel& ch = **made;
  zantor3lite::TransferRequest req;
  Fill(req);
  double lag_ms = 0, parse_ms = 0;
  for (auto _ : state) {
    bool done = false;
    rpc::RpcResult result;
    ch.Call("/zantor3.Transfer/Update", req.SerializeAsString(), 10s, [&](rpc::RpcResult r) {
      done = true;
      result = std::move(r);
    });
    // A 1 ms timer: how late it runs is how long the loop was held.
    Clock::time_point due = Clock::now() + 1ms;
    std::function<void()> tick = [&] {
      lag_ms =
          std::max(lag_ms, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      due = Clock::now() + 1ms;
      if (!done) loop.After(1ms, tick);
    };
    loop.After(1ms, tick);
    while (!done) loop.RunOnce(1000ms);
    loop.RunOnce(5ms);  // the last tick
    if (!result.status.ok()) {
      state.SkipWithError(result.status.ErrorText().c_str());
      return;
    }
    const Clock::time_point t0 = Clock::now();
    zantor3lite::TransferResponse resp;
    const bool parsed = resp.ParseFromString(result.response);
    std::string line = json::Encode(FormatTransferResponse(resp));
    parse_ms =
        std::max(parse_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!parsed || line.size() < (size_t{4} << 20)) {
      state.SkipWithError("the reply was not read whole");
      return;
    }
  }
  state.counters["loop_lag_ms"] = lag_ms;
  state.counters["parse_log_ms"] = parse_ms;
  server->Shutdown(std::chrono::system_clock::now());
}
BENCHMARK(BM_LargeReply)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
