/*
 * Checks the socket collectors against a socket dump supplied by the test, and the process table
 * against a planted proc tree, with commands left as the fallback. The fixture's options install a
 * dump function that returns the current dump_answer and counts its calls; the state summary and
 * the port check share one dump until the simulated clock has moved on by the share window. Only a
 * dump error flagged as a missing interface sends the collectors to ss through the FakeRunner. The
 * last two tests make real sockets and a busy process and compare the results with what ss and top
 * print on the host.
 */
#include "collectors/sockets.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/file.h"
#include "collectors/collectors_testing.h"
#include "collectors/fake_runner.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "sys/text.h"

namespace agent::collectors {
namespace {

using testing::AwaitOn;
using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::HasSubstr;
using testing::ValueOf;

// Both are run without a shell, so the runner records exactly these texts. They are also the keys
// for its answers and part of the expected log lines.
const std::string kSummary = "ss -tan";
const std::string kPorts = "ss -tlnua";

std::string Fixture(const std::string& rel) { return std::string(FIXTURE_DIR) + "/" + rel; }

// IPv4 is the default family; passing AF_INET6 makes the same socket in the other family, which
// must count alike.
sys::InetSocket Tcp(uint8_t state, uint16_t port, uint8_t family = AF_INET) {
  return sys::InetSocket{family, IPPROTO_TCP, state, port};
}
// UDP sockets use the same state numbers as TCP: a bound one that has no peer is in kUnconn, a
// connected one in kEstab.
sys::InetSocket Udp(uint8_t state, uint16_t port, uint8_t family = AF_INET) {
  return sys::InetSocket{family, IPPROTO_UDP, state, port};
}

// TCP state numbers of the kernel.
constexpr uint8_t kEstab = 1, kTimeWait = 6, kUnconn = 7, kCloseWait = 8, kListen = 10;

// The order of the members matters: the loop runs on env, and the collector is handed the loop,
// the runner and the assignments, so it is declared last and destroyed first. Time moves when a
// test advances env, which makes the end of a share window exact.
class SocketPortTop : public testing::CollectorTest {
 protected:
  SocketPortTop() { Dump(sys::InetSockets{}); }
  // The socket dump answers `r` (counted in `dumps`).
  void Dump(sys::DumpResult r) { dump_answer = std::move(r); }
  SocketPortTopOptions Options() {
    SocketPortTopOptions o;
    o.proc_root = tree.root() + "/proc";
    // The answer is read when the dump runs, not when the options are made, so a test can change
    // it with Dump after the collector exists. The function holds a pointer to the fixture, which
    // therefore has to outlive every collector built from these options.
    o.dump = [this] {
      ++dumps;
      return dump_answer;
    };
    return o;
  }
  SimEnv env;
  EventLoop loop{env};
  FakeRunner runner;
  Assignments assignments;
  sys::DumpResult dump_answer = sys::InetSockets{};
  int dumps = 0;
  SocketPortTopCollector c{loop, runner, assignments, Options()};
};

TEST_F(SocketPortTop, SsListingsOfRealCaptures) {
  auto tan = ReadFile(Fixture("sockets/ss_tan.txt"));
  ASSERT_TRUE(tan.ok());
  // Takes the raw rows of ss and counts them by state itself.
  auto sum = ParseSocketListing(*tan);
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_EQ((*sum)["ESTAB"], 3);
  EXPECT_EQ((*sum)["TIME-WAIT"], 1);
  EXPECT_EQ((*sum)["CLOSE-WAIT"], 2);
  // No listing at all (ss failing before its header): an error, never zeros.
  EXPECT_FALSE(ParseSocketListing("").ok());
  // A row without the header line above it is refused, so partial text cannot turn into a count.
  EXPECT_FALSE(ParseSocketListing("ESTAB 0 0 1.2.3.4:5 6.7.8.9:10\n").ok());

  auto listing = ReadFile(Fixture("sockets/ss_tlnua.txt"));
  ASSERT_TRUE(listing.ok());
  auto used = ParsePortListing(*listing);
  ASSERT_TRUE(used.ok()) << used.error();
  // The flags are indexed by port, so walking them upwards gives the open ports in sorted order.
  std::vector<uint32_t> ports;
  for (uint32_t p = 0; p < used->size(); ++p) {
    if ((*used)[p]) ports.push_back(p);
  }
  // Scoped and bracketed addresses count by their port; a peer's port (51234) does not.
  EXPECT_THAT(ports, ElementsAre(22, 53, 68, 122, 2222, 8080, 9100));
  EXPECT_FALSE(ParsePortListing("").ok());
  EXPECT_FALSE(ParsePortListing("tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n").ok()) << "no header";
}

TEST_F(SocketPortTop, SummaryAndPortsShareOneDumpPerPass) {
  // ESTAB must come to 3: port 40000, port 22 over IPv6 and port 22 over IPv4. The connected UDP
  // socket on 53 stays out of that count but makes its port alive, and the last socket has port 0,
  // meaning it is not bound to any.
  Dump(sys::InetSockets{{Tcp(kEstab, 40000), Tcp(kEstab, 22, AF_INET6), Tcp(kEstab, 22),
                         Tcp(kTimeWait, 41000), Tcp(kListen, 22), Tcp(kListen, 8080, AF_INET6),
                         Tcp(kCloseWait, 5432), Udp(kEstab, 53), Udp(kUnconn, 68, AF_INET6),
                         Udp(kUnconn, 0)}});
  // Port 0 must come out dead although the dump holds a socket with that number, and 70000 lies
  // beyond the last possible port. Both still get a metric, which makes seven.
  assignments.SetPorts({22, 80, 8080, 53, 68, 0, 70000});
  CollectorResult sum = AwaitOn(loop, c.SocketStatSummaryMetrics());
  // The clock has not moved since the summary was taken, so this falls within the same share
  // window and reuses its dump.
  CollectorResult ports = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(sum && ports);
  ASSERT_EQ(sum->size(), 3u);
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.establish.count", ""), 3) << "TCP only, both families";
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.timewait.count", ""), 1);
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.closewait.count", ""), 1);
  ASSERT_EQ(ports->size(), 7u);
  EXPECT_EQ((*ports)[0]->Tags, "port=22") << "in the order of the assignment";
  for (auto [port, alive] : std::vector<std::pair<int, int>>{
           {22, 1}, {80, 0}, {8080, 1}, {53, 1}, {68, 1}, {0, 0}, {70000, 0}}) {
    EXPECT_EQ(ValueOf(*ports, "sys.host.port.alive", "port=" + std::to_string(port)), alive)
        << port;
  }
  EXPECT_EQ(dumps, 1) << "one dump serves both collectors of a pass";
  EXPECT_TRUE(runner.calls.empty()) << "no command at all";

  // The next pass dumps again and sees what changed.
  env.Advance(kSocketShareWindow);
  Dump(sys::InetSockets{{Tcp(kTimeWait, 41000)}});
  sum = AwaitOn(loop, c.SocketStatSummaryMetrics());
  ASSERT_TRUE(sum);
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.establish.count", ""), 0) << "no such state: still sent";
  EXPECT_EQ(dumps, 2);
  // Nothing assigned: an empty list and no dump for it.
  assignments.SetPorts({});
  env.Advance(kSocketShareWindow);
  // The window has passed again, so a dump would raise the count to 3. It stays at 2 because the
  // empty assignment is noticed first.
  CollectorResult none = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(dumps, 2);
}

TEST_F(SocketPortTop, AFailingDumpIsNamedInTheLogAndSendsNothing) {
  // This error lacks the flag for a missing interface, so it counts as a failed reading and ss is
  // not tried in its place.
  Dump(sys::DumpResult(Error{"sock_diag receive: no buffer space available"}));
  assignments.SetPorts({22});
  // The two collectors report the same failure differently: the summary gives no result, while the
  // port check gives an empty list.
  EXPECT_FALSE(AwaitOn(loop, c.SocketStatSummaryMetrics()).has_value());
  CollectorResult ports = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(ports);
  EXPECT_TRUE(ports->empty()) << "no listing: no false port down";
  // The reader's name stands where a command text would, so log lines have one form whichever
  // source was used.
  const std::string line = "exec cmd:" + std::string(kSockDiagReader) +
                           " failed, error:sock_diag receive: no buffer space available";
  EXPECT_EQ(log.CountAt("ERROR", "[sys][SocketStatSummary] " + line), 1) << log.Text();
  EXPECT_EQ(log.CountAt("ERROR", "[sys][PortMetrics] " + line), 1);
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][SocketStatSummaryMetrics] get ss info failed:"), 1);
  EXPECT_TRUE(runner.calls.empty()) << "ss only where the interface is missing";
}

// Without sock_diag, ss runs directly (no shell) and its listing is counted here.
TEST_F(SocketPortTop, WithoutSockDiagSsIsRunDirectly) {
  // The second argument marks the interface as absent on this host, and it alone opens the way to
  // ss.
  Dump(sys::DumpResult(Error{"sock_diag: no such file or directory"}, true));
  assignments.SetPorts({22, 80});
  // The LISTEN row feeds none of the three metrics, the two ESTAB rows give 2, and TIME-WAIT has
  // no row and is sent as 0.
  runner.Answer(kSummary,
                "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
                "LISTEN 0      128    0.0.0.0:22         0.0.0.0:*\n"
                "ESTAB  0      0      10.0.0.5:22        10.0.0.9:5000\n"
                "ESTAB  0      0      10.0.0.5:22        10.0.0.9:5001\n"
                "CLOSE-WAIT 0  0      10.0.0.5:22        10.0.0.9:5002\n");
  runner.Answer(kPorts,
                "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
                "tcp   LISTEN 0      128      0.0.0.0:22         0.0.0.0:*\n"
                "tcp   ESTAB  0      0       10.0.0.5:40000     10.0.0.9:80\n");
  CollectorResult sum = AwaitOn(loop, c.SocketStatSummaryMetrics());
  ASSERT_TRUE(sum);
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.establish.count", ""), 2);
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.timewait.count", ""), 0);
  EXPECT_EQ(ValueOf(*sum, "sys.host.tcp.closewait.count", ""), 1);
  CollectorResult ports = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(ports);
  EXPECT_EQ(ValueOf(*ports, "sys.host.port.alive", "port=22"), 1);
  EXPECT_EQ(ValueOf(*ports, "sys.host.port.alive", "port=80"), 0) << "a peer's port";
  // On this path nothing is shared: each collector runs its own listing, with 3 seconds allowed
  // for the summary and 5 for the ports.
  EXPECT_THAT(runner.calls, ElementsAre(kSummary, kPorts));
  EXPECT_THAT(runner.limits,
              ElementsAre(std::chrono::milliseconds(3000), std::chrono::milliseconds(5000)));

  struct Case {
    std::function<void(FakeRunner&)> answer;
    std::string logged;
  };
  // Each case scripts the same failure for both commands, since both collectors are run against
  // it.
  const Case cases[] = {
      {[](FakeRunner& r) {
         // Both texts hold rows that could be read, an ESTAB socket and port 22 listening, yet a
         // timed-out listing is thrown away whole.
         r.TimeOut(kSummary, "State\nESTAB 0 0 a:1 b:2\n");
         r.TimeOut(kPorts, "Netid State\ntcp LISTEN 0 1 0.0.0.0:22 *:*\n");
       },
       "timeout, killed"},
      {[](FakeRunner& r) {
         r.Answer(kSummary, "", 1);
         r.Answer(kPorts, "", 1);
       },
       "failed, error:exit status 1"},
      {[](FakeRunner& r) {
         r.Answer(kSummary, "");
         r.Answer(kPorts, "");
       },
       "failed, error:no socket listing in the output"},
      {[](FakeRunner& r) {
         r.Fail(kSummary, "fork/exec ss: nope");
         r.Fail(kPorts, "fork/exec ss: nope");
       },
       "failed, error:fork/exec ss: nope"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.logged);
    FakeRunner r;
    k.answer(r);
    // The options still give the missing-interface answer set at the top of the test, so this
    // collector also turns to its runner.
    SocketPortTopCollector sc(loop, r, assignments, Options());
    EXPECT_FALSE(AwaitOn(loop, sc.SocketStatSummaryMetrics()).has_value());
    CollectorResult got = AwaitOn(loop, sc.PortMetrics());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    // Every case has its own reason text, so a count of exactly 1 holds even though the log is
    // kept across the cases.
    EXPECT_EQ(
        log.CountAt("ERROR", "[sys][SocketStatSummary] exec cmd:" + kSummary + " " + k.logged), 1)
        << log.Text();
    EXPECT_EQ(log.CountAt("ERROR", "[sys][PortMetrics] exec cmd:" + kPorts + " " + k.logged), 1);
  }
}

TEST_F(SocketPortTop, OpenFileFigures) {
  struct Case {
    std::string limits;  // fixture name; "missing" for none
    std::string file_nr = "file-nr";
    // Without a value the collector must return nothing, and the logged text says why.
    std::optional<std::vector<double>> want;  // used, percent (-1: left out), max
    std::string logged;
  };
  // A double cannot hold this number exactly and stores 2^63 instead; the figure read from the
  // file is rounded alike, so the two compare equal.
  const double file_max = 9223372036854775807.0;
  // The limits file decides the maximum: an active line gives 65535, while a commented or missing
  // one leaves the system figure. With 65535 the used share is 3264 / 65535 = 0.0498, shown as
  // 0.0, and the half fixture's 32768 / 65535 = 0.500008, shown as 0.5. A maximum of 0 is sent as
  // it is, without a percentage.
  const Case cases[] = {
      {"limits_active.conf", "file-nr", std::vector<double>{3264, 0.0, 65535}, ""},
      {"limits_commented.conf", "file-nr", std::vector<double>{3264, 0.0, file_max}, ""},
      {"missing", "file-nr", std::vector<double>{3264, 0.0, file_max}, ""},
      {"limits_zero.conf", "file-nr", std::vector<double>{3264, -1, 0}, ""},
      {"limits_unlimited.conf", "file-nr", std::nullopt,
       "[funcs][OpenFileNum] open file max local ParseFloat error: parsing \"unlimited\""},
      {"limits_active.conf", "missing", std::nullopt, "[funcs][OpenFileNum] read "},
      {"limits_active.conf", "empty", std::nullopt, "failed, err: bad mode"},
      {"limits_active.conf", "file-nr-half", std::vector<double>{32768, 0.5, 65535}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.limits + " " + k.file_nr);
    OpenFilePaths p{Fixture("openfile/" + k.file_nr), Fixture("openfile/file-max"),
                    Fixture("openfile/" + k.limits)};
    SocketPortTopOptions o = Options();
    o.files = p;
    SocketPortTopCollector oc(loop, runner, assignments, o);
    // Returns its result directly, with no wait on the loop, as only files are read.
    CollectorResult got = oc.OpenFileNum();
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (!got) {
      // The result is empty here, so the case ends with the log check and must not reach the
      // figures below.
      EXPECT_EQ(log.CountAt("ERROR", k.logged), 1) << log.Text();
      continue;
    }
    const auto& w = *k.want;
    // Two metrics when the percentage is left out, three otherwise.
    ASSERT_EQ(got->size(), w[1] < 0 ? 2u : 3u);
    EXPECT_EQ(ValueOf(*got, "sys.host.open.file.used", ""), w[0]);
    EXPECT_EQ(ValueOf(*got, "sys.host.open.file.max", ""), w[2]);
    if (w[1] >= 0) {
      EXPECT_EQ(ValueOf(*got, "sys.host.open.file.used.percent", ""), w[1]);
    }
  }
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(SocketPortTop, OpenFileLineModes) {
  // Mode 0 returns the line's fields as text, still unparsed; a number such as 9223372036854775807
  // keeps all its digits here.
  auto first = GetSysOpenFileStat(Fixture("openfile/file-nr"), 0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_THAT(*first, ElementsAre("3264", "0", "9223372036854775807"));
  // Mode 1 picks the line with the nofile limit out of the limits file and splits it the same way.
  auto hard = GetSysOpenFileStat(Fixture("openfile/limits_active.conf"), 1);
  ASSERT_TRUE(hard.ok()) << hard.error();
  EXPECT_THAT(*hard, ElementsAre("*", "hard", "nofile", "65535"));
  // The commented line is reported as an error here, and OpenFileNum answers it by using the
  // system maximum. The path in the message is fixed and does not follow the file that was read.
  auto commented = GetSysOpenFileStat(Fixture("openfile/limits_commented.conf"), 1);
  ASSERT_FALSE(commented.ok());
  EXPECT_EQ(commented.error(), "/etc/security/limits.conf is commented, limit unable");
  auto bad = GetSysOpenFileStat(Fixture("openfile/file-nr"), 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad mode");
}

class TopTest : public SocketPortTop {
 protected:
  // Plants the files that describe the host as a whole. A round total of 1 000 000 kB makes memory
  // shares easy to work out, and the last user name holds a comma and an equals sign to try the
  // tag cleaning; passwd fields end at colons, so it is a single name.
  TopTest() {
    tree.Write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    tree.Write("proc/meminfo", "MemTotal:       1000000 kB\nMemFree:         500000 kB\n");
    tree.Write("etc/passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "systemd-timesync:x:997:997::/:/usr/sbin/nologin\n"
               "www,x=y:x:33:33::/var/www:/usr/sbin/nologin\n");
  }
  // A process with `ticks` of CPU time, `rss_pages` resident (4 KiB pages) and `fds` descriptors.
  void Proc(int pid, const std::string& name, uint32_t uid, uint64_t ticks, uint64_t rss_pages,
            int fds) {
    const std::string base = "proc/" + std::to_string(pid);
    // The ticks go into the user time field, with system time left at 0. The resident size at the
    // end of this line is a fixed 1, so the memory figure expected below can only come from statm.
    tree.Write(base + "/stat", std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                                   std::to_string(ticks) + " 0 0 0 20 0 1 0 100 0 1\n");
    // The four numbers are the real, effective, saved and file system uid. Only the effective one
    // is set to the given uid, so a reader that took another would show root for every process.
    tree.Write(base + "/status", "Name:\t" + name + "\nState:\tS (sleeping)\nUid:\t0\t" +
                                     std::to_string(uid) + "\t0\t0\n");
    // The second number is the resident size in pages.
    tree.Write(base + "/statm", "1000 " + std::to_string(rss_pages) + " 10 1 0 10 0\n");
    // The directory is made even when there are no descriptors, so the count is a true 0 and not a
    // failed reading.
    std::filesystem::create_directories(tree.root() + "/" + base + "/fd");
    for (int i = 0; i < fds; ++i) tree.Write(base + "/fd/" + std::to_string(i), "");
  }
  SocketPortTopOptions TopOptions() {
    SocketPortTopOptions o = Options();
    o.passwd = tree.root() + "/etc/passwd";
    // Tick rate, page size and CPU count are fixed here so that the expected figures do not depend
    // on the machine running the test.
    o.clk_tck = 100;
    o.page_size = 4096;
    o.cpus = 2;
    return o;
  }
};

// On a tree that stands still every process used no CPU between the two readings: the table is
// the first five in pid order, each with its name, user, memory and descriptors.
TEST_F(TopTest, TableOfAStillTreeInPidOrder) {
  Proc(1, "systemd", 0, 500, 2500, 3);  // 10 000 KiB of 1 000 000: 1.0 %
  Proc(7, "my proc", 33, 10, 100, 1);   // a user name with tag separators
  Proc(8, "top", 0, 99, 10, 1);         // top itself is never listed
  Proc(9, "chronyd", 997, 1, 10, 2);    // a long user name is cut as top cuts it
  Proc(10, "ghost", 4242, 1, 10, 0);    // a uid without a name shows as the number
  Proc(11, "worker/0:1", 0, 1, 0, 0);
  Proc(12, "late", 0, 1, 0, 0);  // the sixth: not listed
  SocketPortTopCollector tc(loop, runner, assignments, TopOptions());
  CollectorResult got = AwaitOn(loop, tc.Top());
  ASSERT_TRUE(got) << log.Text();
  // Five processes with three metrics each: CPU, memory and open files.
  ASSERT_EQ(got->size(), 15u);
  // systemd-timesync becomes its first seven letters and a plus sign. Uid 4242 has no line in
  // passwd and stays a number, and www,x=y has its two separators replaced.
  const std::vector<std::string> tags = {
      "pid=1,process=systemd,user=root", "pid=7,process=my proc,user=www_x_y",
      "pid=9,process=chronyd,user=systemd+", "pid=10,process=ghost,user=4242",
      "pid=11,process=worker/0:1,user=root"};
  // The three metrics of a process stand together and carry the same tags, so index 3 * i is the
  // first one of process i.
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ((*got)[3 * i]->Tags, tags[i]);
  // Process 1 has 500 ticks in total, but usage is the difference between the two readings, and
  // nothing changed in between.
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.cpu.usage", tags[0]), 0);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.memory.usage", tags[0]), 1.0);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.open.file", tags[0]), 3);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.open.file", tags[2]), 2);
  EXPECT_TRUE(runner.calls.empty()) << "no command";

