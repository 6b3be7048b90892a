// The statistics document: eight sections in byte order, the suffixed keys, the figures taken
// from their owners, and the process section with and without a readable process record.
#include "http/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "collectors/process_metrics.h"
#include "collectors/self_process.h"
#include "support/temp_dir.h"

namespace agent::http {
namespace {

// Keeps the order in which the object holds its members, so comparing the result checks key order
// as well as the names.
std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.members) out.push_back(k);
  return out;
}

// Turns bare names, listed in whatever order reads best, into the expected key list. Sorting comes
// after the suffix is added, because the order of the complete keys is what counts. Capitals sort
// before small letters, so LastUploadTime precedes cpuPercent.
std::vector<std::string> Suffixed(std::vector<std::string> names) {
  for (auto& n : names) n += kStatsSuffix;
  std::sort(names.begin(), names.end());
  return names;
}

// Looks up a suffixed key in an unsuffixed section. A missing section or key gives a default
// Value, which is static so that the returned reference stays valid. Otherwise the reference
// points into obj, which must outlive it.
const json::Value& Member(const json::Value& obj, const std::string& section,
                          const std::string& name) {
  static const json::Value kNull;
  const json::Value* s = obj.Find(section);
  if (!s) return kNull;
  for (const auto& [k, v] : s->members)
    if (k == name + kStatsSuffix) return v;
  return kNull;
}

