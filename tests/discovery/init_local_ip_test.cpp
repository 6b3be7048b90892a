// Address resolution through ZooKeeper's addresses: the dial sequence and its pauses on simulated
// time with a scripted dialler, the delayed second resolution, and the real dialler on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/file.h"
#include "discovery/local_ip.h"
#include "support/log_capture.h"
#include "support/loop_testing.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Answers from a script per "host:port"; the last answer of a script repeats. Records every dial
// with the simulated time it happened at, in seconds from the start.
class ScriptedDialer : public AddrDialer {
 public:
  explicit ScriptedDialer(SimEnv& env) : env_(env), start_(env.Mono()) {}

  // A leading "!" in an answer marks a failure: "!i/o timeout" for zk-a:2181 becomes the error
  // "dial tcp zk-a:2181: i/o timeout". Host and port are joined without brackets, so ::1 and 3000
  // use the script key "::1:3000".
  Task<Result<std::string>> LocalAddrTowards(std::string host, uint16_t port,
                                             std::chrono::milliseconds limit) override {
    const std::string target = host + ":" + std::to_string(port);
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(env_.Mono() - start_);
    dials.push_back(target + "@" + std::to_string(at.count()));
    limits.push_back(limit);
    // Looking up an unknown target adds an empty script for it, and an empty script answers with a
    // refused connection. Tests rely on this for addresses that are down.
    std::vector<std::string>& s = script[target];
    // The answer is copied before the erase below, which destroys the front element.
    std::string answer = s.empty() ? "!connection refused" : s.front();
    if (s.size() > 1) s.erase(s.begin());
    // Runs after the dial is recorded but before the caller gets its answer, so a test can change
    // the configuration in the middle of a resolution.
    if (on_dial) on_dial();
    if (answer.starts_with("!")) co_return Error{"dial tcp " + target + ": " + answer.substr(1)};
    co_return answer;
  }

  // Forgets the dials so far; times count from now.
  void Reset() {
    dials.clear();
    start_ = env_.Mono();
  }

  std::map<std::string, std::vector<std::string>> script;
  // Entries read "host:port@seconds", for example "zk-a:2181@6".
  std::vector<std::string> dials;
  // One limit per dial; Reset does not clear this list, so it grows over a whole test.
  std::vector<std::chrono::milliseconds> limits;
  std::function<void()> on_dial;

 private:
  SimEnv& env_;
  MonoTime start_;
};

class InitLocalIpTest : public ::testing::Test {
 protected:
  // Points the ssh lookup into the test's own directory, so that the result does not depend on the
  // machine's ssh setup. With no file there, resolution goes on to the dialler.
  InitLocalIpTest() { opts_.sshd_config = dir_ / "sshd_config"; }  // absent unless written

  GlobalConfig Config(const std::string& zk, const std::string& ip = "") {
    GlobalConfig c;
    c.Zk = zk;
    c.Ip = ip;
    return c;
  }

  agent::testing::TempDir dir_;
  LocalIpOptions opts_;
  // Declaration order matters from here on: the loop and the dialler are built on the simulated
  // environment and the scope on the loop, so each must be constructed after what it uses and
  // destroyed before it.
  SimEnv sim_;
  EventLoop loop_{sim_};
  Scope scope_{loop_};
  ScriptedDialer dialer_{sim_};
};

// Builds the expected dials of an address that keeps failing: Every6s("a:1", 0, 3) gives a:1@0,
// a:1@6 and a:1@12.
std::vector<std::string> Every6s(const std::string& target, int from_s, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(target + "@" + std::to_string(from_s + 6 * i));
  return out;
}

