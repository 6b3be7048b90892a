// The sock_diag reply parser on built netlink messages, and the top figures on two made-up
// readings over a small proc tree.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "support/temp_dir.h"
#include "sys/sock_diag.h"
#include "sys/top.h"

namespace agent::sys {
namespace {

// One netlink message of the given type and sequence number with `body`, padded as the kernel
// pads it.
std::string Message(uint16_t type, uint32_t seq, const void* body, size_t len) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + len);
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(NLMSG_ALIGN(h.nlmsg_len), '\0');
  std::memcpy(out.data(), &h, sizeof h);
  if (len > 0) std::memcpy(out.data() + NLMSG_HDRLEN, body, len);
  return out;
}

std::string Socket(uint32_t seq, uint8_t family, uint8_t state, uint16_t port,
                   uint16_t type = SOCK_DIAG_BY_FAMILY) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(port);
  m.id.idiag_dport = htons(443);
  return Message(type, seq, &m, sizeof m);
}

TEST(SockDiag, RepliesParsedAcrossDatagramsErrorsAndMalformedMessages) {
  std::vector<InetSocket> out;
  int err = -1;
  // A datagram of two sockets and one of another request (sequence 9), then the end.
  std::string first = Socket(3, AF_INET, 1, 22) + Socket(9, AF_INET, 1, 80) +
                      Socket(3, AF_INET, 10, 8080);
  Result<bool> done = ParseInetDiagReply(first, 3, AF_INET, IPPROTO_TCP, out, err);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(*done);
  std::string last = Socket(3, AF_INET, 6, 40000) + Message(NLMSG_DONE, 3, "\0\0\0\0", 4);
  done = ParseInetDiagReply(last, 3, AF_INET, IPPROTO_TCP, out, err);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(out, (std::vector<InetSocket>{{AF_INET, IPPROTO_TCP, 1, 22},
                                          {AF_INET, IPPROTO_TCP, 10, 8080},
                                          {AF_INET, IPPROTO_TCP, 6, 40000}}));
  EXPECT_EQ(err, 0);

  // The TCP request of both families: its replies carry the request's type and either family.
  std::string both = Socket(7, AF_INET6, 10, 443, TCPDIAG_GETSOCK) +
                     Socket(7, AF_INET, 1, 22, TCPDIAG_GETSOCK) +
                     Socket(7, AF_UNIX, 1, 1, TCPDIAG_GETSOCK) +
                     Message(NLMSG_DONE, 7, "\0\0\0\0", 4);
  std::vector<InetSocket> any;
  done = ParseInetDiagReply(both, 7, AF_UNSPEC, IPPROTO_TCP, any, err);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(any, (std::vector<InetSocket>{{AF_INET6, IPPROTO_TCP, 10, 443},
                                          {AF_INET, IPPROTO_TCP, 1, 22}}));

  // The kernel's error reply (no diagnostics module for the protocol).
  nlmsgerr e{};
  e.error = -ENOENT;
  Result<bool> failed = ParseInetDiagReply(Message(NLMSG_ERROR, 4, &e, sizeof e), 4, AF_INET6,
                                           IPPROTO_UDP, out, err);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(err, ENOENT);
  // Truncated messages are errors, never a short count.
  std::string cut = Socket(5, AF_INET, 1, 22);
  EXPECT_FALSE(ParseInetDiagReply(cut.substr(0, cut.size() - 12), 5, AF_INET, IPPROTO_TCP, out,
                                  err)
                   .ok());
  std::string short_body = Message(SOCK_DIAG_BY_FAMILY, 5, "abcd", 4);
  EXPECT_FALSE(ParseInetDiagReply(short_body, 5, AF_INET, IPPROTO_TCP, out, err).ok());
  EXPECT_EQ(out.size(), 3u);

  EXPECT_EQ(SocketStateName(1), "ESTAB");
  EXPECT_EQ(SocketStateName(6), "TIME-WAIT");
  EXPECT_EQ(SocketStateName(8), "CLOSE-WAIT");
  EXPECT_EQ(SocketStateName(10), "LISTEN");
  EXPECT_EQ(SocketStateName(7), "UNCONN");
  EXPECT_EQ(SocketStateName(200), "UNKNOWN");
}

TEST(SockDiag, DumpsThisHost) {
  DumpResult r = DumpInetSockets({IPPROTO_TCP, IPPROTO_UDP});
  ASSERT_TRUE(r.ok()) << r.error();
  for (const InetSocket& s : r->sockets) {
    EXPECT_TRUE(s.family == AF_INET || s.family == AF_INET6);
    EXPECT_TRUE(s.protocol == IPPROTO_TCP || s.protocol == IPPROTO_UDP);
  }
}

