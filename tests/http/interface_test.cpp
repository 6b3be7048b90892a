// The management routes of the local interface, served on a host address (127.0.0.2) and on
// 127.0.0.1: the route table, the cache views, the debug switches, reload, the exposition.
#include "http/interface.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "base/json.h"
#include "collectors/process_metrics.h"
#include "http/client.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::http {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::LoopThread;
using testing::Reply;

constexpr const char* kHost = "127.0.0.2";
constexpr const char* kLoopback = "127.0.0.1";

std::string ConfigText(const std::string& ip, int port, const std::string& logdir,
                       const std::string& level) {
  return R"({"ip": ")" + ip + R"(", "zk": "zk1:2181", "transfer": {"ns": "ns-a", "token": "t0k3n"},
  "log": {"logdir": ")" +
         logdir + R"(", "loglevel": ")" + level + R"("},
  "http": {"enabled": true, "listen_port": )" +
         std::to_string(port) + "}}";
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LogCapture::Shared();
    port_ = testing::FreePort();
    cfg_path_ = dir_ / "cfg.json";
    testing::WriteAll(cfg_path_, ConfigText(kHost, port_, dir_ / "log", "INFO"));
    ASSERT_TRUE(LoadConfig(config_, cfg_path_, false).ok());
    gauge_ = metrics::HostGaugeVec(registry_, "cpu_usage", "node cpu usage", {"cpu"});
    gauge_->Set({"cpu0"}, 12.5);
    collectors::RegisterProcessMetrics(registry_, static_cast<int>(getpid()), "/proc", "2.4.4",
                                       "abc");

    ApiSources src;
    src.registry = &registry_;
    src.disk_cache = [] {
      sys::DiskStats d;
      d.Major = 8;
      d.Device = "sda";
      d.ReadRequests = 5;
      d.MsecWeightedTotal = 9;
      d.TS = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456000));
      collectors::DiskStatsMap m;
      m["sda"] = {d, std::nullopt};
      return m;
    };
    src.proc_cache = [] { return std::array<std::optional<sys::ProcStat>, 2>{}; };
    src.reopen_log = [this](const LogConfig& l) -> Status {
      reopened_ = l.Loglevel;
      if (l.Logdir == "/nonexistent/cannot") return Error{"cannot open log dir"};
      return Status::Ok();
    };
    HttpOptions opts;
    opts.baremetal_ip = "127.0.0.3";
    api_ = std::make_unique<HttpInterface>(loop_, config_, std::move(src), opts);
  }
  void Serve() {
    ASSERT_TRUE(api_->StartHttp().ok());
    thread_ = std::make_unique<LoopThread>(loop_);
  }
  void TearDown() override {
    thread_.reset();
    api_.reset();
  }
  Reply Get(const std::string& ip, const std::string& target, const std::string& headers = "") {
    return Fetch(ip, port_, "GET", target, "", headers);
  }

  testing::TempDir dir_;
  EventLoop loop_;
  ConfigHolder config_;
  metrics::Registry registry_;
  std::shared_ptr<metrics::GaugeVec> gauge_;
  std::unique_ptr<HttpInterface> api_;
  std::unique_ptr<LoopThread> thread_;
  std::string cfg_path_;
  std::string reopened_;
  int port_ = 0;
};

