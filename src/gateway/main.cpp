// gateway: serves the Transfer and HeartBeater services to agents, registers itself in ZooKeeper
// like any transfer or heartbeat server, and writes the values it receives to a Prometheus
// remote-write store. It keeps no state of its own: run as many as the fleet needs.
//
//   gateway -c /opt/agent/etc/gateway.json
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "gateway/agents.h"
#include "gateway/assignments.h"
#include "gateway/config.h"
#include "gateway/counters.h"
#include "gateway/http_server.h"
#include "gateway/registrar.h"
#include "gateway/service.h"
#include "gateway/write_client.h"
#include "log/log.h"

namespace {

const char* kUsage =
    "usage: gateway -c FILE   serve agents and write their values to a remote-write store\n"
    "       gateway -v        print the version\n";
constexpr auto kStopLimit = std::chrono::seconds(10);

int Fail(const std::string& msg) {
  std::fprintf(stderr, "gateway: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a == "-v") {
      std::puts("2.4.4");
      return 0;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (config_path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto loaded = gateway::LoadConfig(config_path);
  if (!loaded.ok()) return Fail(loaded.error());
  const gateway::GatewayConfig cfg = std::move(*loaded);
  if (agent::Status st = agent::log::InitLogger(cfg.log.dir, "gateway_", ".log", 50, cfg.log.level);
      !st.ok())
    return Fail("log: " + st.error());

  // Signals are taken by the main thread with sigtimedwait; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const gateway::HostPort listen = *gateway::ParseHostPort(cfg.listen);
  gateway::Counters counters;
  gateway::AgentTable agents;

  gateway::WriteOptions wopts;
  wopts.url = cfg.remote_write.url;
  wopts.timeout =
      std::chrono::milliseconds(static_cast<int64_t>(cfg.remote_write.timeout_s * 1000));
  wopts.max_batch_samples = cfg.remote_write.max_batch_samples;
  wopts.max_inflight = static_cast<int>(cfg.remote_write.max_inflight);
  wopts.max_pending_samples = cfg.remote_write.max_pending_samples;
  wopts.headers = cfg.remote_write.headers;
  gateway::RemoteWriteClient client(wopts, counters);
  if (agent::Status st = client.Start(); !st.ok()) return Fail(st.error());

  // The HTTP interface first: its address goes into the plugin assignments.
  std::unique_ptr<gateway::HttpServer> http;
  std::string download_base;
  if (!cfg.http_listen.empty()) {
    const gateway::HostPort hl = *gateway::ParseHostPort(cfg.http_listen);
    http = std::make_unique<gateway::HttpServer>(cfg.scripts_dir, counters, agents, &client);
    if (agent::Status st = http->Start(hl.host, hl.port); !st.ok()) return Fail(st.error());
    std::string host = hl.host;
    if (gateway::IsWildcardHost(host)) {
      const std::string& adv = cfg.advertise.empty() ? cfg.listen : cfg.advertise;
      host = gateway::ParseHostPort(adv)->host;
    }
    download_base = "http://" + gateway::JoinHostPort(host, http->port()) + "/scripts/";
  }
  gateway::AssignmentStore store(cfg.assignments, cfg.scripts_dir, download_base,
                                 &counters.assignment_reload_errors);
  if (!cfg.assignments.empty() && !store.Refresh())
    std::fprintf(stderr, "gateway: no assignments from %s yet (see the log)\n",
                 cfg.assignments.c_str());

  gateway::TransferService transfer(client, counters, agents);
  gateway::HeartbeatService heartbeat(store, counters, agents);
  grpc::ServerBuilder builder;
  // Memory for calls being received and answered is bounded too: under pressure gRPC shrinks its
  // buffers and turns calls away, which agents retry.
  grpc::ResourceQuota quota("gateway");
  quota.Resize(static_cast<size_t>(cfg.grpc_memory_mb) << 20);
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(cfg.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&transfer);
  builder.RegisterService(&heartbeat);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return Fail("cannot listen on " + cfg.listen);

  std::string adv_host = listen.host;
  int adv_port = port;
  if (!cfg.advertise.empty()) {
    const gateway::HostPort adv = *gateway::ParseHostPort(cfg.advertise);
    adv_host = adv.host;
    if (adv.port != 0) adv_port = adv.port;
  }
  std::unique_ptr<gateway::Registrar> registrar;
  if (!cfg.zk.empty()) {
    registrar = std::make_unique<gateway::Registrar>(
        cfg.zk, std::vector<std::string>{cfg.transfer_ns, cfg.hbs_ns}, adv_host, adv_port);
    registrar->Start();
  }
  agent::INFOF("[gateway][main] serving on %s (advertised %s), writing to %s",
               gateway::JoinHostPort(listen.host, port), gateway::JoinHostPort(adv_host, adv_port),
               cfg.remote_write.url);
  std::fprintf(stderr, "gateway: serving on %s, advertised as %s%s\n",
               gateway::JoinHostPort(listen.host, port).c_str(),
               gateway::JoinHostPort(adv_host, adv_port).c_str(),
               http ? (", http on port " + std::to_string(http->port())).c_str() : "");

  int sig = 0;
  for (;;) {
    timespec wait{1, 0};
    sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGHUP) continue;
    if (sig > 0) break;
    store.Refresh();  // each second: a changed assignments file is read again
  }

  // Stop: leave the name service first so agents choose other gateways, then let the calls in
  // flight finish (at most kStopLimit), then the store client and the HTTP interface.
  agent::INFOF("[gateway][main] stop: %s", strsignal(sig));
  std::fprintf(stderr, "gateway: stopping (%s)\n", strsignal(sig));
  if (http) http->SetStopping();
  if (registrar) registrar->Stop();
  server->Shutdown(std::chrono::system_clock::now() + kStopLimit);
  client.Stop();
  if (http) http->Stop();
  agent::INFOF("[gateway][main] stopped: %d samples written, %d refused",
               counters.samples_written.load(), counters.samples_refused.load());
  agent::log::Flush();
  std::fprintf(stderr, "gateway: stopped\n");
  return 0;
}
