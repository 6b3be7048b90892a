/*
 * Feeds scripted command output, captured listings and small fixture files to the collectors of
 * socket counts, port liveness, open file figures and top processes, then checks the metrics, tags
 * and log lines that come out. Most cases set an answer on a FakeRunner under the exact command
 * text, build a collector on it and drive the returned operation to its end with AwaitOn, after
 * which the runner's recorded calls and limits show what was run. The captured log is shared by
 * all cases of one test, so repeated lines are counted against an earlier figure. The last test
 * runs the real commands on the host.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/cmd.h"
#include "base/file.h"
#include "collectors/collectors_testing.h"
#include "collectors/fake_runner.h"
#include "collectors/socket_port_top_openfile.h"
#include "support/net.h"

namespace agent::collectors {
namespace {

using testing::AwaitOn;
using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::HasSubstr;
using testing::ValueOf;

// These texts are the keys the fake answers are set under and also part of the expected log lines,
// so they must match what the collector runs character for character.
const std::string kSummary(kSocketSummaryCmd);
const std::string kPorts = "ss -tlnua";
// The runner records this one with "sh -c " in front, while kPorts is recorded bare.
const std::string kTop(kTopCmd);

std::string Fixture(const std::string& rel) { return std::string(FIXTURE_DIR) + "/" + rel; }

// The reducing half of a listing command run for real over a captured listing.
Result<CmdResult> ReduceCaptured(std::string_view cmd, std::string_view listing,
                                 const std::string& file) {
  std::string text(cmd);
  EXPECT_EQ(text.rfind(listing, 0), 0u);
  text.replace(0, listing.size(), "cat " + file);
  return CmdRunWithTimeout(text, std::chrono::seconds(10));
}

// Members are built in the order they are declared and torn down in reverse, so the collector,
// which is handed the runner and the assignments, has to stay last. Its proc root lies in the
// temporary tree, so process lookups see only what a test plants there.
class SocketPortTop : public testing::CollectorTest {
 protected:
  EventLoop loop;
  FakeRunner runner;
  Assignments assignments;
  SocketPortTopCollector c{runner, assignments, tree.root() + "/proc"};
};

TEST_F(SocketPortTop, ListingsOfRealCaptures) {
  // The summary is reduced by the command's own awk, run here over a captured listing.
  auto sum = ReduceCaptured(kSocketSummaryCmd, "ss -tan", Fixture("sockets/ss_tan.txt"));
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_EQ(ParseSocketSummary(sum->out),
            (SocketSummary{{"ESTAB", 3}, {"TIME-WAIT", 1}, {"CLOSE-WAIT", 2}}));
  // No listing at all (ss missing or failing before its header): an error, never zeros.
  auto none = ReduceCaptured(kSocketSummaryCmd, "ss -tan", Fixture("openfile/empty"));
  // The 3 is the reducer's own status, not one that cat ends with, so this pins how the command
  // tells an absent listing from one without sockets.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "exit status 3");

  auto listing = ReadFile(Fixture("sockets/ss_tlnua.txt"));
  ASSERT_TRUE(listing.ok());
  auto used = ParsePortListing(*listing);
  ASSERT_TRUE(used.ok()) << used.error();
  // The parser answers with a table of flags indexed by port; collecting the set ones in rising
  // order gives a list that reads well when the check fails.
  std::vector<uint32_t> ports;
  for (uint32_t p = 0; p < used->size(); ++p) {
    if ((*used)[p]) ports.push_back(p);
  }
  // Scoped and bracketed addresses count by their port; a peer's port (51234) does not.
  EXPECT_THAT(ports, ElementsAre(22, 53, 68, 122, 2222, 8080, 9100));
  // Text without the header line is refused even if a row looks right, so broken output cannot
  // pass for a host with no open ports.
  EXPECT_FALSE(ParsePortListing("").ok());
  EXPECT_FALSE(ParsePortListing("tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n").ok()) << "no header";
}

TEST_F(SocketPortTop, SocketSummaryOutcomes) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&)> answer;
    // No value means the collector must give no result at all, which differs from a vector of
    // zeros.
    std::optional<std::vector<double>> want;  // establish, timewait, closewait
    std::string logged;
  };
  // In the first case LISTEN 4 is ignored, ESTAB gives 12, the absent TIME-WAIT gives 0 and
  // CLOSE-WAIT gives 2. The time-out case hands over a readable "ESTAB 5" and still wants nothing,
  // because a listing that was cut short is not counted.
  const Case cases[] = {
      {"no time-wait at all still sends 0",
       [](FakeRunner& r) { r.Answer(kSummary, "LISTEN 4\nESTAB 12\nCLOSE-WAIT 2\n"); },
       std::vector<double>{12, 0, 2}, ""},
      {"a count that does not parse is 0",
       [](FakeRunner& r) { r.Answer(kSummary, "ESTAB x\nTIME-WAIT 7\n"); },
       std::vector<double>{0, 7, 0}, ""},
      {"a time-out is no summary, not zeros",
       [](FakeRunner& r) { r.TimeOut(kSummary, "ESTAB 5\n"); }, std::nullopt, "timeout, killed"},
      {"no listing", [](FakeRunner& r) { r.Answer(kSummary, "", 3); }, std::nullopt,
       "failed, error:exit status 3"},
      {"cannot start", [](FakeRunner& r) { r.Fail(kSummary, "fork/exec sh: nope"); }, std::nullopt,
       "failed, error:fork/exec sh: nope"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh runner for each case keeps its recorded limits down to the one run checked below.
    FakeRunner r;
    k.answer(r);
    SocketPortTopCollector sc(r, assignments);
    // This line reads the same for every failing case and the log is kept across cases, so only
    // its growth can be checked. The line with the command carries the case's own reason and can
    // be expected exactly once.
    const int failed_before =
        log.CountAt("ERROR", "[funcs][SocketStatSummaryMetrics] get ss info failed:");
    CollectorResult got = AwaitOn(loop, sc.SocketStatSummaryMetrics());
    // Must stop the test on a mismatch, since the lines below read k.want on the strength of got.
    ASSERT_EQ(got.has_value(), k.want.has_value());
    EXPECT_THAT(r.limits, ElementsAre(std::chrono::milliseconds(3000)));
    if (got) {
      ASSERT_EQ(got->size(), 3u);
      EXPECT_EQ(ValueOf(*got, "sys.host.tcp.establish.count", ""), (*k.want)[0]);
      EXPECT_EQ(ValueOf(*got, "sys.host.tcp.timewait.count", ""), (*k.want)[1]);
      EXPECT_EQ(ValueOf(*got, "sys.host.tcp.closewait.count", ""), (*k.want)[2]);
    } else {
      EXPECT_EQ(
          log.CountAt("ERROR", "[sys][SocketStatSummary] exec cmd:" + kSummary + " " + k.logged),
          1);
      EXPECT_EQ(log.CountAt("ERROR", "[funcs][SocketStatSummaryMetrics] get ss info failed:"),
                failed_before + 1);
    }
  }
}

TEST_F(SocketPortTop, PortsAreCheckedAgainstOneListingPerPass) {
  // Port 2 would be found by a careless text match on 22, and 80 is both the start of 8080 and the
  // peer's port in the ESTAB row. 70000 is above 65535, the highest port there is, and must come
  // out as 0 rather than upset the lookup.
  assignments.SetPorts({22, 80, 8080, 2, 70000});
  runner.Answer(kPorts,
                "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
                "tcp   LISTEN 0      128         [::]:8080          [::]:*\n"
                "tcp   LISTEN 0      128      0.0.0.0:22         0.0.0.0:*\n"
                "udp   UNCONN 0      0      127.0.0.1:53         0.0.0.0:*\n"
                "tcp   ESTAB  0      0       10.0.0.5:40000     10.0.0.9:80\n");
  CollectorResult got = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(got);
  // Every assigned port gets a metric, dead ones too: three of these five carry 0.
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ(ValueOf(*got, "sys.host.port.alive", "port=22"), 1);
  EXPECT_EQ(ValueOf(*got, "sys.host.port.alive", "port=80"), 0);
  EXPECT_EQ(ValueOf(*got, "sys.host.port.alive", "port=8080"), 1);
  EXPECT_EQ(ValueOf(*got, "sys.host.port.alive", "port=2"), 0);
  EXPECT_EQ(ValueOf(*got, "sys.host.port.alive", "port=70000"), 0);
  EXPECT_EQ((*got)[0]->Tags, "port=22") << "in the order of the assignment";
  EXPECT_THAT(runner.calls, ElementsAre(kPorts)) << "run directly, not through a shell";

  // A new assignment shows in the next pass.
  assignments.SetPorts({53});
  got = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(got);
  // Port 53 is found through the UNCONN row, the state in which a bound udp socket waits for data.
  // The second recorded call shows that a listing is not kept from one pass to the next.
  EXPECT_EQ(ValueOf(*got, "sys.host.port.alive", "port=53"), 1);
  EXPECT_EQ(runner.calls.size(), 2u);
}

// A failed listing gives a result that is present but empty, not a 0 for each port, so trouble
// with ss is not reported as ports going down. The summary collector differs here: it gives no
// result.
TEST_F(SocketPortTop, FailedListingSendsNoFalsePortDown) {
  assignments.SetPorts({22, 80});
  struct Case {
    std::function<void(FakeRunner&)> answer;
    std::string logged;
  };
  // The timed-out output shows port 22 listening and is still not used. The third case ends with
  // status 0 but prints nothing, which needs an error of its own.
  const Case cases[] = {
      {[](FakeRunner& r) { r.TimeOut(kPorts, "Netid State\ntcp LISTEN 0 1 0.0.0.0:22 *:*\n"); },
       "timeout, killed"},
      {[](FakeRunner& r) { r.Answer(kPorts, "", 1); }, "failed, error:exit status 1"},
      {[](FakeRunner& r) { r.Answer(kPorts, ""); },
       "failed, error:no socket listing in the output"},
      {[](FakeRunner& r) { r.Fail(kPorts, "output exceeds 16777216 bytes"); },
       "failed, error:output exceeds 16777216 bytes"},
  };
  for (const auto& k : cases) {
    FakeRunner r;
    k.answer(r);
    SocketPortTopCollector pc(r, assignments);
    CollectorResult got = AwaitOn(loop, pc.PortMetrics());
    ASSERT_TRUE(got) << k.logged;
    EXPECT_TRUE(got->empty()) << k.logged;
    EXPECT_EQ(log.CountAt("ERROR", "[sys][PortMetrics] exec cmd:" + kPorts + " " + k.logged), 1)
        << log.Text();
  }
  // Nothing assigned: an empty list and no listing at all.
  assignments.SetPorts({});
  // The cases above used runners of their own, so the fixture's runner is still untouched and its
  // empty call list proves that no command was started.
  CollectorResult none = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(SocketPortTop, OpenFileFigures) {
  struct Case {
    std::string limits;  // fixture name; "missing" for none
    std::string file_nr = "file-nr";
    // The -1 marks a percentage that must be missing from the metrics, not one sent as -1.
    std::optional<std::vector<double>> want;  // used, percent (-1: left out), max
    std::string logged;
  };
  // As a double this literal rounds to 2^63. The exact comparison below works because the parsed
  // figure rounds the same way.
  const double file_max = 9223372036854775807.0;
  // The percentage is a fraction with one decimal: 3264 / 65535 is 0.0498 and shows as 0.0, while
  // 32768 / 65535 is 0.500008 and shows as 0.5. A commented or missing limits file falls back to
  // the system maximum, a limit of 0 drops the percentage since nothing can be divided by it, and
  // "unlimited" is an error that drops all three figures.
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
    SocketPortTopCollector oc(runner, assignments, "/proc", p);
    // Called without AwaitOn: the figures come from files, so the result is there on return.
    CollectorResult got = oc.OpenFileNum();
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (!got) {
      EXPECT_EQ(log.CountAt("ERROR", k.logged), 1) << log.Text();
      continue;
    }
    const auto& w = *k.want;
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
  // Mode 0 splits the line into fields and keeps them as text; the first one, 3264, is the used
  // count that OpenFileNum reports.
  auto first = getSysOpenFileStat(Fixture("openfile/file-nr"), 0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_THAT(*first, ElementsAre("3264", "0", "9223372036854775807"));
  // Mode 1 looks for the nofile limit and returns that line's fields, the fourth being the
  // maximum.
  auto hard = getSysOpenFileStat(Fixture("openfile/limits_active.conf"), 1);
  ASSERT_TRUE(hard.ok()) << hard.error();
  EXPECT_THAT(*hard, ElementsAre("*", "hard", "nofile", "65535"));
  // At this level a commented limit is an error; OpenFileNum is what turns it into the fallback to
  // file-max. The message names the system path although a fixture was read.
  auto commented = getSysOpenFileStat(Fixture("openfile/limits_commented.conf"), 1);
  ASSERT_FALSE(commented.ok());
  EXPECT_EQ(commented.error(), "/etc/security/limits.conf is commented, limit unable");
  auto bad = getSysOpenFileStat(Fixture("openfile/file-nr"), 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad mode");
}

// top's table as it prints it; `rows` follow the header.
std::string TopOutput(const std::string& rows) {
  // The reader has to skip the lines above the column header. Each row passed in must bring its
  // own newline.
  return "top - 10:00:00 up 1 day,  1 user,  load average: 0.00, 0.01, 0.05\n"
         "Tasks: 200 total,   1 running, 199 sleeping,   0 stopped,   0 zombie\n"
         "%Cpu(s):  1.0 us,  0.5 sy,  0.0 ni, 98.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
         "\n"
         "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n" +
         rows;
}

class TopTest : public SocketPortTop {
 protected:
  // The status file supplies the full name for one that top cut, and the entries under fd are what
  // gets counted. With fds at 0 no fd directory is made, so counting fails for such a process.
  void Proc(int pid, const std::string& name, int fds) {
    const std::string base = "proc/" + std::to_string(pid);
    tree.Write(base + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\n");
    for (int i = 0; i < fds; ++i) tree.Write(base + "/fd/" + std::to_string(i), "");
  }
};

TEST_F(TopTest, FiveAttemptsWithHostileFieldsLeftOutOrNeutralised) {
  Proc(123456, "java server", 3);
  Proc(7, "my proc", 1);
  Proc(8, "bad", 1);
  // The top row and the short line are passed over without using up an attempt. The five attempts
  // are 123456, 7, "$(id)", 8 and 99: the third and fourth fail to parse, 99 has no files in the
  // tree, and the first two give three metrics each, six in all.
  runner.Answer(
      kTop,
      TopOutput(" 123456 root      20   0  100000  10000   1000 S  50.0   1.5   0:01.00 java+\n"
                "   4242 root      20   0   10000   1000   1000 R   5.0   0.1   0:00.01 top\n"
                "      7 www,x=y   20   0  100000  10000   1000 S  10.0   0.5   0:01.00 my proc\n"
                "  short line\n"
                " $(id)  root      20   0  100000  10000   1000 S   9.0   0.5   0:01.00 evil\n"
                "      8 root      20   0  100000  10000   1000 S   abc   0.5   0:01.00 bad\n"
                "     99 root      20   0  100000  10000   1000 S   7.0   0.5   0:01.00 gone\n"
                "     10 root      20   0  100000  10000   1000 S   6.0   0.5   0:01.00 late\n"));
  CollectorResult got = AwaitOn(loop, c.Top());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 6u);
  // The cut "java+" is replaced by the name in the status file. Commas and equals signs separate
  // tags, so those in the user name below turn into underscores.
  const std::string java = "pid=123456,process=java server,user=root";
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.cpu.usage", java), 50.0);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.memory.usage", java), 1.5);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.open.file", java), 3);
  const std::string mine = "pid=7,process=my proc,user=www_x_y";
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.cpu.usage", mine), 10.0);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.open.file", mine), 1);
  EXPECT_EQ((*got)[0]->Tags, java) << "in top's order";
  // Only top itself was run: no text of the table reached a command.
  EXPECT_THAT(runner.calls, ElementsAre("sh -c " + kTop));
  EXPECT_THAT(runner.limits, ElementsAre(std::chrono::milliseconds(5000)));
  EXPECT_EQ(log.CountAt("ERROR", "[sys][top] strconv.ParseFloat failed:"), 2) << log.Text();
  EXPECT_EQ(log.CountAt("ERROR", "[sys][Top] count open files of pid 99 failed"), 1);
  // Pid 10 has no descriptors to count: had it been attempted, that would show.
  EXPECT_EQ(log.Count("pid 10 "), 0) << "the sixth candidate is not attempted";
}

// Unlike a cut socket listing, a timed-out top is still used for the rows it printed, and the
// time-out is logged all the same.
TEST_F(TopTest, TimeOutUsesWhatTopPrintedAndFailuresAreNoList) {
  Proc(42, "db", 2);
  runner.TimeOut(kTop, TopOutput("     42 postgres  20   0  100000  10000   1000 S  "
                                 "70.0   3.0   0:01.00 db\n"));
  CollectorResult got = AwaitOn(loop, c.Top());
  ASSERT_TRUE(got);
  EXPECT_EQ(ValueOf(*got, "sys.host.topprocess.cpu.usage", "pid=42,process=db,user=postgres"),
            70.0);
  EXPECT_EQ(log.CountAt("ERROR", "[sys][Top] exec cmd:" + kTop + " timeout, killed"), 1);

  struct Case {
    std::function<void(FakeRunner&)> answer;
    std::string logged;
  };
  // The last case has a header but no rows: no list is given, and no command failure is expected
  // in the log.
  const Case cases[] = {
      {[](FakeRunner& r) { r.Fail(kTop, "signal: killed"); }, "failed, error:signal: killed"},
      {[](FakeRunner& r) { r.Answer(kTop, ""); }, "failed, error:no process table"},
      {[](FakeRunner& r) { r.Answer(kTop, TopOutput("")); }, ""},
  };
  for (const auto& k : cases) {
    FakeRunner r;
    k.answer(r);
    SocketPortTopCollector tc(r, assignments, tree.root() + "/proc");
    const int before = log.CountAt("ERROR", "[sys][Top] exec cmd:" + kTop + " " + k.logged);
    EXPECT_FALSE(AwaitOn(loop, tc.Top()).has_value()) << k.logged;
    // With an empty reason the text would be just the command prefix, which the time-out line
    // logged above also carries.
    if (!k.logged.empty()) {
      EXPECT_EQ(log.CountAt("ERROR", "[sys][Top] exec cmd:" + kTop + " " + k.logged), before + 1);
    }
  }
}

// A trailing plus sign marks a name that top cut. Pid 12345 is a prefix of the planted 123456, so
// finding a name for it would mean the lookup matched only part of the pid.
TEST(PostProcessName, OnlyCutNamesAreLookedUpByTheWholePid) {
  testing::HostTree tree;
  tree.Write("proc/123456/status", "Name:\tjava  long name\nState:\tS (sleeping)\n");
  const std::string proc = tree.root() + "/proc";
  EXPECT_EQ(postProcessName(123456, "java+", proc), "java  long name");
  EXPECT_EQ(postProcessName(123456, "java", proc), "java");
  EXPECT_EQ(postProcessName(12345, "java+", proc), "java+") << "no status: unchanged";
  // Only the tag separators are replaced; blanks stay.
  EXPECT_EQ(TagSafe("a,b=c d"), "a_b_c d");
}

// A TCP socket listening on 127.0.0.1 at a port of its own choosing.
class Listener {
 public:
  // The port is left at 0 in the address, so the kernel picks a free one at bind, and getsockname
  // then writes the choice back into the same struct. If any step fails port_ stays 0, which the
  // test checks for.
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

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Needs ss, without which the whole test is skipped; top is optional and guards only the last
// part.
TEST(RealCommands, ListingsAndTopOnThisHost) {
  if (::access("/usr/bin/ss", X_OK) != 0 && ::access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "no ss";
  testing::LogCapture log;
  EventLoop loop;
  LoopCommandRunner runner(loop);
  Assignments assignments;
  Listener listening;
  ASSERT_GT(listening.port(), 0);
  const int closed = testing::FreePort();
  assignments.SetPorts({static_cast<uint32_t>(listening.port()), static_cast<uint32_t>(closed)});
  SocketPortTopCollector c(runner, assignments);

  CollectorResult ports = AwaitOn(loop, c.PortMetrics());
  ASSERT_TRUE(ports);
  EXPECT_EQ(ValueOf(*ports, "sys.host.port.alive", "port=" + std::to_string(listening.port())), 1);
  EXPECT_EQ(ValueOf(*ports, "sys.host.port.alive", "port=" + std::to_string(closed)), 0);

  CollectorResult sockets = AwaitOn(loop, c.SocketStatSummaryMetrics());
  ASSERT_TRUE(sockets) << log.Text();
  // A state with no sockets is still sent as 0, so the size does not depend on the host.
  EXPECT_EQ(sockets->size(), 3u);

  if (::access("/usr/bin/top", X_OK) == 0) {
    // Calls the function beneath the collector to see the rows themselves instead of metrics.
    // There may be fewer than five, since a process can end before its descriptors are counted.
    Result<std::vector<TopUsage>> top = AwaitOn(loop, Top(runner));
    ASSERT_TRUE(top.ok()) << top.error();
    EXPECT_LE(top->size(), 5u);
    for (const TopUsage& u : *top) {
      EXPECT_GT(u.Pid, 0u);
      EXPECT_FALSE(u.Process.empty());
      EXPECT_NE(u.Process, "top");
    }
  }
}

}  // namespace
}  // namespace agent::collectors
