// The bare-metal routes against the real transfer and heartbeat clients and an in-process
// upstream: what the mini host gets back and what reaches the servers.
#include "http/bare_metal.h"

#include "http_fixture.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;

class BareMetalTest : public HttpHandlerTest {
 protected:
  HttpResponse Call(const std::string& path, std::string body, bool too_large = false) {
    for (auto& route : bare_.Routes()) {
      if (route.path != path) continue;
      HttpRequest r = Post(path, std::move(body));
      r.method = route.method;
      r.body_too_large = too_large;
      return Run(route.handler(r));
    }
    ADD_FAILURE() << "no route " << path;
    return {};
  }
};

TEST_F(BareMetalTest, RoutesAndHost) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : bare_.Routes()) got.emplace_back(r.method, r.path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"GET", "/host"},
                                                                   {"POST", "/upload"},
                                                                   {"POST", "/heartbeat"},
                                                                   {"POST", "/process"},
                                                                   {"POST", "/klog"}}));
  HttpResponse r = Call("/host", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"("127.0.0.2")");
  cfg_.Update([](GlobalConfig& c) { c.Ip = ""; });
  EXPECT_EQ(Call("/host", "").body, R"("")");
}

TEST_F(BareMetalTest, UploadRelaysInTheAgentsNameWithoutNameChecks) {
  const std::string body =
      R"({"SessionId":"mini-1","Ip":"192.168.101.7","Token":"mini-token","MetricValues":[)"
      R"({"Metric":"Upper.Case","Endpoint":"mini","Tags":"no tag form","Value":2,)"
      R"("Timestamp":17}]})";
  HttpResponse r = Call("/upload", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"mini-1","Total":1})");
  auto got = up_.Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), "127.0.0.2-minihost");
  EXPECT_EQ(got[0].sessionid(), "mini-1");
  EXPECT_EQ(got[0].token(), "mini-token");
  EXPECT_EQ(got[0].metricvalues(0).metric(), "Upper.Case");
  EXPECT_EQ(counters_.ThirdPartFailedNum, 0);
}

TEST_F(BareMetalTest, UploadRejectionsTable) {
  struct Case {
    const char* name;
    std::string body;
    bool too_large;
    int status;
    std::string answer;
  };
  auto one = [](const std::string& value) {
    return R"({"SessionId":"m","Token":"t","MetricValues":[)" + value + "]}";
  };
  const Case cases[] = {
      {"oversize", "{", true, 413, R"({"Message":"Error data","RetCode":110101})"},
      {"not JSON", "nope", false, 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"empty metric", one(R"({"Endpoint":"e","Timestamp":1})"), false, 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"m","Total":1})"},
      {"bad endpoint", one(R"({"Metric":"m","Endpoint":"a|b","Timestamp":1})"), false, 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,)"
       R"("SessionId":"m","Total":1})"},
      {"zero time stamp", one(R"({"Metric":"m","Endpoint":"e","Value":1.5})"), false, 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
       R"("SessionId":"m","Total":1})"},
      {"byte-order mark", "\xEF\xBB\xBF" + one(R"({"Metric":"m","Endpoint":"e","Timestamp":1})"),
       false, 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      // The first failing value is reported with a session read after it.
      {"session after the values",
       R"({"MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":1},)"
       R"({"Metric":"late","Endpoint":"e"},{"Endpoint":"e"}],"SessionId":"s2"})",
       false, 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
       R"("SessionId":"s2","Total":3})"},
  };
  size_t mark = log_.Mark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Call("/upload", c.body, c.too_large);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(counters_.ThirdPartFailedNum, 0);  // only failed forwardings count
  EXPECT_EQ(up_.Calls(), 0);
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR][http][Upload4MiniHost] Invalid data Format: "));
  EXPECT_THAT(text, HasSubstr("[ERROR][http][Upload4MiniHost]m, check data failed, <nil>, data: "
                              R"(Metric: "m" Endpoint: "e" Value: 1.5)"));
  EXPECT_THAT(text, HasSubstr("[ERROR][http][Upload4MiniHost]s2, check data failed, <nil>, data: "
                              R"(Metric: "late" Endpoint: "e")"));

  up_.SetFail(true, grpc::StatusCode::UNAVAILABLE, "relay down");
  HttpResponse r = Call("/upload", one(R"({"Metric":"m","Endpoint":"e","Timestamp":1})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr(R"("RetCode":110108)"));
  EXPECT_THAT(r.body, HasSubstr("relay down"));
  EXPECT_EQ(counters_.ThirdPartFailedNum, 1);
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[ERROR][Upload4MiniHost]m, 127.0.0.2-minihost ThirdPartUpload failed, "
                        "err: "));
}

