/*
 * Checks the agent's command line layer: deriving the default configuration path, parsing options,
 * spotting a local address, printing a time and posting one upload to a port on this host. The
 * upload tests capture standard output, because the outcome shows both there and in the return
 * code. Those that need a connection talk to OneRequestPeer, which serves a single client on its
 * own thread and keeps the request for inspection.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

namespace agent {
namespace {

// The wanted path drops the last two parts of the program path, makes the rest absolute with the
// working directory and appends etc/cfg.json. For "../x/bin/agent" run from /opt/agent that leaves
// "../x", hence /opt/x/etc/cfg.json.
TEST(DefaultConfigPath, Cases) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  };
  const Case cases[] = {
      {"/opt/agent/bin/agent", "/tmp", "/opt/agent/etc/cfg.json"},
      {"agent", "/opt/agent/bin", "/opt/agent/bin/etc/cfg.json"},   // bare name: "." twice
      {"./agent", "/opt/agent/bin", "/opt/agent/bin/etc/cfg.json"},
      {"bin/agent", "/opt/agent", "/opt/agent/etc/cfg.json"},
      {"../x/bin/agent", "/opt/agent", "/opt/x/etc/cfg.json"},
      {"/agent", "/tmp", "/etc/cfg.json"},
      {"agent", "", "etc/cfg.json"},                                // no working directory
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultConfigPath(c.argv0, c.cwd), c.want) << c.argv0;
}

TEST(ParseCommandLine, OptionsAndOutcomes) {
  // One Options object serves all the calls, so the second call also shows that parsing resets it:
  // version was true and must be false again.
  Options o;
  std::string err;
  EXPECT_EQ(ParseCommandLine({"agent", "-c", "/x.json", "-v"}, "/d.json", o, err), ParseOutcome::kRun);
  EXPECT_EQ(o.config, "/x.json");
  EXPECT_TRUE(o.version);

  EXPECT_EQ(ParseCommandLine({"agent"}, "/d.json", o, err), ParseOutcome::kRun);
  EXPECT_EQ(o.config, "/d.json");
  EXPECT_FALSE(o.version);

  EXPECT_EQ(ParseCommandLine({"agent", "-u", "-d={\"a\":1}", "--c=/y"}, "/d", o, err), ParseOutcome::kRun);
  EXPECT_TRUE(o.upload);
  EXPECT_EQ(o.data, "{\"a\":1}");
  EXPECT_EQ(o.config, "/y");

  EXPECT_EQ(ParseCommandLine({"agent", "-v=false"}, "/d", o, err), ParseOutcome::kRun);
  EXPECT_FALSE(o.version);

  // Help is an outcome of its own; the usage text arrives through err and quotes the default path
  // passed in.
  EXPECT_EQ(ParseCommandLine({"agent", "-h"}, "/d.json", o, err), ParseOutcome::kHelp);
  EXPECT_NE(err.find("configuration file, json format (default \"/d.json\")"), std::string::npos);
  EXPECT_NE(err.find("show version"), std::string::npos);

  EXPECT_EQ(ParseCommandLine({"agent", "-x"}, "/d", o, err), ParseOutcome::kError);
  EXPECT_NE(err.find("flag provided but not defined: -x"), std::string::npos);
  EXPECT_EQ(ParseCommandLine({"agent", "-c"}, "/d", o, err), ParseOutcome::kError);
  EXPECT_EQ(ParseCommandLine({"agent", "-v=maybe"}, "/d", o, err), ParseOutcome::kError);
}

TEST(HasLocalAddress, PatternAnywhere) {
  EXPECT_TRUE(HasLocalAddress("127.1.2.3"));
  EXPECT_TRUE(HasLocalAddress("host-127.1.2.3"));
  EXPECT_FALSE(HasLocalAddress("localhost"));
  EXPECT_FALSE(HasLocalAddress(""));
  EXPECT_FALSE(HasLocalAddress("1.2.3"));
  EXPECT_FALSE(HasLocalAddress("1234.1.1"));
}

TEST(TimeText, DefaultForm) {
  // The zone must be fixed before formatting, or the expected +0000 UTC would depend on the host;
  // tzset makes the C library reread TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  timespec t{1704445384, 500000000};  // 2024-01-05 09:03:04.5 UTC
  // The wall time drops trailing zeros of its fraction, and the point too when nothing is left,
  // while the m= part keeps nine decimals and rounds: 0.0012345678 becomes 0.001234568.
  EXPECT_EQ(TimeText(t, 0.0012345678), "2024-01-05 09:03:04.5 +0000 UTC m=+0.001234568");
  timespec whole{1704445384, 0};
  EXPECT_EQ(TimeText(whole, 2), "2024-01-05 09:03:04 +0000 UTC m=+2.000000000");
  timespec nanos{1704445384, 123456789};
  EXPECT_EQ(TimeText(nanos, 0), "2024-01-05 09:03:04.123456789 +0000 UTC m=+0.000000000");
}

TEST(OneShotUpload, ShortTextIsRejectedWithoutConnecting) {
  testing::internal::CaptureStdout();
  // Port 1 is never listened on here; a 31-byte text must not even try.
  EXPECT_EQ(OneShotUpload(1, std::string(31, 'x')), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid input " + std::string(31, 'x') + "\n");
}

// A one-connection HTTP peer on 127.0.0.1: reads one request and sends `answer` (nothing when it
// is empty, holding the connection until the client gives up).
class OneRequestPeer {
 public:
  explicit OneRequestPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address still has port 0, so the kernel picks a free one and getsockname reads it back.
    // If a step fails port_ stays 0, which the tests assert against.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down wakes an accept that no client ever reached, so the join
  // can finish; the descriptor is closed only after the thread has stopped using it.
  ~OneRequestPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The request as received (complete once the client returned).
  const std::string& request() const { return request_; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n;
    // Read until the headers and the announced body are in (or the client closes).
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::smatch m;
      std::regex len_re("Content-Length: ([0-9]+)", std::regex::icase);
      size_t want = std::regex_search(request_, m, len_re) ? std::stoul(m[1]) : 0;
      // The 4 is the length of the separator ending the headers: found at offset 120 with a
      // 59-byte body, it makes reading stop at 183 bytes. Without a Content-Length the body counts
      // as empty.
      if (request_.size() >= end + 4 + want) break;
    }
    // With no answer the connection stays open, so the client runs into its own time limit instead
    // of seeing a close.
    if (!answer_.empty()) {
      (void)!::write(c, answer_.data(), answer_.size());
    } else {
      while (::read(c, buf, sizeof buf) > 0) {  // hold on until the client hangs up
      }
    }
    ::close(c);
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(OneShotUpload, PostsToUpdateAndReportsTheAnswer) {
  const std::string data = R"([{"Metric":"app.a","Endpoint":"h","Value":1,"Timestamp":1}])";
  struct Case {
    std::string answer;
    int rc;
    std::string out;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nsuccess", 0, "success\n"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
       "value type is not float64 or string",
       1, "error: value type is not float64 or string\n"},
  };
  for (const auto& c : cases) {
    OneRequestPeer peer(c.answer);
    ASSERT_GT(peer.port(), 0);
    testing::internal::CaptureStdout();
    int rc = OneShotUpload(peer.port(), data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(rc, c.rc);
    // rfind with position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(peer.request().rfind("POST /api/update HTTP/1.1\r\n", 0), 0u) << peer.request();
    EXPECT_NE(peer.request().find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(peer.request().substr(peer.request().size() - data.size()), data);
  }
}

TEST(OneShotUpload, GivesUpOnAnAgentThatNeverAnswers) {
  OneRequestPeer silent("");
  ASSERT_GT(silent.port(), 0);
  testing::internal::CaptureStdout();
  // Forty bytes pass the length check that rejects 31, so this call does connect.
  EXPECT_EQ(OneShotUpload(silent.port(), std::string(40, 'x'), 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("error: Timeout", 0), 0u);
}

}  // namespace
}  // namespace agent