  // No process table at all: no list, the reader named in the log.
  SocketPortTopOptions o = TopOptions();
  o.proc_root = tree.root() + "/nothing";
  SocketPortTopCollector none(loop, runner, assignments, o);
  EXPECT_FALSE(AwaitOn(loop, none.Top()).has_value());
  EXPECT_EQ(log.CountAt("ERROR", "[sys][Top] exec cmd:" + std::string(kTopReader) + " failed"), 1);
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][Top] get top5 info failed:"), 1);
}

// A name is looked up only when it ends in a plus sign. Since 12345 is the start of the planted
// 123456, getting a name for it would show that the pid was matched by its prefix.
TEST(PostProcessName, OnlyCutNamesAreLookedUpByTheWholePid) {
  testing::HostTree tree;
  tree.Write("proc/123456/status", "Name:\tjava  long name\nState:\tS (sleeping)\n");
  const std::string proc = tree.root() + "/proc";
  // The name is taken up to the end of its line, with both blanks kept.
  EXPECT_EQ(PostProcessName(123456, "java+", proc), "java  long name");
  EXPECT_EQ(PostProcessName(123456, "java", proc), "java");
  EXPECT_EQ(PostProcessName(12345, "java+", proc), "java+") << "no status: unchanged";
  // Commas and equals signs would break a tag list and are replaced; a blank does no harm and
  // stays.
  EXPECT_EQ(TagSafe("a,b=c d"), "a_b_c d");
}

