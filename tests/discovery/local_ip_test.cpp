/*
 * Checks which addresses count as private and which ListenAddress line is picked from an sshd
 * configuration. One table of addresses drives both IsPrivateIp and CheckAddr, so the two must
 * agree on every row; a second table is written to files and read back through GetSshAddr. A
 * readable file without a usable line gives none silently, while an unreadable one gives none and
 * logs the reason. The log is shared, so tests mark a position first and look only at what follows
 * it.
 */
#include "discovery/local_ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct AddrCase {
  std::string text;
  bool priv;
};

// The text must be an address and nothing else: a port, prefix length, zone, brackets, blank or
// leading zero makes the answer false. The last row passes the length 9 so that the zero byte
// after the address belongs to the string; without the length it would end after 8 characters and
// be a plain private address.
const AddrCase kAddrs[] = {
    // The three private ranges, at both ends.
    {"10.0.0.0", true},
    {"10.255.255.255", true},
    {"172.16.0.0", true},
    {"172.31.255.255", true},
    {"192.168.0.0", true},
    {"192.168.255.255", true},
    {"10.1.2.3", true},
    // Just outside them.
    {"9.255.255.255", false},
    {"11.0.0.0", false},
    {"172.15.255.255", false},
    {"172.32.0.1", false},
    {"192.167.255.255", false},
    {"192.169.0.0", false},
    {"8.8.8.8", false},
    {"0.0.0.0", false},
    {"255.255.255.255", false},
    // Loopback, link-local unicast and link-local multicast.
    {"127.0.0.1", false},
    {"127.255.255.255", false},
    {"::1", false},
    {"169.254.0.1", false},
    {"fe80::1", false},
    {"febf::1", false},
    {"224.0.0.1", false},
    {"ff02::1", false},
    // IPv4 in IPv6 form takes the IPv4 rule; other IPv6 addresses are never private.
    {"::ffff:10.1.2.3", true},
    {"::FFFF:192.168.1.5", true},
    {"::ffff:ac10:0001", true},  // 172.16.0.1 written in hex
    {"::ffff:127.0.0.1", false},
    {"::ffff:8.8.8.8", false},
    {"::10.1.2.3", false},  // IPv4-compatible form, not the mapped one
    {"::", false},
    {"fc00::1", false},
    {"fd12:3456::1", false},
    {"2001:db8::1", false},
    // Not an address.
    {"", false},
    {"10.1.2", false},
    {"10.1.2.3.4", false},
    {"10.1.2.256", false},
    {"010.1.2.3", false},
    {" 10.1.2.3", false},
    {"10.1.2.3 ", false},
    {"10.1.2.3:22", false},
    {"10.1.2.3/8", false},
    {"[::ffff:10.1.2.3]", false},
    {"fe80::1%eth0", false},
    {"localhost", false},
    {std::string("10.1.2.3\0", 9), false},
};

TEST(IsPrivateIp, Table) {
  for (const auto& c : kAddrs) {
    EXPECT_EQ(IsPrivateIp(c.text), c.priv) << "address '" << c.text << "'";
  }
}

TEST(CheckAddr, UnspecifiedAndEmptyAreRefusedElseThePrivateRule) {
  EXPECT_FALSE(CheckAddr(""));
  EXPECT_FALSE(CheckAddr("0.0.0.0"));
  EXPECT_FALSE(CheckAddr("::"));
  // Running the same table again keeps CheckAddr from drifting away from IsPrivateIp.
  for (const auto& c : kAddrs) {
    EXPECT_EQ(CheckAddr(c.text), c.priv) << "address '" << c.text << "'";
  }
}

struct SshCase {
  const char* name;
  std::string content;
  // Empty when the file is readable but no line in it is taken.
  std::optional<std::string> want;
};

const SshCase kSsh[] = {
    {"plain", "Port 22\nListenAddress 10.1.2.3\n", "10.1.2.3"},
    {"no final line end", "ListenAddress 192.168.1.5", "192.168.1.5"},
    {"spaces around", "   ListenAddress 172.16.4.4   \n", "172.16.4.4"},
    {"crlf", "ListenAddress 10.9.8.7\r\n", "10.9.8.7"},
    {"mapped ipv6", "ListenAddress ::ffff:10.1.2.3\n", "::ffff:10.1.2.3"},
    {"first taken wins",
     "ListenAddress 0.0.0.0\nListenAddress 8.8.8.8\nListenAddress 172.32.0.1\n"
     "ListenAddress 172.31.0.1\nListenAddress 10.0.0.9\n",
     "172.31.0.1"},
    {"commented", "#ListenAddress 10.1.2.3\n# ListenAddress 10.1.2.4\n", std::nullopt},
    {"with port", "ListenAddress 10.1.2.3:22\n", std::nullopt},
    {"two blanks", "ListenAddress  10.1.2.3\n", std::nullopt},
    {"tab after keyword", "ListenAddress\t10.1.2.3\n", std::nullopt},
    {"leading tab", "\tListenAddress 10.1.2.3\n", std::nullopt},
    {"trailing field", "ListenAddress 10.1.2.3 extra\n", std::nullopt},
    {"keyword case", "listenaddress 10.1.2.3\n", std::nullopt},
    {"keyword alone", "ListenAddress\nListenAddress \n", std::nullopt},
    {"ipv6 listen addresses",
     "ListenAddress ::\nListenAddress ::1\nListenAddress fe80::1\n"
     "ListenAddress [::ffff:10.1.2.3]:22\n",
     std::nullopt},
    {"unspecified and public", "ListenAddress 0.0.0.0\nListenAddress 8.8.8.8\n", std::nullopt},
    {"empty", "", std::nullopt},
    {"blank lines", "\n   \n\n", std::nullopt},
};

