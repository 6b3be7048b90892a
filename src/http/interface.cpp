/*
 * Answers management requests from the live configuration, the statistics, the metrics registry
 * and the collectors' caches, and owns the two HTTP servers that deliver those answers. The
 * constructor settles the defaults and fills both routers; StartHttp then binds the listeners, and
 * TryBareMetal re-arms itself on the event loop until the bare-metal address binds. Route handlers
 * capture `this` and read config_, src_ and stats_ when a request arrives, so a configuration
 * published by one request is seen by the next. Stop cancels the pending retry and stops both
 * servers, and the destructor runs it too.
 */
#include "http/interface.h"

#include <zlib.h>

#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "commit_id.h"
#include "log/log.h"
#include "metrics/catalog.h"

namespace agent::http {

namespace {

// Route index of "/api": path -> description.
const std::map<std::string, std::string>& RouteIndex() {
  // Kept by hand: AddRoute does not touch it, so a new route is listed under "/api" only once it
  // is added here as well. The map is allocated once and never freed, so the reference stays valid
  // until the process ends.
  static const auto* index = new std::map<std::string, std::string>{
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  return *index;
}

std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendEscaped(out, s);
  return out;
}

// Returns at the first item that allows gzip; q values are not ranked against each other. A
// request without the header matches nothing and gets the plain body.
bool AcceptsGzip(const HttpRequest& req) {
  for (std::string_view item : SplitView(req.Header("accept-encoding"), ',')) {
    item = Trim(item, " ");
    size_t semi = item.find(';');
    // Without a ';' `semi` is npos and substr(0, npos) keeps the whole item, so "gzip" and
    // "gzip;q=0.5" both give the coding "gzip".
    std::string_view coding = Trim(item.substr(0, semi), " ");
    bool refused = semi != std::string_view::npos &&
                   item.substr(semi).find("q=0") != std::string_view::npos &&
                   item.substr(semi).find("q=0.") == std::string_view::npos;
    if ((coding == "gzip" || coding == "*") && !refused) return true;
  }
  return false;
}

// The gzip form of `in`; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes deflate write a gzip header and trailer instead
  // of the zlib ones, as the "gzip" content coding requires.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  // deflateBound gives the worst-case size for this input, so one deflate call with Z_FINISH has
  // room to end the stream. That is why there is no output loop and a result other than
  // Z_STREAM_END counts as failure.
  out.resize(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes written; total_out has to be read while the
  // stream still exists.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

void WriteDiskStats(json::Writer& w, const sys::DiskStats& d) {
  w.BeginObject();
  w.Key("Major");
  w.Int(d.Major);
  w.Key("Minor");
  w.Int(d.Minor);
  w.Key("Device");
  w.String(d.Device);
  // The order of the rows is the order of the keys in the answer.
  const std::pair<const char*, uint64_t> counters[] = {{"ReadRequests", d.ReadRequests},
                                                       {"ReadMerged", d.ReadMerged},
                                                       {"ReadSectors", d.ReadSectors},
                                                       {"MsecRead", d.MsecRead},
                                                       {"WriteRequests", d.WriteRequests},
                                                       {"WriteMerged", d.WriteMerged},
                                                       {"WriteSectors", d.WriteSectors},
                                                       {"MsecWrite", d.MsecWrite},
                                                       {"IosInProgress", d.IosInProgress},
                                                       {"MsecTotal", d.MsecTotal},
                                                       {"MsecWeightedTotal", d.MsecWeightedTotal}};
  for (const auto& [k, v] : counters) {
    w.Key(k);
    w.Uint(v);
  }
  w.Key("TS");
  w.String(Rfc3339(d.TS, true));
  w.EndObject();
}

// Builds an object keyed by device, each value an array of that device's slots. An empty slot is
// written as null rather than left out, so a slot's index keeps its meaning.
std::string DiskCacheJson(const collectors::DiskStatsMap& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [dev, pair] : m) {
    w.Key(dev);
    w.BeginArray();
    for (const auto& slot : pair) {
      if (slot)
        WriteDiskStats(w, *slot);
      else
        w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string ProcCacheJson(const std::array<std::optional<sys::ProcStat>, 2>& h) {
  json::Writer w;
  w.BeginArray();
  for (const auto& slot : h) {
    // The array has two elements whatever is filled: with just the first slot set the answer is
    // [{...},null]. Encode already yields JSON text, so it goes in through Raw; String would quote
    // it.
    if (slot)
      w.Raw(json::Encode(*slot));
    else
      w.Null();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

const char* BuildCommit() { return AGENT_COMMIT; }

// Tries each position as the start of an address and gives up on it at the first group that does
// not fit. An empty text has no start position and gives false.
bool UsableIp(const std::string& ip) {
  // Four groups of 1-3 digits joined by dots, anywhere in the text.
  for (size_t start = 0; start < ip.size(); ++start) {
    size_t i = start;
    int groups = 0;
    while (groups < 4) {
      size_t digits = 0;
      // A group takes three digits at most. In "1234.5.6.7" the try at 0 reads "123" and stops at
      // '4', which is no dot; the try at 1 reads 234, 5, 6, 7 and succeeds.
      while (i < ip.size() && digits < 3 && ip[i] >= '0' && ip[i] <= '9') {
        ++i;
        ++digits;
      }
      if (digits == 0) break;
      ++groups;
      if (groups == 4) return true;
      if (i < ip.size() && ip[i] == '.')
        ++i;
      else
        break;
    }
  }
  return false;
}

HttpInterface::HttpInterface(EventLoop& loop, ConfigHolder& config, ApiSources sources,
                             HttpOptions opts)
    : loop_(loop),
      config_(config),
      src_(std::move(sources)),
      opts_(std::move(opts)),
      router_(std::make_shared<Router>()),
      baremetal_router_(std::make_shared<Router>()) {
  // From here on opts_ and src_ must be used, as the parameters have been moved from.
  if (opts_.commit.empty()) opts_.commit = BuildCommit();
  baremetal_ip_ = opts_.baremetal_ip;
  // The option wins over the environment, and the environment over the built-in address. A
  // variable that is set but empty counts as unset.
  if (baremetal_ip_.empty()) {
    const char* env = std::getenv(kBareMetalIpEnv);
    baremetal_ip_ = env && *env ? env : kDefaultBareMetalIp;
  }
  // Filling the default here lets the reload route call reopen_log without a test; calling an
  // empty std::function would throw.
  if (!src_.reopen_log) {
    src_.reopen_log = [](const LogConfig& l) {
      return log::ReopenLogger(l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Loglevel);
    };
  }
  stats_ = std::make_unique<StatsDocument>(src_.stats);
  AddRoutes();
}

HttpInterface::~HttpInterface() { Stop(); }

void HttpInterface::AddRoutes() {
  Router& r = *router_;
  r.AddRoute("GET", "/api", [](const HttpRequest&) {
    return Ready(JsonResponse(200, json::Encode(RouteIndex())));
  });
  r.AddRoute(
      "GET", "/debug/transfer",
      [this](const HttpRequest& req) {
        std::string addr = QueryValue(req, "addr");
        // Changes the running configuration only through Update; a later "/api/reload" publishes
        // what it read from the file in its place.
        config_.Update([&](GlobalConfig& c) { c.Transfer.Ns = addr; });
        return Ready(JsonResponse(200, JsonString(addr)));
      },
      Access::kLoopbackOnly);
  r.AddRoute(
      "GET", "/debug/zk",
      [this](const HttpRequest& req) {
        std::string addr = QueryValue(req, "addr");
        config_.Update([&](GlobalConfig& c) { c.Zk = addr; });
        return Ready(JsonResponse(200, JsonString(addr)));
      },
      Access::kLoopbackOnly);
  r.AddRoute("GET", "/api/config", [this](const HttpRequest&) {
    return Ready(JsonResponse(200, ConfigJson(*config_.Get())));
  });
  r.AddRoute("GET", "/api/collect", [](const HttpRequest&) {
    return Ready(JsonResponse(200, catalog::MetricOverviewJson()));
  });
  r.AddRoute("GET", "/api/version", [this](const HttpRequest&) {
    std::map<std::string, std::string> v{
        {"commitNo", opts_.commit}, {"status", "running"}, {"version", opts_.version}};
    return Ready(JsonResponse(200, json::Encode(v)));
  });
  r.AddRoute("GET", "/api/stats",
             [this](const HttpRequest&) { return Ready(JsonResponse(200, stats_->Build())); });
  // Reads the file first, publishes second and re-opens the log last, so a file that cannot be
  // read changes nothing. The listeners are not touched: they stay on the address and port that
  // StartHttp took.
  r.AddRoute("GET", "/api/reload", [this](const HttpRequest&) {
    const std::string path = config_.ConfigFile();
    Result<GlobalConfig> next = ReadConfig(path);
    if (!next.ok()) {
      ERRORF("%s, the running configuration is kept\n", next.error());
      return Ready(TextResponse(500, next.error()));
    }
    // Held across the publish, both to supply the old address and to be published again when the
    // log cannot be re-opened.
    ConfigPtr before = config_.Get();
    // The address learned at start stays when the new file has none that can be used.
    if (!UsableIp(next->Ip)) next->Ip = before->Ip;
    config_.Publish(*next);
    PLOG("[INFO][config][LoadConfig] read config file:", path, "success");
    INFO("[http][router] reload config,set the loglevel to", next->Log.Loglevel);
    Status st = src_.reopen_log(next->Log);
    if (!st.ok()) {
      config_.Publish(*before);
      ERROR(
          "[http][router] reload config: re-open the log failed, the running configuration is "
          "kept:",
          st.error());
      return Ready(TextResponse(500, st.error()));
    }
    return Ready(TextResponse(200, "ok"));
  });
  r.AddRoute("GET", "/api/metrics", [this](const HttpRequest& req) {
    HttpResponse resp;
    resp.content_type = std::string(metrics::kTextContentType);
    resp.body = src_.registry ? src_.registry->Exposition() : std::string();
    if (AcceptsGzip(req)) {
      // When compression fails the plain body goes out without the Content-Encoding header, so
      // header and body agree in both cases.
      if (std::optional<std::string> z = Gzip(resp.body)) {
        resp.body = std::move(*z);
        resp.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    // Sent with the plain form too, so that a cache between the agent and the reader does not hand
    // the gzip form to a client that cannot read it.
    resp.headers.emplace_back("Vary", "Accept-Encoding");
    return Ready(std::move(resp));
  });
  r.AddRoute("GET", "/api/cache", [this](const HttpRequest& req) {
    std::string type = QueryValue(req, "type");
    if (type == "disk") {
      collectors::DiskStatsMap m = src_.disk_cache ? src_.disk_cache() : collectors::DiskStatsMap{};
      return Ready(JsonResponse(200, DiskCacheJson(m)));
    }
    if (type == "proc") {
      // Without a proc_cache source both slots stay empty and the answer is [null,null]; the disk
      // branch answers {} in the same case.
      std::array<std::optional<sys::ProcStat>, 2> h{};
      if (src_.proc_cache) h = src_.proc_cache();
      return Ready(JsonResponse(200, ProcCacheJson(h)));
    }
    // An unknown or missing type is answered with status 200, so callers have to look at the body
    // to notice it.
    return Ready(JsonResponse(200, JsonString("No this Map")));
  });
  AddPprofRoutes(r, loop_, opts_.pprof);
  AddPprofRoutes(*baremetal_router_, loop_, opts_.pprof);
}

// A disabled interface is a success: no server is created and port() stays 0. On a bind error the
// listeners bound so far remain until Stop or the destructor ends them.
Status HttpInterface::StartHttp() {
  ConfigPtr cfg = config_.Get();
  if (!cfg->Http.Enabled) return Status::Ok();
  port_ = static_cast<int>(cfg->Http.ListenPort);
  const std::string host = cfg->Ip + ":" + std::to_string(port_);
  const std::string loopback = "127.0.0.1:" + std::to_string(port_);
  PLOG("[INFO][http][StartHttp] http listening", host, loopback);
  server_ = std::make_unique<HttpServer>(loop_, router_, opts_.limits);
  // The loopback address is served once, also when it is the host address.
  if (cfg->Ip != "127.0.0.1") {
    Status st = server_->Listen(cfg->Ip, port_, false);
    if (!st.ok()) return st;
  }
  Status st = server_->Listen("127.0.0.1", port_, true);
  if (!st.ok()) return st;
  // A second listener on the same address and port could not bind, so none is tried; baremetal_
  // stays null, which the other methods test for.
  if (cfg->Ip == baremetal_ip_) {
    INFOF("[http][StartHttp] the host address %s is the bare-metal address, no bare-metal relay",
          cfg->Ip);
    return Status::Ok();
  }
  baremetal_ = std::make_unique<HttpServer>(loop_, baremetal_router_, opts_.baremetal_limits);
  // A failure here does not reach the caller: the bare-metal address may appear later, and the
  // host and loopback listeners already work.
  TryBareMetal(true);
  return Status::Ok();
}

void HttpInterface::TryBareMetal(bool first) {
  // The timer that led here has fired, so its id is dropped; 0 means that no retry is pending.
  retry_timer_ = 0;
  const std::string addr = baremetal_ip_ + ":" + std::to_string(port_);
  Status st = baremetal_->Listen(baremetal_ip_, port_, false);
  if (st.ok()) {
    INFOF("[http][startHttp4BareMetal] http server listen %s succeed", addr);
    INFOF("[http][StartHttp] listening address: %s for BareMetal", addr);
  } else {
    if (first) {
      // Logged once; the retries that follow stay quiet until the address binds.
      ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr, st.error());
      ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", addr,
             st.error());
    }
    // Each failed try arms one further try, so at most one timer is pending. It captures `this`,
    // hence Stop must cancel it before the object goes away.
    retry_timer_ =
        loop_.After(std::chrono::seconds(opts_.baremetal_retry_s), [this] { TryBareMetal(false); });
  }
}

// Runs again from the destructor after an explicit call, so stopping a server twice has to be
// harmless.
void HttpInterface::Stop() {
  // Cancelled first, since a retry firing later would call Listen on a stopped server.
  if (retry_timer_) loop_.Cancel(retry_timer_);
  retry_timer_ = 0;
  if (server_) server_->Stop();
  if (baremetal_) baremetal_->Stop();
}

// Asks the first listener for its port once one is bound; before that it gives the configured
// port, or 0 if StartHttp has not set one.
int HttpInterface::port() const {
  if (server_ && server_->Listeners() > 0) return server_->Port(0);
  return port_;
}

size_t HttpInterface::Active() const {
  return (server_ ? server_->Active() : 0) + (baremetal_ ? baremetal_->Active() : 0);
}

}  // namespace agent::http