// A TCP socket listening on 127.0.0.1 at a port of its own choosing.
class Listener {
 public:
  // Binding with port 0 makes the kernel choose a free one, and getsockname fills it into the same
  // struct. A failure at any step leaves port_ at 0, so callers have to check it before use.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Needed by Connect, which accepts the server end from the listening socket; ownership stays
  // here.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connected TCP pair on loopback: `client` and `server` ends.
struct TcpPair {
  // An end stays at -1 if it was never opened, which is how a failed connection is noticed.
  int client = -1, server = -1;
};
// One thread can play both sides, because the kernel completes a loopback connection into the
// listen queue before accept is called. Each connection is accepted before the next is made, so
// the short queue does not fill up. The caller has to close both ends.
TcpPair Connect(const Listener& l, int listen_fd) {
  TcpPair p;
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(l.port()));
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    p.server = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return p;
}

// The state counts of `ss -tan` run now.
SocketSummary SsStates() {
  // Failures are recorded with EXPECT, since gtest's ASSERT cannot leave a function that returns a
  // value. The empty summary returned then lets the caller go on in a test that has already
  // failed.
  Result<CmdResult> r = CmdRunArgsWithTimeout({"ss", "-tan"}, std::chrono::seconds(5));
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return {};
  Result<SocketSummary> s = ParseSocketListing(r->out);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? *s : SocketSummary{};
}