// Sets a few counters and callbacks and leaves the rest at their defaults, so it also covers what
// an unset source looks like. pid and proc_root are not set either, so the process figures can
// only be checked for kind, range and shape.
TEST(StatsDocument, SectionsKeysAndFigures) {
  StatsStore store;
  UpstreamStats& up = store.upstream;
  BuiltInCounters& bi = store.builtin;
  PipelineCounters& pl = store.pipeline;
  PushCounters& push = store.push;
  bi.BuiltInProcessNum = 3;
  bi.BuiltInMaxLatency = 17;
  up.TransferSuccessNum = 10;
  up.ThirdPartGray.InvalidPoints = 4;
  up.HbsCreateGrpcConnections = 2;
  pl.UnmarshalFailedNum = 6;
  pl.LostNum = 11;
  pl.DroppedNum = 12;
  push.ThirdPartFailedNum = 8;
  store.plugins.UpdateFailedNum("a.sh");
  store.plugins.AddProcessed(2);
  StatsSources src;
  src.store = &store;
  // Only the connection counts are given for transfer and only the times for hbs. The transfer
  // times are therefore expected as an empty object, not as a missing key.
  src.transfer_conn_nums = [] { return std::map<std::string, int64_t>{{"10.0.0.1:8433", 2}}; };
  src.hbs_conn_info = [] {
    return std::map<std::string, std::vector<std::string>>{{"h:1", {"2024-01-01 00:00:00"}}};
  };
  // Zero tasks are expected to show as 1 in the figures below, while the other tests see 7 and 9
  // unchanged.
  src.tasks = [] { return size_t{0}; };
  src.loop_lag = [] { return 0.25; };
  StatsDocument doc(src);
  const std::string text = doc.Build();
  Result<json::Value> v = json::Parse(text);
  ASSERT_TRUE(v.ok()) << text;

  // Both the names and the order must match, so a new section has to be added here at its sorted
  // place.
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
  // The key lists are compared whole: a key that is missing, extra or out of order fails the test.
  // loopLag comes first in its section because "l" sorts before "z".
  for (const auto& [section, names] : want) {
    const json::Value* s = v->Find(section);
    ASSERT_NE(s, nullptr) << section;
    EXPECT_EQ(Keys(*s), Suffixed(names)) << section;
  }
  struct Figure {
    std::string section, name, json;
  };
  // The total of 5 is the 3 built-in values plus the 2 from plugins. The success count is 10, more
  // than that total, and the expected failed figure is 5, not -5. A plugin without a recorded run
  // has no latency entry, so the failure of a.sh alone leaves the latency map empty.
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
    // Writing the parsed value out again gives one text form for numbers, maps and lists, so one
    // string column can hold what is expected of each. The loop lag of 0.25 is exact in binary and
    // prints without rounding noise.
    json::Writer w;
    w.WriteValue(Member(*v, f.section, f.name));
    EXPECT_EQ(w.Take(), f.json) << f.name;
  }
  const json::Value& mem = Member(*v, "proc", "zantor3.collect.memUsage(m)");
  EXPECT_EQ(mem.kind, json::Value::Kind::Number);
  EXPECT_GT(mem.number, 0);
  const json::Value& start = Member(*v, "proc", "zantor3.collect.startTime");
  EXPECT_EQ(start.kind, json::Value::Kind::String);
  // The zone depends on the machine, so either Z or a numeric offset passes. A fraction of a
  // second does not.
  EXPECT_TRUE(std::regex_match(start.text,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << start.text;
  EXPECT_GE(Member(*v, "proc", "zantor3.collect.cpuPercent").number, 0);
}

// With no process record to read, the proc section shrinks to the two figures that come from the
// store and the tasks callback. The memory, CPU and start time keys are left out, not reported as
// zero, and the document still parses.
TEST(StatsDocument, UnreadableProcessKeepsUploadTimeAndTasks) {
  StatsStore store;
  store.builtin.LastUploadTime = 1700000000;
  StatsSources src;
  src.store = &store;
  src.proc_root = "/nonexistent-proc";
  src.tasks = [] { return size_t{7}; };
  StatsDocument doc(src);
  Result<json::Value> v = json::Parse(doc.Build());
  ASSERT_TRUE(v.ok());
  const json::Value* proc = v->Find("proc");
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(Keys(*proc), Suffixed({"zantor3.collect.LastUploadTime", "zantor3.collect.tasks"}));
  // Compares the number's text, so a timestamp written with an exponent would fail.
  EXPECT_EQ(Member(*v, "proc", "zantor3.collect.LastUploadTime").text, "1700000000");
  EXPECT_EQ(Member(*v, "proc", "zantor3.collect.tasks").text, "7");
}

TEST(StatsDocument, ResidentSizeComesFromStatmNotTheLaggingStatField) {
  // The stat file's rss (field 24) trails the exact count in statm: here 1 page against 5 MiB.
  testing::TempDir dir;
  const std::string root = dir / "proc";
  ASSERT_TRUE(MkdirAll(root + "/77").ok());
  ASSERT_TRUE(WriteFile(root + "/stat", "cpu  1 2 3 4\nbtime 1700000000\n").ok());
  // After the name in brackets come the state and the numeric fields: 10 and 5 are utime and
  // stime, 250 is the start time in ticks, and the 1 near the end is the resident page count that
  // must be ignored.
  ASSERT_TRUE(WriteFile(root + "/77/stat",
                        "77 (agent) S 1 77 77 0 -1 0 0 0 0 0 10 5 0 0 20 0 3 0 250 "
                        "100000 1 0\n")
                  .ok());
  // statm counts pages, so the fixture divides by this machine's page size: 5 MiB is 1280 pages of
  // 4 KiB. The second field is the resident count.
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_TRUE(
      WriteFile(root + "/77/statm", "900 " + std::to_string((5 << 20) / page) + " 3 1 0 2 0\n")
          .ok());
  // No store is assigned here, so Build must produce a document that parses from the process
  // record alone.
  StatsSources src;
  src.pid = 77;
  src.proc_root = root;
  StatsDocument doc(src);
  Result<json::Value> v = json::Parse(doc.Build());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Member(*v, "proc", "zantor3.collect.memUsage(m)").text, "5");
  Result<collectors::SelfStat> self = collectors::ReadSelfStat(77, root);
  ASSERT_TRUE(self.ok()) << self.error();
  // Checks the reader itself, in bytes: 5242880. The document shows the same amount as 5, in MiB.
  EXPECT_EQ(self->rss_bytes, 5u << 20);
}

