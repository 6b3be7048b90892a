// The kernel-file readers on text samples and fixture trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "collectors/host_testing.h"
#include "sys/loadavg.h"
#include "sys/meminfo.h"
#include "sys/netdev.h"
#include "support/temp_dir.h"
#include "sys/kept_file.h"
#include "sys/proc_stat.h"

namespace agent::sys {
namespace {

// Runs the readers of stat, meminfo, loadavg and net/dev on a fixture tree, on literal text and on
// the live machine, then checks whole-file reading and a reader that keeps its file between reads.
// The path-taking functions fail when the file cannot be read, while the Parse functions work on
// text alone. Bad content is treated differently by reader: stat, meminfo and net/dev leave a
// value at 0 or drop the line, but the load average fails as a whole.
const std::string kHost4 = std::string(FIXTURE_DIR) + "/host4";

TEST(ProcStat, ParsesTheFixtureSample) {
  auto ps = CurrentProcStat(kHost4 + "/t0/proc");
  ASSERT_TRUE(ps.ok()) << ps.error();
  ASSERT_EQ(ps->Cpus.size(), 5u);
  const CpuUsage& c0 = ps->Cpus.at("cpu0");
  // The last number is the computed Total: 2500 + 0 + 1200 + 12000 + 300 + 20 + 40 + 10 + 0 =
  // 16070.
  EXPECT_EQ(c0, (CpuUsage{2500, 0, 1200, 12000, 300, 20, 40, 10, 0, 16070}));
  EXPECT_EQ(ps->Ctxt, 987654u);
  EXPECT_EQ(ps->Processes, 4321u);
  EXPECT_EQ(ps->ProcsRunning, 3u);
  EXPECT_EQ(ps->ProcsBlocked, 1u);
}

TEST(ProcStat, TotalCountsEveryColumnThatParses) {
  testing::LogCapture log;
  ProcStat ps = ParseProcStat(
      "cpu0 1 2 3 4 5 6 7 8 9 100 1000\n"  // guest_nice and a further column raise Total
      "cpu1 10 x 30 -4 50\n"               // two bad columns: skipped, not added
      "cpu\n"                              // fewer than two fields: ignored
      "cp 1 2 3\n"                         // not a cpu line
      "ctxt abc\n"                         // bad value leaves 0
      "processes 77 extra\n"
      "\n   \n");
  ASSERT_EQ(ps.Cpus.size(), 2u);
  EXPECT_EQ(ps.Cpus.at("cpu0").Guest, 9u);
  // Columns 1 to 9 add up to 45, and the two further ones bring 100 and 1000. Guest is part of the
  // sum too.
  EXPECT_EQ(ps.Cpus.at("cpu0").Total, 1145u);
  // A bad column keeps its position: "x" leaves Nice at 0 and 30 still lands in System. Total is
  // 10 + 30 + 50 = 90.
  const CpuUsage& c1 = ps.Cpus.at("cpu1");
  EXPECT_EQ(c1.User, 10u);
  EXPECT_EQ(c1.Nice, 0u);
  EXPECT_EQ(c1.System, 30u);
  EXPECT_EQ(c1.Idle, 0u);
  EXPECT_EQ(c1.Iowait, 50u);
  EXPECT_EQ(c1.Total, 90u);
  EXPECT_EQ(ps.Ctxt, 0u);
  EXPECT_EQ(ps.Processes, 77u);
  EXPECT_EQ(log.CountAt("WARN", "[funcs][parseCpuFields] strconv.ParseUint failed: parsing \"x\""),
            1);
  // The second warning comes from -4, because the counters are parsed as unsigned numbers.
  EXPECT_EQ(log.Count("[funcs][parseCpuFields] strconv.ParseUint failed:"), 2);
}

TEST(ProcStat, UnreadableFileIsAnErrorAndLogged) {
  testing::LogCapture log;
  auto ps = CurrentProcStat("/nonexistent-proc");
  ASSERT_FALSE(ps.ok());
  EXPECT_NE(ps.error().find("/nonexistent-proc/stat"), std::string::npos);
  // The log text says /proc/stat whatever root was passed; the returned error carries the path
  // that was really opened.
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][CurrentProcStat] read /proc/stat failed: open "), 1);
}

TEST(MemInfo, UsesWantedKeysOnThreeFieldLinesOnly) {
  auto m = MemInfo(kHost4 + "/t0/proc");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->MemTotal, 3000000u);
  EXPECT_EQ(m->MemFree, 500000u);
  EXPECT_EQ(m->MemAvailable, 1000000u);
  EXPECT_EQ(m->Buffers, 0u);  // "Buffers: 123456" has no unit: ignored
  EXPECT_EQ(m->Cached, 200000u);
  EXPECT_EQ(m->SwapTotal, 0u);
  EXPECT_EQ(m->SwapUsed, 0u);