class TopFigures : public ::testing::Test {
 protected:
  TopFigures() {
    Write("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    Write("meminfo", "MemTotal:       1000000 kB\n");
    Write("passwd", "root:x:0:0:root:/root:/bin/bash\nsystemd-timesync:x:997:997::/:/bin/false\n");
    opts.proc_root = dir.path();
    opts.passwd = dir / "passwd";
    opts.clk_tck = 100;
    opts.page_size = 4096;
    opts.cpus = 2;
  }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
    ASSERT_TRUE(WriteFile(dir / rel, text).ok());
  }
  // Details of a process for the table (the readings themselves are made up).
  void Details(int pid, const std::string& name, uint32_t uid, uint64_t rss_pages) {
    const std::string p = std::to_string(pid);
    Write(p + "/status",
          "Name:\t" + name + "\nState:\tR (running)\nUid:\t0\t" + std::to_string(uid) + "\t0\t0\n");
    Write(p + "/statm", "100 " + std::to_string(rss_pages) + " 1 1 0 1 0\n");
    std::filesystem::create_directories(dir / (p + "/fd"));
    Write(p + "/fd/0", "");
  }
  testing::TempDir dir;
  TopOptions opts;
};

TEST_F(TopFigures, SortedByTicksOverTheIntervalLikeTopsFirstFrame) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  CpuTicksSample first{{{1, 500, 10, "init"},
                        {5, 100, 20, "a"},
                        {6, 100, 30, "b"},
                        {7, 1000, 40, "reused"},
                        {8, 50, 50, "top"},
                        {9, 10, 60, "gone"}},
                       t0};
  // 0.5 s later: 5 used 10 ticks (20 %), 6 and 1 none, 7 is another process now (its 3 ticks
  // all count), 11 is new with 4 ticks, 12 spun on more than the host has, top is passed over.
  CpuTicksSample second{{{1, 500, 10, "init"},
                         {5, 110, 20, "a"},
                         {6, 100, 30, "b"},
                         {7, 3, 70, "reused"},
                         {8, 90, 50, "top"},
                         {11, 4, 80, "new"},
                         {12, 900, 90, "spin"}},
                        t0 + std::chrono::milliseconds(500)};
  for (int pid : {1, 5, 6, 7, 11}) Details(pid, "p" + std::to_string(pid), 0, 250);
  Details(12, "spin", 997, 2500);
  Result<TopTable> t = BusiestProcesses(first, second, opts);
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<int> pids;
  for (const TopRow& r : t->rows) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<int>{12, 5, 11, 7, 1})) << "ties in pid order";
  EXPECT_EQ(t->rows[0].cpu, 200) << "capped at two CPUs";
  EXPECT_EQ(t->rows[0].user, "systemd+");
  EXPECT_EQ(t->rows[0].command, "spin");
  EXPECT_EQ(t->rows[0].mem, 1.0);  // 10 000 KiB of 1 000 000
  EXPECT_EQ(t->rows[1].cpu, 20);
  EXPECT_EQ(t->rows[2].cpu, 8);
  EXPECT_EQ(t->rows[3].cpu, 6);
  EXPECT_EQ(t->rows[4].cpu, 0);
  EXPECT_EQ(t->rows[1].mem, 0.1);
  EXPECT_EQ(t->rows[1].fds, 1);
  EXPECT_EQ(t->rows[1].user, "root");
  EXPECT_TRUE(t->skipped.empty());

  // A process of the five that exits before its details are read takes its place as a skip.
  std::filesystem::remove_all(dir / "5");
  t = BusiestProcesses(first, second, opts);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->rows.size(), 4u);
  ASSERT_EQ(t->skipped.size(), 1u);
  EXPECT_EQ(t->skipped[0].pid, 5);
  EXPECT_NE(t->skipped[0].error.find("no such file or directory"), std::string::npos);
  // Readings that are not apart in time give no figures.
  EXPECT_FALSE(BusiestProcesses(second, second, opts).ok());
}

TEST(TopSample, ReadsEveryProcessOfTheFixtureTree) {
  // 1 and 42 read; 2 (a kernel thread) too; 300 has no stat file any more.
  auto s = SampleCpuTicks(std::string(FIXTURE_DIR) + "/procs/proc");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->procs.size(), 3u);
  EXPECT_EQ(s->procs[0].pid, 1);
  EXPECT_EQ(s->procs[0].ticks, 225u);
  EXPECT_EQ(s->procs[0].start, 12u);
  EXPECT_EQ(s->procs[2].pid, 42);
  EXPECT_EQ(s->procs[2].comm, "a) (b c");
  EXPECT_EQ(s->procs[2].ticks, 1801u);
  EXPECT_EQ(s->procs[2].start, 250u);
  EXPECT_FALSE(SampleCpuTicks("/nonexistent-proc").ok());
}

TEST(TopUser, NamesAsTopShowsThem) {
  const std::string passwd =
      "# comment\nroot:x:0:0::/root:/bin/sh\nbroken\nlongusername:x:1000:1000::/home:/bin/sh\n"
      "exactly8:x:1001:1001::/:/bin/sh\n";
  EXPECT_EQ(TopUserName(0, passwd), "root");
  EXPECT_EQ(TopUserName(1000, passwd), "longuse+");
  EXPECT_EQ(TopUserName(1001, passwd), "exactly8");
  EXPECT_EQ(TopUserName(4242, passwd), "4242");
  EXPECT_EQ(ParseEffectiveUid("Name:\tx\nUid:\t1000\t33\t33\t33\n").value(), 33u);
  EXPECT_FALSE(ParseEffectiveUid("Name:\tx\n").ok());
  EXPECT_FALSE(ParseEffectiveUid("Uid:\t1000\n").ok());
}

}  // namespace
}  // namespace agent::sys
