// The download helper: the agent binary in its fetch mode, driven through ProcessFetcher against
// the stand-in's script server on loopback.
#include "fetch/fetcher.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/loop_testing.h"
#include "support/temp_dir.h"
#include "upstream-sink/script_server.h"

namespace agent::fetch {
namespace {

using testing::AwaitOn;

// Members are built in declaration order: the server takes the directory's path and the fetcher
// takes the loop, so tmp_ and loop_ have to stay above them and are destroyed after them.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(tmp_ / "served.sh", "#!/bin/sh\necho '[]'\n").ok());
    ASSERT_TRUE(server_.Start("127.0.0.1").ok());
  }
  // Makes an asynchronous fetch look like a plain call: AwaitOn gets the loop and what the fetcher
  // returned, and hands back the Result.
  Result<FetchResult> Get(const std::string& url, FetchOptions opts) {
    return AwaitOn(loop_, fetcher_.Get(url, std::move(opts)));
  }

  testing::TempDir tmp_;
  sink::ScriptServer server_{tmp_.path()};
  EventLoop loop_;
  ProcessFetcher fetcher_{loop_, AGENT_BIN};
};

TEST_F(FetchTest, AnswersByStatusRedirectAndScheme) {
  const std::string body = "#!/bin/sh\necho '[]'\n";
  struct Case {
    std::string path;  // under the server's base
    bool to_file;
    int64_t max_body;
    bool ok;
    long status;
    int64_t bytes;
    bool truncated;
    std::string error_part;
  };
  // The body must stay identical to what SetUp writes to served.sh. It is 20 bytes long, so the
  // limit n - 1 is 19, one byte too few.
  const int64_t n = static_cast<int64_t>(body.size());
  // Passing max_body has two outcomes: with an output file it is an error, while a discarded body
  // still succeeds with its status, marked truncated and with 0 bytes reported. A 404 is an answer
  // and not an error.
  const std::vector<Case> cases = {
      {"served.sh", true, kDefaultMaxBody, true, 200, n, false, ""},
      {"redirect/served.sh", true, kDefaultMaxBody, true, 200, n, false, ""},
      {"missing.sh", true, kDefaultMaxBody, true, 404, 0, false, ""},
      {"served.sh", true, n - 1, false, 0, 0, false, "longer than"},
      {"served.sh", false, 4, true, 200, 0, true, ""},
      {"served.sh", false, kDefaultMaxBody, true, 200, n, false, ""},
      {"redirect-ftp/served.sh", true, kDefaultMaxBody, false, 0, 0, false, "ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.to_file ? " to a file" : " discarded"));
    // The same path serves every case, so it is cleared first; a file left by an earlier case
    // would spoil the Exists check below.
    const std::string out = tmp_ / "out";
    (void)RemoveFile(out);
    FetchOptions opts;
    opts.out_path = c.to_file ? out : "";
    opts.max_body = c.max_body;
    Result<FetchResult> r = Get(server_.Base() + c.path, opts);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->truncated, c.truncated);
    if (c.to_file && c.status == 200) {
      EXPECT_EQ(ReadFile(out).value(), body);
    }
    if (!c.to_file) {
      EXPECT_FALSE(Exists(out));
    }
  }
}

TEST_F(FetchTest, TransportFailuresAndRefusedSchemesAreErrors) {
  Result<FetchResult> refused = Get("file:///etc/hostname", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("only http and https"), std::string::npos) << refused.error();

  // A port on which nothing listens any more.
  auto gone = std::make_unique<sink::ScriptServer>(tmp_.path());
  ASSERT_TRUE(gone->Start("127.0.0.1").ok());
  // The URL has to be taken while the server still exists, since Base() belongs to it; the reset
  // then leaves the port closed.
  const std::string url = gone->Base() + "served.sh";
  gone.reset();
  Result<FetchResult> r = Get(url, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST(FetchReport, ParsesTheHelperLine) {
  Result<FetchResult> ok = ParseReport("ok 200 17 0\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->bytes, 17);
  EXPECT_FALSE(ok->truncated);
  Result<FetchResult> err = ParseReport("error couldn't connect\n");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "couldn't connect");
  // Too few fields, a non-numeric count, a surplus field and a missing leading word must each be
  // refused, so a cut-off line never passes for a result.
  for (const char* bad : {"", "ok", "ok 200", "ok 200 x 0", "ok 200 1 0 extra", "200 1 0"})
    EXPECT_FALSE(ParseReport(bad).ok()) << bad;
}

}  // namespace
}  // namespace agent::fetch