  // Values stay in the file's kB, so SwapUsed is 1000 - 250 = 750. "Cached: 1 2 3" has four fields
  // and is ignored, and a value that is not a number leaves 0.
  Mem s = ParseMemInfo("SwapTotal: 1000 kB\nSwapFree: 250 kB\nMemTotal: abc kB\nCached: 1 2 3\n");
  EXPECT_EQ(s.SwapUsed, 750u);
  EXPECT_EQ(s.MemTotal, 0u);
  EXPECT_EQ(s.Cached, 0u);
  EXPECT_EQ(s.MemAvailable, 0u);  // missing key
  EXPECT_FALSE(MemInfo("/nonexistent-proc").ok());
}

TEST(LoadAvg, ParsesThreeNumbersOrFails) {
  auto l = LoadAvg(kHost4 + "/t0/proc");
  ASSERT_TRUE(l.ok()) << l.error();
  // Exact comparison of doubles works here because the parsed text and the literal round to the
  // same nearest value.
  EXPECT_EQ(l->Avg1min, 0.52);
  EXPECT_EQ(l->Avg5min, 0.58);
  EXPECT_EQ(l->Avg15min, 0.59);

  struct Case {
    const char* text;
    bool ok;
  };
  // Three numbers are enough, without the task counts and last pid that the kernel appends.
  // Surrounding blanks are fine, but trailing characters as in 0.59x make the number invalid.
  const Case cases[] = {
      {"  1.5 2 3.25  \n", true},       {"0.52 abc 0.59 1/467 12345\n", false},
      {"0.52 0.58\n", false},           {"", false},
      {"0.52 0.58 0.59x 1/1 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLoadAvg(c.text).ok(), c.ok) << c.text;
  auto bad = ParseLoadAvg("0.52 abc 0.59");
  EXPECT_NE(bad.error().find("\"abc\""), std::string::npos) << bad.error();
}

TEST(NetDev, ReadsInterfacesWithTrafficAndLinkSpeed) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto ifs = NetIfs({}, kHost4 + "/t0/proc", kHost4 + "/t0/sys", now);
  // An empty prefix list selects all interfaces. The proc and sys roots are separate arguments
  // because counters come from one and link speed from the other.
  ASSERT_TRUE(ifs.ok()) << ifs.error();
  ASSERT_EQ(ifs->size(), 3u);  // idle0 never carried a packet
  EXPECT_EQ((*ifs)[0].Iface, "lo");
  const NetIf& eth = (*ifs)[1];
  EXPECT_EQ(eth.Iface, "eth0");
  EXPECT_EQ(eth.InBytes, 1000000000);
  EXPECT_EQ(eth.InPackages, 10000);
  EXPECT_EQ(eth.InErrors, 2);
  EXPECT_EQ(eth.InDropped, 10);
  EXPECT_EQ(eth.OutBytes, 500000000);
  EXPECT_EQ(eth.OutDropped, 4);
  // The totals add both directions: 1000000000 + 500000000 bytes, and likewise 10 + 4 dropped
  // packets.
  EXPECT_EQ(eth.TotalBytes, 1500000000);
  EXPECT_EQ(eth.TotalPackages, 18000);
  EXPECT_EQ(eth.TotalErrors, 3);
  EXPECT_EQ(eth.TotalDropped, 14);
  // The percentage is not capped at 100: it relates the whole byte counter, not a rate per second,
  // to what the link carries in one second.
  EXPECT_DOUBLE_EQ(eth.InPercent, 800);  // 100 x 8e9 bits / 1e9 bit/s
  EXPECT_DOUBLE_EQ(eth.OutPercent, 400);
  EXPECT_EQ(eth.TS, now);
  EXPECT_EQ((*ifs)[2].Iface, "vent0");
  EXPECT_EQ((*ifs)[2].InPercent, 0);  // speed -1: unknown
  EXPECT_EQ((*ifs)[0].InPercent, 0);  // no speed file
}

TEST(NetDev, PrefixesAndMalformedLines) {
  const std::string text =
      "Inter-|   Receive\n face |bytes\n"
      "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
      "docker0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
      " veth12: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
      "  eth0: 5 2 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n"
      " bond0: 5 0 0 0 0 0 0 0 7 3 0 0 0 0 0 0\n"
      "  eth1: 5 x 0 0 0 0 0 0 7 3 0 0 0 0 0 0\n"   // unparsable counter counts 0
      "  eth2: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0\n"     // 15 counters: not used
      "  eth3: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";  // never carried traffic
  // Prefixes must match at the start of the name, which is why "eth" does not select veth12.
  // Packets in one direction suffice: eth0 only received and bond0 only sent. eth1 stays because
  // its 3 sent packets parse.
  auto ifs = ParseNetDev(text, {"eth", "bond"}, "/nonexistent-sys", {});
  std::vector<std::string> names;
  for (const auto& n : ifs) names.push_back(n.Iface);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "bond0", "eth1"}));
  EXPECT_EQ(ifs[2].InPackages, 0);
  EXPECT_EQ(ifs[2].InBytes, 5);
  // Without prefixes lo, docker0 and veth12 join the three above. The header lines, the line with
  // 15 counters and the idle eth3 are still left out.
  EXPECT_EQ(ParseNetDev(text, {}, "/nonexistent-sys", {}).size(), 6u);
  EXPECT_FALSE(NetIfs({}, "/nonexistent-proc", "/nonexistent-sys", {}).ok());
}

