// The statistics document: eight sections in byte order, the suffixed keys, the figures taken
// from their owners, and the process section with and without a readable process record.
#include "http/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "collectors/self_process.h"
#include "support/temp_dir.h"

namespace agent::http {
namespace {

std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.members) out.push_back(k);
  return out;
}

std::vector<std::string> Suffixed(std::vector<std::string> names) {
  for (auto& n : names) n += kStatsSuffix;
  std::sort(names.begin(), names.end());
  return names;
}

const json::Value& Member(const json::Value& obj, const std::string& section,
                          const std::string& name) {
  static const json::Value kNull;
  const json::Value* s = obj.Find(section);
  if (!s) return kNull;
  for (const auto& [k, v] : s->members)
    if (k == name + kStatsSuffix) return v;
  return kNull;
}

TEST(StatsDocument, SectionsKeysAndFigures) {
  UpstreamStats up;
  BuiltInCounters bi;
  PipelineCounters pl;
  PushCounters push;
  bi.BuiltInProcessNum = 3;
  bi.BuiltInMaxLatency = 17;
  up.TransferSuccessNum = 10;
  up.ThirdPartGray.InvalidPoints = 4;
  up.HbsCreateGrpcConnections = 2;
  pl.UnmarshalFailedNum = 6;
  pl.LostNum = 11;
  pl.DroppedNum = 12;
  push.ThirdPartFailedNum = 8;
  StatsSources src;
  src.upstream = &up;
  src.builtin = &bi;
  src.pipeline = &pl;
  src.push = &push;
  src.transfer_conn_nums = [] { return std::map<std::string, int64_t>{{"10.0.0.1:8433", 2}}; };
  src.hbs_conn_info = [] {
    return std::map<std::string, std::vector<std::string>>{{"h:1", {"2024-01-01 00:00:00"}}};
  };
  src.tasks = [] { return size_t{0}; };
  src.loop_lag = [] { return 0.25; };
  StatsDocument doc(src);
  doc.SetPlugins([] {
    PluginSnapshot p;
    p.failed_num["a.sh"] = 1;
    p.PluginProcessNum = 2;
    return p;
  });
  const std::string text = doc.Build();
  Result<json::Value> v = json::Parse(text);
  ASSERT_TRUE(v.ok()) << text;

  EXPECT_EQ(Keys(*v), (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc",
                                                "thirdpart", "transfer", "transferconninfo"}));
  const std::map<std::string, std::vector<std::string>> want = {
      {"transferconninfo",
       {"zantor3.create.grpc.transfer.connections", "zantor3.current.grpc.transfer.connections.num",
        "zantor3.current.grpc.transfer.connections.time"}},
      {"hbsconninfo",
       {"zantor3.create.grpc.hbs.connections", "zantor3.current.grpc.hbs.connections.num",
        "zantor3.current.grpc.hbs.connections.time"}},
      {"buildin",
       {"zantor3.collect.build.in.data", "zantor3.collect.build.current.latency",
        "zantor3.collect.build.max.latency"}},
      {"plugin",
       {"zantor3.collect.plugin.current.latency", "zantor3.collect.plugin.max.latency",
        "zantor3.collect.plugin.failed.num"}},
      {"data",
       {"zantor3.collect.total.data", "zantor3.collect.success.data", "zantor3.collect.failed.data",
        "zantor3.collect.plugin.data", "zantor3.retry.request", "zantor3.gray.retry.request",
        "zantor3.fill.point.unmarshall.failed.nums", "zantor3.collect.lost.data",
        "zantor3.collect.dropped.data", "zantor3.journal.unsettled.data", "zantor3.journal.bytes",
        "zantor3.journal.recovered.data", "zantor3.journal.write.errors"}},
      {"thirdpart",
       {"zantor3.thirdpart.success.data", "zantor3.thirdpart.failed.req",
        "zantor3.thirdpart.invalid.points", "zantor3.thirdpart.transfer.current.latency",
        "zantor3.thirdpart.transfer.max.latency", "zantor3.thirdpart.gray.success.data",
        "zantor3.thirdpart.gray.transfer.current.latency",
        "zantor3.thirdpart.gray.transfer.max.latency", "zantor3.thirdpart.gray.failed.req",
        "zantor3.thirdpart.gray.invalid.points"}},
      {"transfer",
       {"zantor3.collect.transfer.current.latency", "zantor3.collect.transfer.max.latency"}},
      {"proc",
       {"zantor3.collect.LastUploadTime", "zantor3.collect.memUsage(m)",
        "zantor3.collect.cpuPercent", "zantor3.collect.tasks", "zantor3.collect.startTime",
        "loopLag"}},
  };
  for (const auto& [section, names] : want) {
    const json::Value* s = v->Find(section);
    ASSERT_NE(s, nullptr) << section;
    EXPECT_EQ(Keys(*s), Suffixed(names)) << section;
  }
  struct Figure {
    std::string section, name, json;
  };
  const Figure figures[] = {
      {"buildin", "zantor3.collect.build.in.data", "3"},
      {"buildin", "zantor3.collect.build.max.latency", "17"},
      {"data", "zantor3.collect.total.data", "5"},
      {"data", "zantor3.collect.failed.data", "5"},
      {"data", "zantor3.collect.plugin.data", "2"},
      {"data", "zantor3.fill.point.unmarshall.failed.nums", "6"},
      {"data", "zantor3.collect.lost.data", "11"},
      {"data", "zantor3.collect.dropped.data", "12"},
      {"thirdpart", "zantor3.thirdpart.failed.req", "8"},
      {"thirdpart", "zantor3.thirdpart.gray.invalid.points", "4"},
      {"hbsconninfo", "zantor3.create.grpc.hbs.connections", "2"},
      {"transferconninfo", "zantor3.current.grpc.transfer.connections.num",
       "{\"10.0.0.1:8433\":2}"},
      {"transferconninfo", "zantor3.current.grpc.transfer.connections.time", "{}"},
      {"hbsconninfo", "zantor3.current.grpc.hbs.connections.time",
       "{\"h:1\":[\"2024-01-01 00:00:00\"]}"},
      {"plugin", "zantor3.collect.plugin.failed.num", "{\"a.sh\":1}"},
      {"plugin", "zantor3.collect.plugin.max.latency", "{}"},
      {"proc", "zantor3.collect.LastUploadTime", "0"},
      {"proc", "zantor3.collect.tasks", "1"},
      {"proc", "loopLag", "0.25"},
  };
  for (const Figure& f : figures) {
    json::Writer w;
    w.WriteValue(Member(*v, f.section, f.name));
    EXPECT_EQ(w.Take(), f.json) << f.name;
  }
  const json::Value& mem = Member(*v, "proc", "zantor3.collect.memUsage(m)");
  EXPECT_EQ(mem.kind, json::Value::Kind::Number);
  EXPECT_GT(mem.number, 0);
  const json::Value& start = Member(*v, "proc", "zantor3.collect.startTime");
  EXPECT_EQ(start.kind, json::Value::Kind::String);
  EXPECT_TRUE(std::regex_match(start.text,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << start.text;
  EXPECT_GE(Member(*v, "proc", "zantor3.collect.cpuPercent").number, 0);
}

TEST(StatsDocument, UnreadableProcessKeepsUploadTimeAndTasks) {
  BuiltInCounters bi;
  bi.LastUploadTime = 1700000000;
  StatsSources src;
  src.builtin = &bi;
  src.proc_root = "/nonexistent-proc";
  src.tasks = [] { return size_t{7}; };
  StatsDocument doc(src);
  Result<json::Value> v = json::Parse(doc.Build());
  ASSERT_TRUE(v.ok());
  const json::Value* proc = v->Find("proc");
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(Keys(*proc), Suffixed({"zantor3.collect.LastUploadTime", "zantor3.collect.tasks"}));
  EXPECT_EQ(Member(*v, "proc", "zantor3.collect.LastUploadTime").text, "1700000000");
  EXPECT_EQ(Member(*v, "proc", "zantor3.collect.tasks").text, "7");
}

TEST(StatsDocument, ResidentSizeComesFromStatmNotTheLaggingStatField) {
  // The stat file's rss (field 24) trails the exact count in statm: here 1 page against 5 MiB.
  testing::TempDir dir;
  const std::string root = dir / "proc";
  ASSERT_TRUE(MkdirAll(root + "/77").ok());
  ASSERT_TRUE(WriteFile(root + "/stat", "cpu  1 2 3 4\nbtime 1700000000\n").ok());
  ASSERT_TRUE(WriteFile(root + "/77/stat",
                              "77 (agent) S 1 77 77 0 -1 0 0 0 0 0 10 5 0 0 20 0 3 0 250 "
                              "100000 1 0\n")
                  .ok());
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_TRUE(
      WriteFile(root + "/77/statm", "900 " + std::to_string((5 << 20) / page) + " 3 1 0 2 0\n")
          .ok());
  StatsSources src;
  src.pid = 77;
  src.proc_root = root;
  StatsDocument doc(src);
  Result<json::Value> v = json::Parse(doc.Build());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Member(*v, "proc", "zantor3.collect.memUsage(m)").text, "5");
  Result<collectors::SelfStat> self = collectors::ReadSelfStat(77, root);
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_EQ(self->rss_bytes, 5u << 20);
}

TEST(Rfc3339, FractionTrimmedAndZone) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1714528800120000000));
  EXPECT_EQ(Rfc3339(t, false), "2024-05-01T10:00:00+08:00");
  EXPECT_EQ(Rfc3339(t, true), "2024-05-01T10:00:00.12+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Rfc3339(t, true), "2024-05-01T02:00:00.12Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace agent::http
