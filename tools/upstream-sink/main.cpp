// upstream-sink: a stand-in transfer + heartbeat server for local runs, end-to-end tests and
// operators who want to see what an agent sends.
//
//   upstream-sink --listen 127.0.0.2:0 --zk 127.0.0.1:2181
//                 --register /zantor3/transfer,/zantor3/heartbeat
//                 --out values.jsonl --calls calls.jsonl --assign assign.json
//                 --scripts plugins/          (serves plugin scripts over HTTP, see
//                 script_server.h)
//
// SIGUSR1 toggles failing every call (status UNAVAILABLE); SIGUSR2 toggles rejecting every value
// (the reply's Invalid equals its Total). SIGINT/SIGTERM end it; its ZooKeeper nodes vanish.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "gateway/registrar.h"
#include "script_server.h"
#include "sink.h"

namespace {

// Runs a gRPC server that takes transfer and heartbeat calls, then waits for signals that change
// its behaviour or end it. ParseArgs puts the options into one string map, which the later steps
// read by name. Start-up order matters: signals are blocked before threads exist, the services are
// ready before the port opens, and registration in ZooKeeper comes last because it needs the port
// actually chosen. Ending goes the other way, leaving ZooKeeper before the server stops. Exit
// status 2 means unusable arguments, 1 a failed start.
const char* kUsage =
    "usage: upstream-sink [options]\n"
    "  --listen IP:PORT     address to serve on (default 127.0.0.1:0, port chosen by the system)\n"
    "  --advertise IP       address registered in ZooKeeper (default: the listen address)\n"
    "  --zk SERVERS         ZooKeeper connection string; with --register the sink registers "
    "itself\n"
    "  --register PATHS     comma-separated cluster node paths to register under\n"
    "  --out FILE           received values, one JSON line each (default -: standard output)\n"
    "  --calls FILE         one JSON line per call of any method (never the token)\n"
    "  --assign FILE        heartbeat assignments (plugins, processes, ports, klog), read per "
    "call\n"
    "  --port-file FILE     write the port served on to FILE once listening\n"
    "  --klog SHORT=REGEX   assign a kernel-log keyword (repeatable; after the file's ones)\n"
    "  --scripts DIR        serve the plugin scripts of DIR over HTTP and fill the digests and\n"
    "                       download base that assignments leave empty\n"
    "  --scripts-listen IP:PORT  address of the script server (default: --listen's IP, port 0)\n"
    "  --scripts-port-file FILE  write the script server's port to FILE once listening\n"
    "  --fail               start failing every call (SIGUSR1 toggles)\n"
    "  --reject             start rejecting every value (SIGUSR2 toggles)\n";

// Accepts "--name value", "--name=value" and bare flags, and returns false for an unknown name, an
// argument without the leading dashes or a missing value. Giving an option again replaces its
// value, except for klog. A flag counts as set whatever follows its equals sign.
bool ParseArgs(int argc, char** argv, std::map<std::string, std::string>& out) {
  static const std::vector<std::string> kWithValue = {
      "listen",         "advertise",        "zk",        "register", "out",
      "calls",          "assign",           "port-file", "klog",     "scripts",
      "scripts-listen", "scripts-port-file"};
  static const std::vector<std::string> kFlags = {"fail", "reject", "help"};
  const std::string on(1, '1');
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h") {
      out.insert_or_assign(std::string("help"), on);
      continue;
    }
    if (a.rfind("--", 0) != 0) return false;
    a = a.substr(2);
    std::string value;
    bool has_value = false;
    // Splits at the first equals sign only, so the value may hold more of them: "--klog=net=eth.*"
    // gives the name klog and the value "net=eth.*".
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    if (std::find(kFlags.begin(), kFlags.end(), a) != kFlags.end()) {
      out.insert_or_assign(a, on);
      continue;
    }
    if (std::find(kWithValue.begin(), kWithValue.end(), a) == kWithValue.end()) return false;
    if (!has_value) {
      if (i + 1 >= argc) return false;
      // Takes the next argument as it stands, even one that starts with dashes, and moves i past
      // it so that it is not parsed again.
      value = argv[++i];
    }
    if (a == "klog" && out.count(a)) {
      out[a] += "\n" + value;  // repeatable: one keyword per line
      continue;
    }
    out[a] = value;
  }
  return true;
}