TEST(NetDev, LinkSpeedValues) {
  testing::HostTree t;
  t.Write("sys/class/net/a/speed", "10000\n");
  t.Write("sys/class/net/b/speed", "-1\n");
  t.Write("sys/class/net/c/speed", "fast\n");
  t.Write("sys/class/net/d/speed", "0\n");
  std::string sys = t.Paths().sys_root;
  EXPECT_EQ(LinkSpeed(sys, "a"), 10000);
  // Zero stands for an unknown speed, whether the file holds -1, text or 0, or does not exist.
  // Callers must test for it before dividing.
  EXPECT_EQ(LinkSpeed(sys, "b"), 0);
  EXPECT_EQ(LinkSpeed(sys, "c"), 0);
  EXPECT_EQ(LinkSpeed(sys, "d"), 0);
  EXPECT_EQ(LinkSpeed(sys, "missing"), 0);
  // The path would lead back to the file of "a" and its 10000, so the 0 shows that a name with
  // path parts is refused.
  EXPECT_EQ(LinkSpeed(sys, "../net/a"), 0);
}

TEST(ReadProcFile, ReadsLongFilesWholeAndNamesTheFailure) {
  testing::HostTree t;
  std::string big;
  // The lines add up to 48890 bytes, enough that a reader stopping after one small buffer would
  // return a cut text.
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_GT(big.size(), 40000u);
  t.Write("proc/big", big);
  auto got = ReadFile(t.root() + "/proc/big");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, big);
  auto missing = ReadFile("/nonexistent/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /nonexistent/file: no such file or directory");
  // A directory can be opened for reading but not read, which reaches the second failure; the
  // message then starts with "read" instead of "open".
  auto dir = ReadFile("/");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().rfind("read /: ", 0), 0u) << dir.error();
}