// The dump against ss on this host, with sockets of every counted state made here: the counts
// lie between two ss runs taken around the dump (give or take what churns meanwhile).
TEST(RealSockets, StatesAndPortsAsSsShowsThem) {
  if (::access("/usr/bin/ss", X_OK) != 0 && ::access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "no ss";
  Listener l;
  ASSERT_GT(l.port(), 0);
  std::vector<TcpPair> pairs;
  // The three pairs end up in different states: the first stays open, the second loses its server
  // end, and the third is closed from the client side first.
  for (int i = 0; i < 3; ++i) pairs.push_back(Connect(l, l.fd()));
  for (const TcpPair& p : pairs) ASSERT_GE(p.server, 0);
  ::close(pairs[1].server);  // the client end waits in CLOSE-WAIT
  ::close(pairs[2].client);  // the closing end ...
  ::close(pairs[2].server);  // ... goes to TIME-WAIT
  ::usleep(50000);

  sys::DumpResult dump = sys::DumpInetSockets({IPPROTO_TCP, IPPROTO_UDP});
  ASSERT_TRUE(dump.ok()) << dump.error();
  SocketSummary before = SsStates();
  SocketSummary ours = SummaryOfSockets(dump->sockets);
  SocketSummary after = SsStates();
  for (const char* state : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT", "LISTEN"}) {
    const double lo = std::min(before[state], after[state]);
    const double hi = std::max(before[state], after[state]);
    // The allowance is 2 plus a twentieth of the larger count: with 40 sockets it is 4, so the
    // dump may lie 4 beyond either ss figure.
    const double churn = 2 + hi / 20;
    EXPECT_GE(ours[state], lo - churn) << state;
    EXPECT_LE(ours[state], hi + churn) << state;
  }
  // These are lower bounds, as other programs add sockets of their own. The open pair gives two
  // ESTAB ends, the pair without its server gives one CLOSE-WAIT, and the one closed on both sides
  // leaves one TIME-WAIT.
  EXPECT_GE(ours["ESTAB"], 2);
  EXPECT_GE(ours["CLOSE-WAIT"], 1);
  EXPECT_GE(ours["TIME-WAIT"], 1);

  // Ports: the same set as ss lists, outside the ephemeral range (where connections of other
  // programs come and go between the two readings); our listener's port in both.
  Result<CmdResult> listing = CmdRunArgsWithTimeout({"ss", "-tlnua"}, std::chrono::seconds(5));
  ASSERT_TRUE(listing.ok()) << listing.error();
  Result<std::vector<bool>> theirs = ParsePortListing(listing->out);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  std::vector<bool> mine = PortsOfSockets(dump->sockets);
  // Used when the range cannot be read. Otherwise the first field of the file, the low end of the
  // range, takes its place.
  uint64_t ephemeral = 32768;
  if (auto range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range"); range.ok()) {
    auto f = sys::Fields(*range);
    if (!f.empty()) ephemeral = sys::ParseUint64(f[0]).value_or(ephemeral);
  }
  std::vector<size_t> differ;
  // Port 0 is left out, as it stands for no port at all.
  for (size_t p = 1; p < ephemeral && p < mine.size(); ++p)
    if (mine[p] != (*theirs)[p]) differ.push_back(p);
  // Up to two differences are let through, as some program may open or close a port between the
  // dump and the listing.
  EXPECT_LE(differ.size(), 2u) << ::testing::PrintToString(differ);
  // A port picked by the kernel normally lies in the ephemeral range, which the loop above does
  // not compare, so it is checked on its own.
  EXPECT_TRUE(mine[l.port()]);
  EXPECT_TRUE((*theirs)[l.port()]);
  // The ends closed earlier are skipped. Their numbers may since have been given to other files,
  // and a second close would hit those.
  for (const TcpPair& p : pairs) {
    if (p.client >= 0 && p.client != pairs[2].client) ::close(p.client);
    if (p.server >= 0 && p.server != pairs[1].server && p.server != pairs[2].server)
      ::close(p.server);
  }
}

// One process row of `top -bn1`: pid, user, %CPU, %MEM, command.
struct TopLine {
  int pid;
  std::string user;
  double cpu, mem;
  std::string command;
};
// Returns the process rows in top's own order, or nothing if the command failed, which is also
// recorded as a test failure.
std::vector<TopLine> TopBatch() {
  Result<CmdResult> r =
      CmdRunArgsWithTimeout({"top", "-bn1", "-w", "512"}, std::chrono::seconds(10));
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<TopLine> out;
  if (!r.ok()) return out;
  bool header = false;
  sys::ForEachLine(r->out, [&](std::string_view line) {
    // Everything up to and including the column header is passed over; rows count from the next
    // line on.
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      return;
    }
    auto f = sys::Fields(line);
    // A full row has twelve columns: the user is field 1, %CPU field 8, %MEM field 9, and the
    // command begins at field 11.
    if (f.size() < 12) return;
    auto pid = sys::ParseUint64(f[0]);
    auto cpu = sys::ParseDouble(f[8]);
    auto mem = sys::ParseDouble(f[9]);
    if (!pid || !cpu || !mem) return;
    // A command may contain blanks, so it is taken from where the twelfth field begins to the end
    // of the line. The subtraction is valid because the fields are views into the line itself.
    std::string_view cmd = line.substr(static_cast<size_t>(f[11].data() - line.data()));
    out.push_back(
        {static_cast<int>(*pid), std::string(f[1]), *cpu, *mem, std::string(sys::Trim(cmd))});
  });
  return out;
}