// Every figure set to a value of its own, over a fixture process record and a fixed clock: the
// whole document, byte for byte.
TEST(StatsDocument, TextOfAKnownState) {
  // The start time is printed in local time, so the zone is fixed to get a known string ending in
  // Z. tzset makes the C library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  testing::TempDir dir;
  const std::string root = dir / "proc";
  ASSERT_TRUE(MkdirAll(root + "/77").ok());
  ASSERT_TRUE(WriteFile(root + "/stat", "cpu  1 2 3 4\nbtime 1700000000\n").ok());
  // utime 10 + stime 5 ticks, started 250 ticks after boot.
  ASSERT_TRUE(WriteFile(root + "/77/stat",
                        "77 (agent) S 1 77 77 0 -1 0 0 0 0 0 10 5 0 0 20 0 3 0 250 "
                        "100000 1 0\n")
                  .ok());
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_TRUE(
      WriteFile(root + "/77/statm", "900 " + std::to_string((7 << 20) / page) + " 3 1 0 2 0\n")
          .ok());
  // The tick length comes from the system, because the start time and CPU time in the stat file
  // are counted in ticks.
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // At 100 ticks a second the process started at 1700000002.5 and the clock is set to
  // 1700000102.5. CPU time is 15 ticks, or 0.15 s, and 0.15 s over 100 s is 0.15 percent. The
  // start time prints as 22:13:22 with the half second dropped.
  SimEnv env;
  // 100 s after the start: (10 + 5) ticks of CPU over 100 s.
  env.SetNow(WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::duration<double>(1700000000 + 250 * tick + 100))));

  StatsStore store;
  UpstreamStats& up = store.upstream;
  BuiltInCounters& bi = store.builtin;
  PipelineCounters& pl = store.pipeline;
  PushCounters& push = store.push;
  JournalStats& journal = store.journal;
  // The numbers set from here on differ from one another, so two figures swapped in the document
  // show up as a mismatch.
  up.TransferSuccessNum = 101;
  up.TransferCurrentLatency = 102;
  up.TransferMaxLatency = 103;
  up.TransferCreateGrpcConnections = 104;
  up.HbsCreateGrpcConnections = 105;
  up.ThirdPart.SuccessNum = 106;
  up.ThirdPart.CurrentLatency = 107;
  up.ThirdPart.MaxLatency = 108;
  up.ThirdPart.InvalidPoints = 109;
  up.ThirdPartGray.SuccessNum = 110;
  up.ThirdPartGray.CurrentLatency = 111;
  up.ThirdPartGray.MaxLatency = 112;
  up.ThirdPartGray.InvalidPoints = 113;
  bi.BuiltInProcessNum = 120;
  bi.BuiltInCurrentLatency = 121;
  bi.BuiltInMaxLatency = 122;
  bi.LastUploadTime = 1700000050;
  pl.TransferRetryNum = 130;
  pl.TransferGrayRetryNum = 131;
  pl.UnmarshalFailedNum = 132;
  pl.DroppedNum = 133;
  pl.LostNum = 134;
  push.ThirdPartFailedNum = 140;
  push.ThirdPartGrayFailedNum = 141;
  journal.Unsettled = 150;
  journal.Bytes = 151;
  journal.Recovered = 152;
  journal.WriteErrors = 153;
  // Appended and Segments have no key in the document; 154 and 155 must not turn up in the
  // expected text.
  journal.Appended = 154;
  journal.Segments = 155;
  // a.sh ran in 7 ms and then 5 ms, b.sh in 6 ms and failed once; 30 values from plugins.
  const MonoTime t0{};
  store.plugins.UpdateLatency(t0, t0 + std::chrono::milliseconds(7), "a.sh");
  // The shorter second run replaces the current latency but not the maximum, so a.sh ends with 5
  // and 7.
  store.plugins.UpdateLatency(t0, t0 + std::chrono::milliseconds(5), "a.sh");
  store.plugins.UpdateLatency(t0, t0 + std::chrono::milliseconds(6), "b.sh");
  // Only scripts that failed are listed in the failure map, so a.sh is absent there, not shown as
  // 0.
  store.plugins.UpdateFailedNum("b.sh");
  store.plugins.AddProcessed(30);

  StatsSources src;
  src.store = &store;
  src.transfer_conn_nums = [] { return std::map<std::string, int64_t>{{"127.0.0.9:8433", 2}}; };
  src.transfer_conn_info = [] {
    return std::map<std::string, std::vector<std::string>>{{"127.0.0.9:8433", {"t1", "t2"}}};
  };
  src.hbs_conn_nums = [] { return std::map<std::string, int64_t>{{"127.0.0.8:8433", 1}}; };
  src.hbs_conn_info = [] {
    return std::map<std::string, std::vector<std::string>>{{"127.0.0.8:8433", {"h1"}}};
  };
  src.tasks = [] { return size_t{9}; };
  src.loop_lag = [] { return 0.5; };
  src.pid = 77;
  src.proc_root = root;
  // Puts the fixed clock in place of the real one; the CPU percentage depends on the current time.
  src.env = &env;
  StatsDocument doc(src);
  const std::string text = doc.Build();
  // The document is already built, so the zone can be cleared before the comparison, and later
  // tests do not inherit UTC.
  unsetenv("TZ");
  tzset();

  const std::string x = kStatsSuffix;
  // Builds a quoted key with its suffix and colon. The suffix comes from the constant, so the
  // expected text follows it if it changes.
  auto k = [&](const char* name) { return std::string("\"") + name + x + "\":"; };
  // Compact JSON with sections and keys in byte order; a new key goes in at its sorted place. Two
  // figures are derived: the total is 120 built-in plus 30 plugin values, 150, and failed is 150
  // minus the 101 successes, 49. The 150 under journal.unsettled is the separate journal counter.
  const std::string want =
      "{\"buildin\":{" + k("zantor3.collect.build.current.latency") + "121," +
      k("zantor3.collect.build.in.data") + "120," + k("zantor3.collect.build.max.latency") +
      "122},\"data\":{" + k("zantor3.collect.dropped.data") + "133," +
      k("zantor3.collect.failed.data") + "49," + k("zantor3.collect.lost.data") + "134," +
      k("zantor3.collect.plugin.data") + "30," + k("zantor3.collect.success.data") + "101," +
      k("zantor3.collect.total.data") + "150," + k("zantor3.fill.point.unmarshall.failed.nums") +
      "132," + k("zantor3.gray.retry.request") + "131," + k("zantor3.journal.bytes") + "151," +
      k("zantor3.journal.recovered.data") + "152," + k("zantor3.journal.unsettled.data") + "150," +
      k("zantor3.journal.write.errors") + "153," + k("zantor3.retry.request") +
      "130},\"hbsconninfo\":{" + k("zantor3.create.grpc.hbs.connections") + "105," +
      k("zantor3.current.grpc.hbs.connections.num") + "{\"127.0.0.8:8433\":1}," +
      k("zantor3.current.grpc.hbs.connections.time") +
      "{\"127.0.0.8:8433\":[\"h1\"]}},\"plugin\":{" + k("zantor3.collect.plugin.current.latency") +
      "{\"a.sh\":5,\"b.sh\":6}," + k("zantor3.collect.plugin.failed.num") + "{\"b.sh\":1}," +
      k("zantor3.collect.plugin.max.latency") + "{\"a.sh\":7,\"b.sh\":6}},\"proc\":{" +
      k("loopLag") + "0.5," + k("zantor3.collect.LastUploadTime") + "1700000050," +
      k("zantor3.collect.cpuPercent") + "0.15," + k("zantor3.collect.memUsage(m)") + "7," +
      k("zantor3.collect.startTime") + "\"2023-11-14T22:13:22Z\"," + k("zantor3.collect.tasks") +
      "9},\"thirdpart\":{" + k("zantor3.thirdpart.failed.req") + "140," +
      k("zantor3.thirdpart.gray.failed.req") + "141," + k("zantor3.thirdpart.gray.invalid.points") +
      "113," + k("zantor3.thirdpart.gray.success.data") + "110," +
      k("zantor3.thirdpart.gray.transfer.current.latency") + "111," +
      k("zantor3.thirdpart.gray.transfer.max.latency") + "112," +
      k("zantor3.thirdpart.invalid.points") + "109," + k("zantor3.thirdpart.success.data") +
      "106," + k("zantor3.thirdpart.transfer.current.latency") + "107," +
      k("zantor3.thirdpart.transfer.max.latency") + "108},\"transfer\":{" +
      k("zantor3.collect.transfer.current.latency") + "102," +
      k("zantor3.collect.transfer.max.latency") + "103},\"transferconninfo\":{" +
      k("zantor3.create.grpc.transfer.connections") + "104," +
      k("zantor3.current.grpc.transfer.connections.num") + "{\"127.0.0.9:8433\":2}," +
      k("zantor3.current.grpc.transfer.connections.time") +
      "{\"127.0.0.9:8433\":[\"t1\",\"t2\"]}}}";
  EXPECT_EQ(text, want);
}