// The real readers on this machine: the shape of what they return, not the values.
TEST(RealHost, ReadersWorkOnThisMachine) {
  auto ps = CurrentProcStat();
  ASSERT_TRUE(ps.ok()) << ps.error();
  ASSERT_TRUE(ps->Cpus.count("cpu"));
  // The summary line "cpu" is an entry of its own, so even a machine with one processor has two.
  EXPECT_GE(ps->Cpus.size(), 2u);
  EXPECT_GT(ps->Cpus.at("cpu").Total, 0u);
  EXPECT_GT(ps->Processes, 0u);

  auto m = MemInfo();
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_GT(m->MemTotal, 0u);
  EXPECT_LE(m->MemFree, m->MemTotal);

  auto l = LoadAvg();
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_GE(l->Avg1min, 0);

  auto n = NetIfs({}, "/proc", "/sys", std::chrono::system_clock::now());
  ASSERT_TRUE(n.ok()) << n.error();
  for (const auto& i : *n) {
    EXPECT_FALSE(i.Iface.empty());
    EXPECT_GE(i.InPercent, 0);
  }
}

}  // namespace
}  // namespace agent::sys

namespace agent::sys {
namespace {

// A kept file reads what the file holds now: rewritten in place, replaced under its name, gone
// (an error) and back.
TEST(KeptFile, ReadsTheCurrentFileEachTime) {
  testing::TempDir dir;
  const std::string path = dir / "stat";
  ASSERT_TRUE(WriteFile(path, "cpu 1 2 3\n").ok());
  KeptFile file(path);
  std::string_view text;
  // Read returns the error text, and an empty string means success.
  EXPECT_EQ(file.Read(&text), "");
  EXPECT_EQ(text, "cpu 1 2 3\n");
  ASSERT_TRUE(WriteFile(path, std::string(20000, 'x')).ok());  // in place, longer than a read
  EXPECT_EQ(file.Read(&text), "");
  EXPECT_EQ(text.size(), 20000u);
  ASSERT_TRUE(WriteFile(dir / "new", "cpu 4 5 6\n").ok());
  // Renaming puts a different file under the name, while a descriptor opened earlier would still
  // refer to the old one. Read has to notice the change or it would return the 20000 x's again.
  ASSERT_EQ(::rename((dir / "new").c_str(), path.c_str()), 0);
  EXPECT_EQ(file.Read(&text), "");
  EXPECT_EQ(text, "cpu 4 5 6\n");
  ASSERT_TRUE(RemoveFile(path).ok());
  int err = 0;
  // A removed file stays readable through an open descriptor, so this also needs a check of the
  // name. On failure the view is emptied, and no earlier content can pass for current.
  EXPECT_NE(file.Read(&text, &err).find("open " + path), std::string::npos);
  EXPECT_EQ(err, ENOENT);
  EXPECT_TRUE(text.empty());
  // The same object recovers once the name exists again; no new KeptFile is needed.
  ASSERT_TRUE(WriteFile(path, "back\n").ok());
  EXPECT_EQ(file.Read(&text), "");
  EXPECT_EQ(text, "back\n");
  // The kernel's own files read fresh through one descriptor.
  KeptFile uptime("/proc/uptime");
  std::string_view view;
  EXPECT_EQ(uptime.Read(&view), "");
  // A string_view does not own its characters, so the first reading is copied before the next Read
  // can overwrite them.
  const std::string a(view);
  ::usleep(20000);
  EXPECT_EQ(uptime.Read(&view), "");
  // Uptime is printed in hundredths of a second, so a pause of 20 ms is enough to change the text.
  EXPECT_NE(a, view);
}

}  // namespace
}  // namespace agent::sys