// An address gets up to ten attempts, six seconds apart, before the next one is tried, and the
// first success ends the search.
TEST_F(InitLocalIpTest, DialSequence) {
  struct Case {
    std::string name, zk;
    std::map<std::string, std::vector<std::string>> script;
    std::vector<std::string> dials;
    std::string found;  // empty: every address failed
  };
  // The ten failures fall at 0 to 54 s. A pause follows the tenth as well, so the second address
  // is first dialled at 60 s.
  std::vector<std::string> down_then_up = Every6s("127.0.0.1:1", 0, 10);
  down_then_up.push_back("127.0.0.1:2@60");
  const Case cases[] = {
      {"first down, second up",
       "127.0.0.1:1,127.0.0.1:2",
       {{"127.0.0.1:2", {"10.1.2.3"}}},
       down_then_up,
       "10.1.2.3"},
      {"success on the third attempt",
       "zk-a:2181",
       {{"zk-a:2181", {"!i/o timeout", "!i/o timeout", "192.168.7.8"}}},
       {"zk-a:2181@0", "zk-a:2181@6", "zk-a:2181@12"},
       "192.168.7.8"},
      {"no port dials 2181, chroot ignored",
       "zk-b/agent",
       {{"zk-b:2181", {"10.9.9.9"}}},
       {"zk-b:2181@0"},
       "10.9.9.9"},
      {"bracketed IPv6", "[::1]:3000", {{"::1:3000", {"::1"}}}, {"::1:3000@0"}, "::1"},
      {"all down", "127.0.0.1:1", {}, Every6s("127.0.0.1:1", 0, 10), ""},
      {"empty list: ten failures without a dial", "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHolder config(Config(c.zk, "keep"));
    // Dialling uses up answers, so each case installs its own copy of the script. Simulated time
    // runs on between cases, and the Reset below makes the recorded seconds start at 0 again.
    dialer_.script = c.script;
    dialer_.Reset();
    const MonoTime start = sim_.Mono();
    ::testing::internal::CaptureStderr();
    std::optional<Result<std::string>> r = agent::testing::RunTask(
        loop_, InitLocalIp(scope_, config, dialer_, true, opts_), std::chrono::minutes(30));
    // Ends the capture before the first ASSERT, which could otherwise leave the test with stderr
    // still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(dialer_.dials, ElementsAreArray(c.dials));
    // The empty list comes here too: its ten attempts fail without a dial but still pause, so it
    // also takes 60 s. The address set before, "keep", must survive the failure.
    if (c.found.empty()) {
      EXPECT_FALSE(r->ok());
      EXPECT_EQ(config.Get()->Ip, "keep");
      EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed from all zk "
                                 "in ZkList\n"));
      EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,"
                                 "zk= " +
                                 c.zk + "\n"));
      // Attempts count from 0, so the tenth is logged as 9.
      EXPECT_THAT(err, HasSubstr("dial count: 9\n"));
      EXPECT_THAT(err, Not(HasSubstr("dial count: 10")));
      EXPECT_EQ(sim_.Mono() - start, 60s);  // ten pauses of six seconds
    } else {
      ASSERT_TRUE(r->ok()) << r->error();
      EXPECT_EQ(**r, c.found);
      EXPECT_EQ(config.Get()->Ip, c.found);
      EXPECT_THAT(err,
                  HasSubstr("[INFO][config][InitLocalIp] get local ip success: " + c.found + "\n"));
      // In the first case one address fails all ten attempts before the second answers; the line
      // about all addresses must still be absent.
      EXPECT_THAT(err, Not(HasSubstr("from all zk")));
    }
  }
  // Every failed attempt has its line, with the error and the attempt number.
  ConfigHolder config(Config("127.0.0.1:1"));
  ::testing::internal::CaptureStderr();
  (void)agent::testing::RunTask(loop_, InitLocalIp(scope_, config, dialer_, true, opts_),
                                std::chrono::minutes(30));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The last case left the script without answers, so each of these dials is refused.
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed dial tcp "
                               "127.0.0.1:1: connection refused dial count: " +
                               std::to_string(i) + "\n"));
  }
  EXPECT_EQ(dialer_.limits.back(), 10s);
}

TEST_F(InitLocalIpTest, SshListenAddressWinsWithoutDialling) {
  agent::testing::WriteAll(opts_.sshd_config,
                           "#ListenAddress 10.0.0.1\nListenAddress 192.168.1.5\n");
  ConfigHolder config(Config("127.0.0.1:1"));
  auto& log = agent::testing::LogCapture::Shared();
  const size_t mark = log.Mark();
  std::optional<Result<std::string>> r =
      agent::testing::RunTask(loop_, InitLocalIp(scope_, config, dialer_, true, opts_));
  ASSERT_TRUE(r.has_value() && r->ok());
  EXPECT_EQ(config.Get()->Ip, "192.168.1.5");
  EXPECT_TRUE(dialer_.dials.empty());
  EXPECT_THAT(log.Since(mark), HasSubstr("[INFO][config][InitLocalIp] Get ssh Addr:192.168.1.5"));
}

