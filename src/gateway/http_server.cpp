/*
 * Serves health, metrics, the agent table and the scripts through libmicrohttpd. Start binds a
 * daemon whose own polling thread runs Handle, which picks the answer by path and builds it afresh
 * from the counters, the agent table or the disk. That thread works on the objects given to the
 * constructor, so they must outlive the server. Stop ends the thread, and the destructor calls it
 * before the members go away.
 */
#include "gateway/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/json.h"
#include "gateway/config.h"
#include "gateway/write_client.h"

namespace gateway {

namespace {

// Each answer holds the whole script in memory, and copies it once more in Answer, so larger files
// are not served.
constexpr int64_t kMaxScriptBytes = 16 << 20;

// `help` goes out unescaped and must hold no line break, which would start a new line of the
// exposition.
void Counter(std::string& out, const char* name, const char* help, int64_t value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name +
         " " + std::to_string(value) + "\n";
}

void Gauge(std::string& out, const char* name, const char* help, int64_t value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " +
         std::to_string(value) + "\n";
}

// The second number of statm is the resident size in pages: 2500 pages of 4096 bytes give
// 10240000. A failed read yields 0, so the metrics page is still served.
int64_t ResidentBytes() {
  auto statm = agent::ReadFile("/proc/self/statm");
  if (!statm.ok()) return 0;
  long pages = 0, resident = 0;
  if (std::sscanf(statm->c_str(), "%ld %ld", &pages, &resident) != 2) return 0;
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

MHD_Result Answer(MHD_Connection* conn, unsigned status, std::string body,
                  const char* content_type) {
  // The library sends the data after this function has returned and `body` is gone, hence the
  // copy.
  MHD_Response* resp =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(resp, "Content-Type", content_type);
  MHD_Result r = MHD_queue_response(conn, status, resp);
  // Drops only this function's reference; the queued response keeps its own until it has been
  // sent.
  MHD_destroy_response(resp);
  return r;
}

std::string AgentsJson(AgentTable& agents) {
  agent::json::Writer w;
  w.BeginObject();
  for (const auto& [ip, e] : agents.Snapshot()) {
    w.Key(ip);
    w.BeginObject();
    w.Key("heartbeats");
    w.Int(e.heartbeats);
    w.Key("last_count");
    w.Int(e.last_count);
    w.Key("last_seen");
    w.Int(e.last_seen);
    w.Key("version");
    w.String(e.version);
    w.Key("version_reports");
    w.Int(e.version_reports);
    w.EndObject();
  }
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace

// Each counter is loaded on its own, so figures on one page may be from slightly different
// moments. `now` must be in Unix seconds, like the times in the agent table.
std::string MetricsText(const Counters& c, AgentTable& agents, const RemoteWriteClient* client,
                        int64_t now) {
  std::string out;
  out.reserve(8192);
  Counter(out, "gateway_samples_written_total", "Samples the remote-write store accepted.",
          c.samples_written.load());
  Counter(out, "gateway_samples_refused_total",
          "Samples the remote-write store refused (4xx other than 429).", c.samples_refused.load());
  Counter(out, "gateway_write_errors_total",
          "Remote-write requests that failed (network error, 5xx, 429); their callers retry.",
          c.write_errors.load());
  Counter(out, "gateway_write_requests_total", "Remote-write requests sent.",
          c.write_requests.load());
  Counter(out, "gateway_values_invalid_total",
          "Values that cannot be samples (no metric name, time stamp out of range).",
          c.values_invalid.load());
  Counter(out, "gateway_tags_dropped_total",
          "Tags left out: without \"=\", with an empty key or an empty value.",
          c.tags_dropped.load());
  Counter(out, "gateway_string_values_dropped_total",
          "StringUpdate values that are not numbers (not stored).", c.string_values_dropped.load());
  Counter(out, "gateway_calls_overloaded_total",
          "Transfer calls turned away because too many samples were waiting for the store.",
          c.calls_overloaded.load());
  Counter(out, "gateway_heartbeats_total", "HeartbeatAlive calls.", c.heartbeats.load());
  Counter(out, "gateway_version_reports_total", "ReportVersion calls.", c.version_reports.load());
  Counter(out, "gateway_assignment_calls_total", "MonitorItems and KernelLogConf calls.",
          c.assignment_calls.load());
  Counter(out, "gateway_assignment_reload_errors_total",
          "Assignment files that could not be read or decoded.", c.assignment_reload_errors.load());
  // Current also erases entries silent for over an hour, so a request for this page can shorten
  // what /agents shows.
  Gauge(out, "gateway_agents", "Agents heard from in the last 5 minutes.", agents.Current(now));
  // Without a write client the gauge reads 0.
  Gauge(out, "gateway_pending_samples", "Samples queued or in flight to the store.",
        client ? client->pending_samples() : 0);
  // Two histograms share this name and differ only in the service label. The format allows one
  // TYPE line per name, so the header is written here and not in Write.
  out +=
      "# HELP gateway_request_duration_seconds Time from a call's arrival to its answer.\n"
      "# TYPE gateway_request_duration_seconds histogram\n";
  c.update_latency.Write(out, "gateway_request_duration_seconds", "service=\"Transfer\"");
  c.heartbeat_latency.Write(out, "gateway_request_duration_seconds", "service=\"HeartBeater\"");
  out +=
      "# HELP gateway_store_request_duration_seconds Duration of one remote-write request.\n"
      "# TYPE gateway_store_request_duration_seconds histogram\n";
  c.store_latency.Write(out, "gateway_store_request_duration_seconds", "");
  Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", ResidentBytes());
  return out;
}

// Refusing a leading dot covers "." and ".." as well as hidden files. The length 3 keeps the NUL
// byte in the set. Percent escapes are already decoded when the path arrives, so an encoded slash
// is refused too.
bool ServableScriptName(const std::string& name) {
  return !name.empty() && name[0] != '.' &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

struct HttpServerAccess {
  static MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                           const char*, const char*, size_t* upload_size, void** state) {
    // The library takes a plain function pointer; the server comes back as the `cls` argument that
    // Start passed in.
    auto* self = static_cast<HttpServer*>(cls);
    // The first call of a request only announces it; a body (none is expected) is ignored.
    if (*state == nullptr) {
      *state = self;
      // `self` is only a non-null mark here, so nothing has to be freed when the request ends.
      return MHD_YES;
    }
    // Zero reports the bytes as consumed; otherwise the library would offer them again. The answer
    // is made in a later call that brings no data.
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    const std::string path = url ? url : "";
    // HEAD takes the same path as GET; the library leaves the body out when sending.
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
      return Answer(conn, 405, "method not allowed\n", "text/plain; charset=utf-8");
    if (path == "/healthz") {
      if (self->stopping_) return Answer(conn, 503, "stopping\n", "text/plain; charset=utf-8");
      return Answer(conn, 200, "ok\n", "text/plain; charset=utf-8");
    }
    if (path == "/metrics") {
      return Answer(conn, 200,
                    MetricsText(self->counters_, self->agents_, self->client_,
                                static_cast<int64_t>(std::time(nullptr))),
                    "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/agents") return Answer(conn, 200, AgentsJson(self->agents_), "application/json");
    const std::string prefix = "/scripts/";
    // "/scripts/disk.sh" gives the name "disk.sh", and a bare "/scripts/" an empty one, which is
    // refused. Refused names, missing files and failed reads all fall through to the same 404.
    if (path.rfind(prefix, 0) == 0) {
      const std::string name = path.substr(prefix.size());
      if (ServableScriptName(name) && !self->scripts_dir_.empty()) {
        const std::string file = self->scripts_dir_ + "/" + name;
        struct stat st {};
        // Type and size are checked before reading, so directories and devices are not opened and
        // an oversized file is not loaded.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size <= kMaxScriptBytes) {
          auto body = agent::ReadFile(file);
          if (body.ok()) return Answer(conn, 200, std::move(*body), "application/octet-stream");
        }
      }
    }
    return Answer(conn, 404, "not found\n", "text/plain; charset=utf-8");
  }
};

HttpServer::HttpServer(std::string scripts_dir, Counters& counters, AgentTable& agents,
                       const RemoteWriteClient* client)
    : scripts_dir_(std::move(scripts_dir)), counters_(counters), agents_(agents), client_(client) {}

HttpServer::~HttpServer() { Stop(); }

// Waits for the polling thread to finish, so it must not be called from Handle. Clearing daemon_
// makes a second call harmless, as when the destructor follows an explicit Stop.
void HttpServer::Stop() {
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

agent::Status HttpServer::Start(const std::string& host, int port) {
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (IsWildcardHost(host)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    flags |= MHD_USE_DUAL_STACK;
  } else {
    // The family stays unspecified, so the host may resolve to IPv4 or IPv6; the first result is
    // the one used.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
      return agent::Error{"http_listen: cannot resolve " + host};
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    // getaddrinfo was given no service, so the port is filled in here. The flag has to match the
    // family of the address.
    if (addr.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
      flags |= MHD_USE_IPv6;
    } else {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
    }
  }
  // Captures by reference, so a second call sees the changed address and flags. The socket address
  // takes the place of the port argument 0; at most 256 connections are held, and one idle for 30
  // s is closed.
  auto start = [&] {
    return MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServerAccess::Handle, this,
                            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                            MHD_OPTION_CONNECTION_LIMIT, 256U, MHD_OPTION_CONNECTION_TIMEOUT, 30U,
                            MHD_OPTION_END);
  };
  daemon_ = start();
  // Runs after any failed wildcard start, so a port already in use normally fails twice before the
  // error is returned.
  if (!daemon_ && IsWildcardHost(host)) {
    // A host without IPv6: every IPv4 address.
    addr = sockaddr_storage{};
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    // MHD_USE_DUAL_STACK contains the IPv6 bit, so this clears both, as an IPv4 address needs.
    flags &= ~static_cast<unsigned>(MHD_USE_DUAL_STACK);
    daemon_ = start();
  }
  if (!daemon_) return agent::Error{"http_listen: cannot listen on " + JoinHostPort(host, port)};
  // With port 0 the system chooses one, so the bound port is asked for; if that gives nothing,
  // port_ takes the requested number.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  return agent::Status::Ok();
}

}  // namespace gateway