TEST(GetSSHAddr, Table) {
  auto& log = testing::LogCapture::Shared();
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int i = 0;
  for (const auto& c : kSsh) {
    const std::string path = dir / ("sshd_config." + std::to_string(i++));
    ASSERT_TRUE(WriteFile(path, c.content).ok());
    size_t mark = log.Mark();
    EXPECT_EQ(GetSshAddr(path), c.want) << c.name;
    // Finding no usable address is a normal outcome, so even those rows must log nothing under
    // this tag.
    EXPECT_THAT(log.Since(mark), Not(HasSubstr("[getSSHAddr]"))) << c.name;
  }
}

// The error line the agent log gets for an unreadable file.
std::string ReadFailedLine(const std::string& path, const std::string& err) {
  return "[config][getSSHAddr] read " + path + " failed:" + err;
}

TEST(GetSSHAddr, UnreadableFilesAreLoggedAndGiveNone) {
  auto& log = testing::LogCapture::Shared();
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());

  const std::string missing = dir / "missing";
  size_t mark = log.Mark();
  EXPECT_EQ(GetSshAddr(missing), std::nullopt);
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[ERROR]" + ReadFailedLine(missing, "open " + missing +
                                                                ": no such file or directory")));

  // A directory can be opened but not read, so its message starts with "read" where the missing
  // file's starts with "open".
  const std::string sub = dir / "sub";
  ASSERT_TRUE(MkdirAll(sub).ok());
  mark = log.Mark();
  EXPECT_EQ(GetSshAddr(sub), std::nullopt);
  EXPECT_THAT(log.Since(mark), HasSubstr(ReadFailedLine(sub, "read " + sub + ": is a directory")));

  const std::string fifo = dir / "fifo";
  // A plain blocking open of a fifo for reading waits until some process opens it for writing, so
  // without special care the lookup would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  mark = log.Mark();
  EXPECT_EQ(GetSshAddr(fifo), std::nullopt);  // must not wait for a writer
  EXPECT_THAT(log.Since(mark),
              HasSubstr(ReadFailedLine(fifo, "read " + fifo + ": not a regular file")));
}

TEST(GetSSHAddr, SizeLimitIsOneMiB) {
  auto& log = testing::LogCapture::Shared();
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Pins the constant to 1048576, the number spelled out in the message expected below.
  ASSERT_EQ(kSshdConfigMaxBytes, size_t{1} << 20);
  const std::string line = "ListenAddress 10.1.2.3\n";

  std::string at_limit = line;
  // Pads to exactly the limit. The filler begins after the line end, so it forms a comment line
  // and leaves the address intact.
  at_limit.resize(kSshdConfigMaxBytes, '#');
  const std::string ok_path = dir / "at_limit";
  ASSERT_TRUE(WriteFile(ok_path, at_limit).ok());
  EXPECT_EQ(GetSshAddr(ok_path), std::optional<std::string>("10.1.2.3"));

  const std::string big_path = dir / "over_limit";
  // One byte more and the whole file is refused, although its first line holds a good address; the
  // start of an oversized file is not used.
  ASSERT_TRUE(WriteFile(big_path, at_limit + "#").ok());
  size_t mark = log.Mark();
  EXPECT_EQ(GetSshAddr(big_path), std::nullopt);
  EXPECT_THAT(log.Since(mark), HasSubstr(ReadFailedLine(
                                   big_path, "read " + big_path + ": larger than 1048576 bytes")));
}

TEST(ReadSmallRegularFile, ReadsWholeFileUpToTheLimit) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "f";
  ASSERT_TRUE(WriteFile(path, "abcdef").ok());
  // The limit is inclusive: six bytes pass with 6, while 5 gives an error and not a shortened
  // text.
  auto six = ReadSmallRegularFile(path, 6);
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(*six, "abcdef");
  auto five = ReadSmallRegularFile(path, 5);
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error(), "read " + path + ": larger than 5 bytes");
}

}  // namespace
}  // namespace agent