// The table against top's first frame on this host, with a process kept busy here: both list
// it near the top with a like share of a CPU, and agree on user, name and memory of every
// process both list.
TEST(RealTop, TableAsTopShowsIt) {
  if (::access("/usr/bin/top", X_OK) != 0) GTEST_SKIP() << "no top";
  testing::TempDir dir;
  // The endless shell loop gives the test one process that is sure to want a CPU.
  testing::ChildProcess busy({"/bin/sh", "-c", "while :; do :; done"}, dir.path());
  ASSERT_TRUE(busy.started());
  ::usleep(300000);
  testing::LogCapture log;
  EventLoop loop;
  LoopCommandRunner runner(loop);
  Assignments assignments;
  SocketPortTopCollector c(loop, runner, assignments);
  Result<std::vector<TopUsage>> ours = AwaitOn(loop, c.TopList());
  std::vector<TopLine> theirs = TopBatch();
  ASSERT_TRUE(ours.ok()) << ours.error();
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours->size(), 5u) << log.Text();
  // The pointer returned refers into the list held by ours, which must not change while it is in
  // use.
  auto find_ours = [&](int pid) -> const TopUsage* {
    for (const TopUsage& u : *ours)
      if (static_cast<int>(u.Pid) == pid) return &u;
    return nullptr;
  };
  const TopUsage* spin = find_ours(busy.pid());
  ASSERT_NE(spin, nullptr) << "the busy process is among the five";
  // Set low on purpose, as the shell may have to share its CPU with other work on the machine.
  EXPECT_GT(spin->Cpu, 20);
  int shared = 0;
  for (size_t i = 0; i < theirs.size() && i < 5; ++i) {
    const TopLine& t = theirs[i];
    // Our table never lists top, so this row has nothing to be compared with.
    if (t.command == "top") continue;
    const TopUsage* u = find_ours(t.pid);
    if (u == nullptr) continue;  // ranks of the idle and lightly busy jitter between samples
    ++shared;
    EXPECT_EQ(u->User, t.user) << t.pid;
    EXPECT_EQ(u->Process, t.command) << t.pid;
    // The two tables are read at different moments, so memory may drift a little; user and name
    // must match exactly.
    EXPECT_NEAR(u->Mem, t.mem, 0.3) << t.pid;
    if (t.pid == busy.pid()) EXPECT_NEAR(u->Cpu, t.cpu, 60) << "two samples of a spinning shell";
  }
  // The checks in the loop run only for processes found in both tables, so without this the test
  // could pass having compared nothing.
  EXPECT_GE(shared, 1);
}

}  // namespace
}  // namespace agent::collectors