void WritePortFile(const std::string& path, int port) {
  // The number is written to a temporary name and then renamed. The rename replaces the target in
  // one step, so a script waiting for the file never reads a half-written one.
  std::ofstream pf(path + ".tmp");
  pf << port << "\n";
  pf.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// The script server of --scripts, with the assignments completed from its files.
agent::Status StartScriptServer(std::map<std::string, std::string>& args, const std::string& ip,
                                sink::Sink& service, std::unique_ptr<sink::ScriptServer>& out) {
  // By default the script server uses the host of --listen and port 0, which lets the system
  // choose; --scripts-listen replaces both parts.
  std::string sip = ip;
  int sport = 0;
  if (args.count("scripts-listen")) {
    const std::string& l = args["scripts-listen"];
    auto c = l.rfind(':');
    if (c == std::string::npos) return agent::Error{"--scripts-listen needs IP:PORT"};
    sip = l.substr(0, c);
    sport = std::atoi(l.c_str() + c + 1);
  }
  auto server = std::make_unique<sink::ScriptServer>(
      args["scripts"],
      [&service](const std::string& path, int status) { service.RecordDownload(path, status); });
  if (auto st = server->Start(sip, sport); !st.ok()) return st;
  std::fprintf(stderr, "upstream-sink: serving scripts of %s on %s\n", args["scripts"].c_str(),
               server->Base().c_str());
  sink::ScriptServer* raw = server.get();
  // The filler keeps a plain pointer. It stays valid when ownership moves to the caller below,
  // because moving a unique_ptr leaves the object where it is, but the caller must keep the server
  // for as long as calls can reach the service.
  service.SetPluginFiller([raw](sink::PluginItem& item) { raw->Fill(item); });
  if (args.count("scripts-port-file")) WritePortFile(args["scripts-port-file"], server->port());
  out = std::move(server);
  return agent::Status::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  if (!ParseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args.count("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Signals are taken by the main thread with sigwait; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  // New threads inherit the mask, so those started later by gRPC or ZooKeeper cannot receive these
  // signals. Left unblocked, SIGUSR1 would end the process by default instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string listen = args.count("listen") ? args["listen"] : "127.0.0.1:0";
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "upstream-sink: --listen needs IP:PORT\n");
    return 2;
  }
  std::string ip = listen.substr(0, colon);

  sink::Options opts;
  opts.values_path = args.count("out") ? args["out"] : "-";
  opts.calls_path = args.count("calls") ? args["calls"] : "";
  opts.assign_path = args.count("assign") ? args["assign"] : "";
  opts.fail = args.count("fail") > 0;
  opts.reject = args.count("reject") > 0;
  if (!opts.assign_path.empty()) {
    // The result is used only to report a bad file at start-up and is then dropped; the file is
    // read again for each call, so it can be edited while the sink runs.
    auto a = sink::LoadAssignments(opts.assign_path);
    if (!a.ok()) {
      std::fprintf(stderr, "upstream-sink: %s\n", a.error().c_str());
      return 1;
    }
  }
  if (args.count("klog")) {
    auto k = sink::ParseKlogFlags(args["klog"]);
    if (!k.ok()) {
      std::fprintf(stderr, "upstream-sink: %s\n", k.error().c_str());
      return 2;
    }
    opts.klog = std::move(*k);
  }
  sink::Sink service(opts);
  if (auto st = service.Open(); !st.ok()) {
    std::fprintf(stderr, "upstream-sink: %s\n", st.error().c_str());
    return 1;
  }

  // Declared between the service and the gRPC server on purpose of destruction order: the gRPC
  // server, whose calls use the plugin filler, goes first, then the script server, whose download
  // callback refers to the service, and the service last.
  std::unique_ptr<sink::ScriptServer> scripts;
  if (args.count("scripts")) {
    if (auto st = StartScriptServer(args, ip, service, scripts); !st.ok()) {
      std::fprintf(stderr, "upstream-sink: %s\n", st.error().c_str());
      return 1;
    }
  }

  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC stores the port it really bound in this variable during BuildAndStart, which matters when
  // port 0 was asked for. It stays 0 if binding fails, hence the second half of the check below.
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  // Takes whatever the agent may send (its own bound is 16 MiB), not just gRPC's default 4 MiB.
  builder.SetMaxReceiveMessageSize(64 << 20);
  // One object implements both services. The casts select the base class, since each of them
  // derives from grpc::Service and a direct conversion would be ambiguous.
  builder.RegisterService(static_cast<zantor3::Transfer::Service*>(&service));
  builder.RegisterService(static_cast<zantor3::HeartBeater::Service*>(&service));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "upstream-sink: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "upstream-sink: listening on %s:%d\n", ip.c_str(), port);
  if (args.count("port-file")) {
    std::ofstream pf(args["port-file"] + ".tmp");
    pf << port << "\n";
    pf.close();
    std::rename((args["port-file"] + ".tmp").c_str(), args["port-file"].c_str());
  }

  std::unique_ptr<gateway::Registrar> registrar;
  if (args.count("register")) {
    if (!args.count("zk")) {
      std::fprintf(stderr, "upstream-sink: --register needs --zk\n");
      return 2;
    }
    // A separate address is needed when the listen address is not one that agents can dial, such
    // as 0.0.0.0.
    std::string advertise = args.count("advertise") ? args["advertise"] : ip;
    registrar = std::make_unique<gateway::Registrar>(
        args["zk"], agent::SplitTrimmed(args["register"], ',', " \t"), advertise, port);
    registrar->Start();
    if (!registrar->WaitRegistered(std::chrono::seconds(30))) {
      std::fprintf(stderr, "upstream-sink: cannot register in ZooKeeper at %s\n",
                   args["zk"].c_str());
      return 1;
    }
    for (const std::string& node : registrar->Nodes())
      std::fprintf(stderr, "upstream-sink: registered %s\n", node.c_str());
  }
  if (opts.fail) std::fprintf(stderr, "upstream-sink: failing every call\n");
  if (opts.reject) std::fprintf(stderr, "upstream-sink: rejecting every value\n");

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      service.SetFail(!service.fail());
      std::fprintf(stderr, "upstream-sink: fail mode %s\n", service.fail() ? "on" : "off");
    } else if (sig == SIGUSR2) {
      service.SetReject(!service.reject());
      std::fprintf(stderr, "upstream-sink: reject mode %s\n", service.reject() ? "on" : "off");
    } else if (sig == SIGHUP) {
      // SIGHUP is in the set only to be swallowed here, so closing the terminal does not end the
      // sink.
      continue;
    } else {
      std::fprintf(stderr, "upstream-sink: stopping (%s), %lld values received\n", strsignal(sig),
                   static_cast<long long>(service.values()));
      break;
    }
  }
  registrar.reset();  // removes the nodes, then ends the session
  // Calls still running get up to two seconds to finish and are cancelled after that.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