// The families the exposition takes from the store, byte for byte; the connection families only
// once a connection was created.
TEST(StoreMetrics, ExpositionOfAKnownState) {
  StatsStore store;
  store.pipeline.LostNum = 3;
  store.pipeline.DroppedNum = 4;
  store.pipeline.TransferRetryNum = 99;  // not exposed
  store.journal.Bytes = 2048;
  store.journal.Unsettled = 5;
  store.journal.Recovered = 6;
  store.journal.WriteErrors = 7;
  store.journal.Appended = 8;  // not exposed
  // Declared after the store, so it is destroyed first. The registered metrics read the store
  // whenever the text is gathered, so the store has to outlive them.
  metrics::Registry registry;
  RegisterStoreMetrics(registry, store);
  const std::string delivery =
      "# HELP agent_values_lost_total Values neither delivered nor stored (spool not "
      "writable, resend switched off).\n"
      "# TYPE agent_values_lost_total counter\n"
      "agent_values_lost_total 3\n"
      "# HELP agent_values_dropped_total Values the receive queue dropped while it stayed "
      "full.\n"
      "# TYPE agent_values_dropped_total counter\n"
      "agent_values_dropped_total 4\n"
      "# HELP agent_journal_bytes Bytes of the journal's segments on disk.\n"
      "# TYPE agent_journal_bytes gauge\n"
      "agent_journal_bytes 2048\n"
      "# HELP agent_journal_unsettled_values Values accepted by the queue and not yet "
      "delivered or stored.\n"
      "# TYPE agent_journal_unsettled_values gauge\n"
      "agent_journal_unsettled_values 5\n"
      "# HELP agent_journal_recovered_values_total Values an earlier run left unsettled, "
      "written to the spool at start.\n"
      "# TYPE agent_journal_recovered_values_total counter\n"
      "agent_journal_recovered_values_total 6\n"
      "# HELP agent_journal_write_errors_total Failed writes of the journal.\n"
      "# TYPE agent_journal_write_errors_total counter\n"
      "agent_journal_write_errors_total 7\n";
  // Comparing the whole text also proves what is absent: the retry and appended counters, and both
  // connection families while their counts are zero.
  EXPECT_EQ(registry.Exposition(), delivery);

  // Read at gathering time: later changes show in the next exposition.
  store.pipeline.LostNum = 30;
  // A count above zero is what brings each connection family into the text.
  store.upstream.TransferCreateGrpcConnections = 2;
  store.upstream.HbsCreateGrpcConnections = 1;
  const std::string text = registry.Exposition();
  EXPECT_NE(text.find("agent_values_lost_total 30\n"), std::string::npos);
  // One search string covers both families, so they must follow each other directly in this order.
  // Their place among the other metrics is left open.
  EXPECT_NE(text.find("# HELP transfer_connections_create connections create nums\n"
                      "# TYPE transfer_connections_create gauge\n"
                      "transfer_connections_create{connections=\"TransferCreate\"} 2\n"
                      "# HELP heartbeat_connections_create connections create nums\n"
                      "# TYPE heartbeat_connections_create gauge\n"
                      "heartbeat_connections_create{connections=\"HbsCreate\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(Rfc3339, FractionTrimmedAndZone) {
  // A zone with an offset shows that local time is used. The name is looked up in the system's
  // zone database, so that must be installed.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // This is 2024-05-01 02:00:00.12 UTC. The nanosecond part, 120000000, must lose its trailing
  // zeros and print as .12.
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1714528800120000000));
  // With false the fraction is dropped altogether. Shanghai is eight hours ahead, so 02:00 UTC
  // becomes 10:00+08:00.
  EXPECT_EQ(Rfc3339(t, false), "2024-05-01T10:00:00+08:00");
  EXPECT_EQ(Rfc3339(t, true), "2024-05-01T10:00:00.12+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  // The same instant after the zone change: the hour follows the new zone, and a zero offset is
  // written as Z, not +00:00.
  EXPECT_EQ(Rfc3339(t, true), "2024-05-01T02:00:00.12Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace agent::http