TEST_F(InterfaceTest, RouteTable) {
  api_->baremetal_router().AddRoute("GET", "/host", [](const HttpRequest& req) {
    return Ready(JsonResponse(200, "\"" + req.local_addr + "\""));
  });
  Serve();
  // The bare-metal listener has its own routes; the profiling pages refuse there.
  EXPECT_EQ(Get("127.0.0.3", "/host").body, "\"127.0.0.3\"");
  EXPECT_EQ(Get("127.0.0.3", "/debug/pprof/").status, 403);
  EXPECT_EQ(Get("127.0.0.3", "/api").status, 404);
  EXPECT_EQ(Get(kHost, "/host").status, 404);
  const std::string json = "application/json; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string ip, method, target;
    int status;
    std::string content_type, body;
  };
  const Case cases[] = {
      {kHost, "GET", "/api", 200, json,
       "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\",\"/api/config\":"
       "\"查看配置文件\",\"/api/metrics\":\"获取监控数据\",\"/api/reload\":\"重新加载配置\","
       "\"/api/stats\":\"查看统计信息\",\"/api/update\":\"上传监控数据\",\"/api/upload\":"
       "\"上传监控数据(新)\",\"/api/version\":\"查看版本信息\",\"/debug/pprof\":"
       "\"pprof性能检测\",\"/debug/transfer\":\"用于配置动态修改调试\",\"/debug/zk\":"
       "\"用于配置动态修改zk地址\"}"},
      {kLoopback, "GET", "/api/version", 200, json,
       std::string("{\"commitNo\":\"") + BuildCommit() +
           "\",\"status\":\"running\",\"version\":\"2.4.4\"}"},
      {kHost, "GET", "/api/config", 200, json, ConfigJson(*config_.Get())},
      {kHost, "POST", "/api/config", 404, text, "404 page not found"},
      {kHost, "GET", "/api/nothing", 404, text, "404 page not found"},
      {kHost, "GET", "/api/cache?type=DISK", 200, json, "\"No this Map\""},
      {kHost, "GET", "/api/cache", 200, json, "\"No this Map\""},
      {kHost, "GET", "/api/cache?type=proc", 200, json, "[null,null]"},
      {kHost, "GET", "/api/cache?type=disk", 200, json,
       "{\"sda\":[{\"Major\":8,\"Minor\":0,\"Device\":\"sda\",\"ReadRequests\":5,\"ReadMerged\":0,"
       "\"ReadSectors\":0,\"MsecRead\":0,\"WriteRequests\":0,\"WriteMerged\":0,"
       "\"WriteSectors\":0,\"MsecWrite\":0,\"IosInProgress\":0,\"MsecTotal\":0,"
       "\"MsecWeightedTotal\":9,\"TS\":\"" +
           Rfc3339(
               std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456000)),
               true) +
           "\"},null]}"},
      {kHost, "GET", "/debug/pprof/", 403, text, ""},
      {kHost, "GET", "/debug/pprof/heap", 403, text, ""},
      {kLoopback, "GET", "/debug/pprof/block", 501, text, "profile not available in this agent\n"},
      {kLoopback, "POST", "/debug/pprof/symbol", 501, text,
       "profile not available in this agent\n"},
  };
  for (const Case& c : cases) {
    Reply r = Fetch(c.ip, port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.ip << " " << c.target;
    EXPECT_EQ(r.Header("content-type"), c.content_type) << c.target;
    if (c.status != 403) EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_THAT(ConfigJson(*config_.Get()), Not(HasSubstr("t0k3n")));
  Reply redirect = Get(kHost, "/api/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/api");
  EXPECT_EQ(Get(kHost, "/debug/pprof").Header("location"), "/debug/pprof/");
  EXPECT_EQ(Get(kLoopback, "/debug/pprof/").status, 200);
  EXPECT_THAT(Get(kLoopback, "/debug/pprof/heap").body, HasSubstr("<malloc version="));
  EXPECT_THAT(Get(kLoopback, "/debug/pprof/threads").body, HasSubstr("tid\tname\tstate\n"));
  EXPECT_FALSE(Get(kLoopback, "/debug/pprof/cmdline").body.empty());
  EXPECT_EQ(std::string(BuildCommit()).empty(), false);
}

TEST_F(InterfaceTest, DebugSwitchesOnlyOnLoopback) {
  Serve();
  struct Case {
    std::string ip, target;
    int status;
    std::string body, zk, ns;
  };
  const Case cases[] = {
      {kHost, "/debug/zk?addr=evil:2181", 403, "", "zk1:2181", "ns-a"},
      {kHost, "/debug/transfer?addr=evil", 403, "", "zk1:2181", "ns-a"},
      {kLoopback, "/debug/zk?addr=10.0.0.1%3A2181%2C10.0.0.2%3A2181", 200,
       "\"10.0.0.1:2181,10.0.0.2:2181\"", "10.0.0.1:2181,10.0.0.2:2181", "ns-a"},
      {kLoopback, "/debug/transfer?addr=%3Cns%3E&addr=second", 200, "\"\\u003cns\\u003e\"",
       "10.0.0.1:2181,10.0.0.2:2181", "<ns>"},
      {kLoopback, "/debug/zk", 200, "\"\"", "", "<ns>"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.ip, c.target);
    EXPECT_EQ(r.status, c.status) << c.ip << c.target;
    if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.target;
    ConfigPtr cfg = config_.Get();
    EXPECT_EQ(cfg->Zk, c.zk) << c.target;
    EXPECT_EQ(cfg->Transfer.Ns, c.ns) << c.target;
  }
}

TEST_F(InterfaceTest, ReloadKeepsRunningRecordOnFailure) {
  Serve();
  // Valid: new level, and a file without a usable address keeps the one in use.
  testing::WriteAll(cfg_path_, ConfigText("", port_, dir_ / "log", "DEBUG"));
  Reply r = Get(kLoopback, "/api/reload");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(config_.Get()->Log.Loglevel, "DEBUG");
  EXPECT_EQ(config_.Get()->Ip, kHost);
  EXPECT_EQ(reopened_, "DEBUG");

  struct Case {
    std::string name, content;  // empty content: the file is removed
    std::string error;
  };
  const Case cases[] = {
      {"invalid", "{\"ip\": ", "[ERROR][config][LoadConfig] parse config file: " + cfg_path_},
      {"missing", "", "[ERROR][config][LoadConfig] config file: " + cfg_path_},
      {"log", ConfigText(kHost, port_, "/nonexistent/cannot", "WARN"), "cannot open log dir"},
  };
  for (const Case& c : cases) {
    if (c.content.empty())
      std::remove(cfg_path_.c_str());
    else
      testing::WriteAll(cfg_path_, c.content);
    Reply bad = Get(kLoopback, "/api/reload");
    EXPECT_EQ(bad.status, 500) << c.name;
    EXPECT_THAT(bad.body, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(config_.Get()->Log.Loglevel, "DEBUG") << c.name;
    EXPECT_EQ(config_.Get()->Log.Logdir, dir_ / "log") << c.name;
  }
  // The interface is still there.
  EXPECT_EQ(Get(kHost, "/api").status, 200);
}

TEST_F(InterfaceTest, ExpositionPlainAndGzip) {
  Serve();
  Reply plain = Get(kHost, "/api/metrics");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(plain.body, HasSubstr("sys_host_cpu_usage{cpu=\"cpu0\"} 12.5\n"));
  EXPECT_THAT(plain.body, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(plain.body, HasSubstr("agent_build_info{commit=\"abc\",version=\"2.4.4\"} 1\n"));
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds"})
    EXPECT_THAT(plain.body, HasSubstr(std::string("# TYPE ") + name + " gauge\n"));
  Reply z = Get(kHost, "/api/metrics", "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(z.Header("content-encoding"), "gzip");
  // The same document, apart from the figures of this (running) process.
  auto without_process_figures = [](const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.rfind("process_", 0) != 0) out += line + "\n";
      start = end + 1;
    }
    return out;
  };
  EXPECT_EQ(without_process_figures(Gunzip(z.body)), without_process_figures(plain.body));
  Reply refused = Get(kHost, "/api/metrics", "Accept-Encoding: gzip;q=0\r\n");
  EXPECT_EQ(refused.Header("content-encoding"), "");
}

TEST_F(InterfaceTest, CpuProfileInProfilerFormat) {
  Serve();
  EXPECT_EQ(Get(kLoopback, "/debug/pprof/profile?seconds=zero").status, 400);
  EXPECT_EQ(Get(kHost, "/debug/pprof/profile?seconds=1").status, 403);
  Reply r = Get(kLoopback, "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  // The profiler's binary header: 0, 3 header words, version 0, the period in microseconds, 0.
  ASSERT_GE(r.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, r.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
}

TEST_F(InterfaceTest, DisabledServesNothing) {
  config_.Update([](GlobalConfig& c) { c.Http.Enabled = false; });
  Serve();
  EXPECT_FALSE(testing::CanConnect(kLoopback, port_));
  EXPECT_FALSE(testing::CanConnect(kHost, port_));
  EXPECT_FALSE(testing::CanConnect("127.0.0.3", port_));
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(BareMetal, MissingAddressIsRetriedAndLoggedOnce) {
  auto& log = testing::LogCapture::Shared();
  const int port = testing::FreePort();
  // Something else holds the bare-metal address's port, as if the address were not there yet.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  SimEnv env;
  EventLoop loop(env);
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.4";
  cfg.Http.Enabled = true;
  cfg.Http.ListenPort = port;
  ConfigHolder config(cfg);
  HttpOptions opts;
  opts.baremetal_ip = "127.0.0.5";
  HttpInterface api(loop, config, ApiSources{}, opts);
  const size_t mark = log.Mark();
  ASSERT_TRUE(api.StartHttp().ok());
  EXPECT_FALSE(api.baremetal_listening());
  loop.RunFor(std::chrono::seconds(150));  // two retries
  EXPECT_FALSE(api.baremetal_listening());
  close(blocker);
  loop.RunFor(std::chrono::seconds(61));
  EXPECT_TRUE(api.baremetal_listening());
  EXPECT_TRUE(testing::CanConnect("127.0.0.5", port));
  const std::string addr = "127.0.0.5:" + std::to_string(port);
  ASSERT_TRUE(log.WaitFor(mark, "http server listen " + addr + " succeed"));
  const std::string text = log.Since(mark);
  EXPECT_EQ(Count(text, "[http][startHttp4BareMetal] http server listen " + addr + " failed"), 1);
  EXPECT_EQ(Count(text, "[http][StartHttp] listen address: " + addr + " for BareMetal failed"), 1);
  EXPECT_EQ(Count(text, "[http][StartHttp] listening address: " + addr + " for BareMetal"), 1);
  api.Stop();
}

TEST(BareMetal, HostAddressIsBareMetalAddress) {
  auto& log = testing::LogCapture::Shared();
  const int port = testing::FreePort();
  EventLoop loop;
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.6";
  cfg.Http.Enabled = true;
  cfg.Http.ListenPort = port;
  ConfigHolder config(cfg);
  HttpOptions opts;
  opts.baremetal_ip = "127.0.0.6";
  HttpInterface api(loop, config, ApiSources{}, opts);
  const size_t mark = log.Mark();
  ASSERT_TRUE(api.StartHttp().ok());
  EXPECT_FALSE(api.baremetal_listening());
  EXPECT_TRUE(log.WaitFor(mark, "the host address 127.0.0.6 is the bare-metal address"));
  EXPECT_TRUE(testing::CanConnect("127.0.0.6", port));
}

TEST(UsableIp, FourDigitGroupsAnywhere) {
  EXPECT_TRUE(UsableIp("10.1.2.3"));
  EXPECT_TRUE(UsableIp("host-10.1.2.3"));
  EXPECT_FALSE(UsableIp("localhost"));
  EXPECT_FALSE(UsableIp("10.1.2"));
  EXPECT_FALSE(UsableIp(""));
}

}  // namespace
}  // namespace agent::http