TEST_F(BareMetalTest, HeartbeatSignalsTheMiniHostsCount) {
  HttpResponse r = Call("/heartbeat", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0})");
  r = Call("/heartbeat", R"({"count":7,"Ip":"x"})");
  EXPECT_EQ(r.status, 200);
  auto alives = up_.Alives();
  ASSERT_EQ(alives.size(), 2u);
  EXPECT_EQ(alives[0].count(), 0);
  EXPECT_EQ(alives[0].ip(), "127.0.0.2-mini");
  EXPECT_EQ(alives[1].count(), 7);
  EXPECT_EQ(alives[1].ip(), "127.0.0.2-mini");

  r = Call("/heartbeat", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110102})");
  up_.SetFail(true);
  r = Call("/heartbeat", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(BareMetalTest, ProcessPassesOnPortsAndProcesses) {
  // Nothing assigned: both null.
  HttpResponse r = Call("/process", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");
  EXPECT_EQ(up_.MonitorItemsCalls().at(0).ip(), "127.0.0.2-mini");

  zantor3::MonitorItemsResponse items;
  items.add_monitoritems()->set_scriptname("not passed on.sh");
  auto* p = items.add_monitorprocesses();
  p->set_processname("nginx");
  p->set_processtype(1);
  items.add_monitorprocesses()->set_processname("<sshd>");
  items.add_monitorports(80);
  items.add_monitorports(443);
  up_.SetMonitorItems(items);
  r = Call("/process", R"({"Ip":"m","AgentVersion":"1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","Port":[80,443],"Process":[{"ProcessName":"nginx",)"
                    R"("ProcessType":1},{"ProcessName":"\u003csshd\u003e"}],"RetCode":0})");

  r = Call("/process", "x");
  EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110102})");
  up_.SetFail(true);
  r = Call("/process", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(BareMetalTest, KlogAsksForTheMiniHostKeywords) {
  zantor3::KernelLogConfResponse klog;
  auto* k = klog.add_klogconfs();
  k->set_id(3);
  k->set_name("oom");
  k->set_content("Out of memory");
  k->set_modifytime(1690000000);
  klog.add_klogconfs()->set_shortname("io");
  up_.SetKlogConfs(klog);
  HttpResponse r = Call("/klog", "ignored");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(up_.KlogCalls().size(), 1u);
  EXPECT_EQ(up_.KlogCalls()[0].ip(), "minihost");
  // The stand-in answers with the request's session.
  EXPECT_EQ(r.body, R"({"DataSet":{"KlogConfs":[{"Id":3,"Name":"oom","Content":"Out of memory",)"
                    R"("ModifyTime":1690000000},{"ShortName":"io"}],"SessionId":")" +
                        up_.KlogCalls()[0].sessionid() + R"("},"Message":"ok","RetCode":0})");

  up_.SetFail(true);
  size_t mark = log_.Mark();
  r = Call("/klog", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_THAT(log_.Since(mark), HasSubstr("[ERROR][http][KLogConfMiniHost] get raw data error: "));
}

}  // namespace
}  // namespace agent::http