TEST(ParseZkItem, Table) {
  struct Case {
    std::string item, host;
    int port;  // 0: error
  };
  // A path after the slash is cut off, and a missing port becomes 2181. An unbracketed host with
  // several colons, such as fe80::2, is taken whole as IPv6, so adding a port to one needs
  // brackets. A port must be a whole number from 1 to 65535: 0, 65536, 21a and nothing after the
  // colon are all errors.
  const Case cases[] = {
      {"127.0.0.1:2181", "127.0.0.1", 2181},
      {"zk1.example:2182", "zk1.example", 2182},
      {"zk1", "zk1", 2181},
      {"10.0.0.1/ns/root", "10.0.0.1", 2181},
      {"10.0.0.1:3000/ns", "10.0.0.1", 3000},
      {"[::1]:2190", "::1", 2190},
      {"[::1]", "::1", 2181},
      {"fe80::2", "fe80::2", 2181},
      {"", "", 0},
      {"h:", "", 0},
      {"h:0", "", 0},
      {"h:65536", "", 0},
      {"h:21a", "", 0},
      {":2181", "", 0},
      {"[::1", "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseZkItem(c.item);
    if (c.port == 0) {
      EXPECT_FALSE(r.ok()) << c.item;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.item << ": " << r.error();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

// The second resolution may replace only the address that was set at the start. A changed address
// must be noticed both when the delay ends and after dialling, so one case changes it at each of
// these moments.
TEST_F(InitLocalIpTest, DelayedResolution) {
  auto& log = agent::testing::LogCapture::Shared();
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // of the one ZooKeeper address
    std::string reload_before;         // "ip" set by a reload before the delay ends
    std::string reload_during;         // ... or while the second resolution dials
    std::string ip_after, line;
    size_t dials;
  };
  const Case cases[] = {
      {"replaces the address",
       {"10.0.0.8"},
       "",
       "",
       "10.0.0.8",
       "[INFO][config][InitLocalIp] get local ip success: 10.0.0.8",
       1},
      {"failure keeps the address and the agent",
       {"!connection refused"},
       "",
       "",
       "10.0.0.7",
       "[config][InitLocalIp] address not resolved again, keeping ip 10.0.0.7",
       10},
      {"reload before: left alone",
       {"10.0.0.8"},
       "10.5.5.5",
       "",
       "10.5.5.5",
       "[config][InitLocalIp] ip 10.5.5.5 was set since start, not resolved again",
       0},
      {"reload while dialling: left alone",
       {"10.0.0.8"},
       "",
       "10.6.6.6",
       "10.6.6.6",
       "[config][InitLocalIp] ip 10.6.6.6 was set since start, not resolved again",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHolder config(Config("zk-c:2181", "10.0.0.7"));
    dialer_.script = {{"zk-c:2181", c.answers}};
    dialer_.Reset();
    // Holds references to this round's config and case, so it is set anew in each round and
    // cleared after the loop, when both are gone.
    dialer_.on_dial = [&] {
      if (!c.reload_during.empty()) config.Update([&](GlobalConfig& g) { g.Ip = c.reload_during; });
    };
    const size_t mark = log.Mark();
    agent::testing::StartedVoid task(loop_, DelayedLocalIp(scope_, config, dialer_, 600, opts_));
    // Stops one second short of the 600 s delay: nothing may have been dialled yet, and a change
    // made now still comes before the resolution starts.
    loop_.RunFor(599s);
    EXPECT_TRUE(dialer_.dials.empty());
    EXPECT_FALSE(task.done());
    if (!c.reload_before.empty()) config.Update([&](GlobalConfig& g) { g.Ip = c.reload_before; });
    ::testing::internal::CaptureStderr();
    // Five simulated minutes cover the longest case: the last second of the delay and ten failed
    // attempts with their six-second pauses, about 61 s.
    EXPECT_TRUE(loop_.RunUntil([&] { return task.done(); }, std::chrono::minutes(5)));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dialer_.dials.size(), c.dials);
    EXPECT_EQ(config.Get()->Ip, c.ip_after);
    EXPECT_THAT(log.Since(mark), HasSubstr(c.line));
  }
  dialer_.on_dial = nullptr;
}

TEST(TcpAddrDialer, LocalAddressOfALoopbackConnection) {
  // A listener on 127.0.0.1; connecting from the loopback gives the loopback address.
  UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lfd.valid());
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed, because the kernel completes connections into the listen queue by itself.
  ASSERT_EQ(::listen(lfd.get(), 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  // No simulated environment is passed here, as the connection goes through real sockets.
  EventLoop loop;
  WorkPool pool(loop, 1, "test-pool");
  TcpAddrDialer dialer(loop, &pool);
  auto got = agent::testing::AwaitOn(loop, dialer.LocalAddrTowards("127.0.0.1", port, 10s));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "127.0.0.1");

  lfd.Reset();  // nobody listens any more
  auto refused = agent::testing::AwaitOn(loop, dialer.LocalAddrTowards("127.0.0.1", port, 10s));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("connection refused"));
}

}  // namespace
}  // namespace agent
