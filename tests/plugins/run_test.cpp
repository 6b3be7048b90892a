// One plugin run end to end on the loop: real scripts in a temporary plugin directory, downloads
// through the agent binary's fetch mode from the stand-in's script server, values recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/md5.h"
#include "plugins/plugin_run.h"
#include "plugins_testing.h"
#include "support/log_capture.h"
#include "support/loop_testing.h"
#include "support/temp_dir.h"
#include "upstream-sink/script_server.h"

namespace agent::plugins {
namespace {

using ptest::RecordingSender;
using ::testing::HasSubstr;

// A name must be a single path component without control characters. Only the exact names "." and
// ".." are refused for their dots, so ".hidden" and "..x" pass, while a slash anywhere is refused.
TEST(ScriptNames, OnlyPlainNamesAreAccepted) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The name with a NUL byte is built with an explicit length of 3. From the bare literal the
  // string would stop at the NUL and become "a", which is a valid name.
  const std::vector<Case> cases = {
      {"disk.sh", true},
      {"a b.sh", true},
      {".hidden", true},
      {"..x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x.sh", false},
      {"sub/x.sh", false},
      {"/bin/sh", false},
      {"x\nrm", false},
      {"x\tx", false},
      {std::string("a\0b", 3), false},
      {"x\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidScriptName(c.name).ok(), c.ok) << c.name;
}

TEST(ScriptNames, JoinedWithExactlyOneSlash) {
  EXPECT_EQ(JoinPath("/opt/plugins", "a.sh"), "/opt/plugins/a.sh");
  EXPECT_EQ(JoinPath("/opt/plugins/", "a.sh"), "/opt/plugins/a.sh");
  EXPECT_EQ(JoinPath("/opt/plugins//", "a.sh"), "/opt/plugins/a.sh");
  // Trailing slashes are reduced to one, but the root must not shrink to an empty string, which
  // would make the path relative.
  EXPECT_EQ(JoinPath("/", "a.sh"), "/a.sh");
  EXPECT_EQ(JoinPath("plugins", "a.sh"), "plugins/a.sh");
  EXPECT_TRUE(EqualDigest("ABCDEF0123", "abcdef0123"));
  // The shorter digest is a prefix of the longer one, so a comparison limited to the common length
  // would wrongly accept it.
  EXPECT_FALSE(EqualDigest("abcdef0123", "abcdef012"));
  // Long text is cut to 4096 bytes and followed by its full size: 5000 bytes become 4096 + 16 =
  // 4112.
  EXPECT_EQ(ForLog(std::string(5000, 'x')).size(), 4096 + std::string("... (5000 bytes)").size());
  EXPECT_THAT(ForLog("short"), "short");
}

// Drives a real PluginRunner with a real loop, work pool and fetch process; only the sender is
// replaced, by one that records. Scripts are put straight into dir_ with Place, or into served_
// with Serve, from where the runner has to download them. Run and Check block until the coroutine
// ends, so a test can read sender_, stats_ and the files right afterwards.
class PluginRunTest : public ::testing::Test {
 protected:
  // Only served_ is created here. dir_ is left absent on purpose for the tests: Place creates it
  // when needed, and other tests can tell whether a run did.
  void SetUp() override {
    testing::LogCapture::Shared();
    dir_ = tmp_ / "plugins";
    served_ = tmp_ / "served";
    ASSERT_TRUE(MkdirAll(served_).ok());
    ASSERT_TRUE(server_.Start("127.0.0.1").ok());
  }

  // A script placed in the plugin directory, executable; returns its digest.
  std::string Place(const std::string& name, const std::string& body) {
    EXPECT_TRUE(MkdirAll(dir_).ok());
    EXPECT_TRUE(WriteFile(JoinPath(dir_, name), body, 0755).ok());
    return Md5Hex(body);
  }
  std::string Serve(const std::string& name, const std::string& body) {
    EXPECT_TRUE(WriteFile(JoinPath(served_, name), body, 0644).ok());
    return Md5Hex(body);
  }
  void Run(const MonitorItem& item) { testing::AwaitOn(loop_, runner_.PluginRun(item)); }
  // Does only the check and download of one script; nothing is executed.
  Status Check(const std::string& name, const std::string& sum) {
    return testing::AwaitOn(loop_, runner_.CheckScript(server_.Base(), dir_, name, sum));
  }
  int64_t Failed(const std::string& name) {
    auto m = stats_.GetFailedNumMap();
    // Works on a local copy of the map, and a script without a recorded failure counts as 0.
    return m.count(name) ? m[name] : 0;
  }
  int Downloads() {
    std::lock_guard lk(mu_);
    return downloads_;
  }

  testing::TempDir tmp_;
  std::string dir_, served_;
  std::mutex mu_;
  int downloads_ = 0;
  // Uses the path itself and not served_, which is still empty while members are initialised;
  // SetUp fills it later. The mutex and counter are declared earlier, so they exist before the
  // callback can run and outlive the server.
  sink::ScriptServer server_{tmp_ / "served", [this](const std::string&, int) {
                               std::lock_guard lk(mu_);
                               ++downloads_;
                             }};
  EventLoop loop_;
  ConfigHolder config_{ptest::PluginConfig(tmp_ / "plugins")};
  fetch::ProcessFetcher fetcher_{loop_, AGENT_BIN};
  RecordingSender sender_;
  PluginStats stats_;
  WorkPool pool_{loop_, 1, "test-pool"};
  // Declared last because it is built from the members above, and so it is also destroyed before
  // them.
  PluginRunner runner_{loop_, config_, fetcher_, sender_, stats_, &pool_};
};

TEST_F(PluginRunTest, DownloadsAreVerifiedBeforeTheyReplaceTheScript) {
  const std::string good = "#!/bin/sh\necho '[]'\n";
  const std::string sum = Serve("p.sh", good);
  std::string upper = sum;
  // toupper is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string old_body = "#!/bin/sh\necho old\n";
  struct Case {
    std::string label;
    std::string name;      // requested
    std::string checksum;  // assigned
    bool ok;
    std::string want_body;  // the file afterwards ("" : absent)
  };
  // A failed download or a digest mismatch must leave the directory as it was: absent stays
  // absent, and an old script keeps its old body.
  const std::vector<Case> cases = {
      {"missing, right digest", "p.sh", sum, true, good},
      {"missing, upper-case digest", "p.sh", upper, true, good},
      {"missing, wrong digest", "p.sh", std::string(32, '0'), false, ""},
      {"missing, not served", "gone.sh", sum, false, ""},
      {"stale, right digest", "p.sh", sum, true, good},
      {"stale, wrong digest", "p.sh", std::string(32, '0'), false, old_body},
      {"stale, not served", "gone.sh", sum, false, old_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(MkdirAll(dir_).ok());
    // The label is not just text: its prefix "stale" decides whether an old script is in place
    // before the check.
    if (c.label.rfind("stale", 0) == 0) Place(c.name, old_body);
    Status st = Check(c.name, c.checksum);
    EXPECT_EQ(st.ok(), c.ok) << st.error();
    const std::string path = JoinPath(dir_, c.name);
    if (c.want_body.empty()) {
      EXPECT_FALSE(Exists(path));
    } else {
      EXPECT_EQ(ReadFile(path).value(), c.want_body);
    }
    if (c.ok) {
      struct stat sb;
      ASSERT_EQ(::stat(path.c_str(), &sb), 0);
      // The mask drops the file type bits. The server's copy has mode 0644, so the execute bits
      // must be set by the check.
      EXPECT_EQ(sb.st_mode & 0777, 0755u);
    }
    if (!c.ok && c.name == "gone.sh") {
      EXPECT_THAT(st.error(), HasSubstr("StatusCode:404"));
    }
    // No temporary file stays behind.
    EXPECT_EQ(ListDir(dir_).value().size(), c.want_body.empty() ? 0u : 1u);
  }
}

TEST_F(PluginRunTest, PresentScriptWithMatchingDigestInAnyCaseIsNotDownloaded) {
  const std::string sum = Place("here.sh", "#!/bin/sh\necho '[]'\n");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Takes away the execute bits so that the check has something to restore even though the content
  // already matches. Nothing is served under this name, so trying to download would fail.
  ASSERT_TRUE(::chmod(JoinPath(dir_, "here.sh").c_str(), 0644) == 0);
  EXPECT_TRUE(Check("here.sh", sum).ok());
  EXPECT_TRUE(Check("here.sh", upper).ok());
  EXPECT_EQ(Downloads(), 0);
  struct stat sb;
  ASSERT_EQ(::stat(JoinPath(dir_, "here.sh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
}

TEST_F(PluginRunTest, OutcomesByReportType) {
  struct Case {
    std::string label;
    std::string script;  // body after the #! line
    int64_t report_type;
    int64_t timeout;
    bool failed;
    size_t updates;                    // Update calls
    std::vector<std::string> metrics;  // of the first Update, in order
    std::vector<double> values;
    size_t strings;     // StringUpdate calls
    int64_t processed;  // PluginProcessNum growth
  };
  // For type 0 the plugin's own point follows the script's values: 1 after a good run, 0 when the
  // script was killed at its limit. Other failures send nothing. In the second case the null entry
  // is skipped and the script's "metric":"x" gives way to the assigned app.check, so 2 values are
  // processed and 3 sent. A bad Timestamp rejects the whole output although the value before it
  // was already counted. Too much stdout fails the run, too much stderr does not.
  const std::vector<Case> cases = {
      {"type 0, empty array", "echo '[]'", 0, 0, false, 1, {"sys.host.plugin.timeout"}, {1}, 0, 0},
      {"type 0, values and null",
       R"(echo '[{"metric":"x","Tags":"k=v","Value":2.5,"MetricType":"gauge"},null,{"Value":7}]')",
       0,
       0,
       false,
       1,
       {"app.check", "app.check", "sys.host.plugin.timeout"},
       {2.5, 7, 1},
       0,
       2},
      {"type 0, empty output", "true", 0, 0, true, 0, {}, {}, 0, 0},
      {"type 0, fraction in Timestamp",
       R"(echo '[{"Value":1},{"Timestamp":1.5}]')",
       0,
       0,
       true,
       0,
       {},
       {},
       0,
       1},
      {"type 0, lone surrogate",
       R"(printf '%s\n' '[{"Tags":"k=\ud800","Value":3}]')",
       0,
       0,
       false,
       1,
       {"app.check", "sys.host.plugin.timeout"},
       {3, 1},
       0,
       1},
      {"type 0, exit status 1", "echo '[]'; exit 1", 0, 0, true, 0, {}, {}, 0, 0},
      {"type 0, killed at the limit",
       "echo '[]'; exec sleep 30",
       0,
       1,
       true,
       1,
       {"sys.host.plugin.timeout"},
       {0},
       0,
       0},
      {"type 1, strings", R"(echo '[{"Tags":"a=b","Value":"up"}]')", 1, 0, false, 0, {}, {}, 1, 0},
      {"type 1, numeric value", R"(echo '[{"Value":3}]')", 1, 0, false, 0, {}, {}, 0, 0},
      {"type 2, output ignored", R"(echo '[{"Value":3}]')", 2, 0, false, 0, {}, {}, 0, 0},
      {"type 2, stderr only logged", "echo oops >&2", 2, 0, false, 0, {}, {}, 0, 0},
      {"type 7, illegal", "echo '[]'", 7, 0, false, 0, {}, {}, 0, 0},
      {"stdout past its bound", "head -c 17000000 /dev/zero", 2, 0, true, 0, {}, {}, 0, 0},
      {"stderr past its bound", "head -c 2000000 /dev/zero >&2", 2, 0, false, 0, {}, {}, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Failure counts and latencies are kept per script name and last for the whole test, so each
    // case needs a name of its own.
    const std::string name = "case" + std::to_string(n++) + ".sh";
    const std::string sum = Place(name, "#!/bin/sh\n" + c.script + "\n");
    MonitorItem item = ptest::Item(name, sum, c.report_type, 60);
    item.set_scripttimeout(c.timeout);
    // Assigns into the existing object, because runner_ was built with that one.
    sender_ = RecordingSender();
    // The counter runs on across cases, so only its growth is compared.
    const int64_t processed = stats_.PluginProcessNum();
    Run(item);
    EXPECT_EQ(Failed(name), c.failed ? 1 : 0);
    EXPECT_EQ(stats_.GetCurrentLatencyMap().count(name), 1u);
    EXPECT_EQ(stats_.PluginProcessNum() - processed, c.processed);
    ASSERT_EQ(sender_.updates.size(), c.updates);
    EXPECT_EQ(sender_.strings.size(), c.strings);
    if (!c.updates) continue;
    const auto& sent = sender_.updates[0];
    ASSERT_EQ(sent.size(), c.metrics.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].Metric, c.metrics[i]);
      EXPECT_EQ(sent[i].Value, c.values[i]);
      // The endpoint comes from the configured Ip and the frequency from the assignment. No script
      // that succeeds here prints a Timestamp, so the runner has to supply it.
      EXPECT_EQ(sent[i].Endpoint, "127.0.0.2");
      EXPECT_EQ(sent[i].Frequency, 60);
      EXPECT_GT(sent[i].Timestamp, 0);
    }
    // The plugin's own point comes last. Its tag carries the metric name of the assignment, not
    // the script name.
    const MetricValue& point = sent.back();
    EXPECT_EQ(point.Tags, "plugin=app.check");
    EXPECT_EQ(point.MetricType, "");
  }
}

// An output above the inline bound is read on the pool, with the same outcome.
TEST_F(PluginRunTest, LargeOutputIsReadOffTheLoop) {
  const std::string sum =
      Place("big.sh",
            "#!/bin/sh\nprintf '['\ni=0\nwhile [ $i -lt 5000 ]; do\n"
            "  printf '{\"Tags\":\"k=v%d\",\"Value\":%d,\"MetricType\":\"gauge\"},' $i $i\n"
            "  i=$((i+1))\ndone\nprintf '{\"Tags\":\"k=\\udc00\",\"Value\":-1}]\\n'\n");
  const int64_t processed = stats_.PluginProcessNum();
  Run(ptest::Item("big.sh", sum, 0));
  // The loop prints 5000 values and the final printf one more. The plugin's own point is sent but
  // not counted as processed, hence 5001 here and 5002 below.
  EXPECT_EQ(stats_.PluginProcessNum() - processed, 5001);
  ASSERT_EQ(sender_.updates.size(), 1u);
  const auto& sent = sender_.updates[0];
  ASSERT_EQ(sent.size(), 5002u);  // and the plugin's own point
  EXPECT_EQ(sent[4999].Tags, "k=v4999");
  EXPECT_EQ(sent[4999].Value, 4999);
  // The unpaired surrogate arrives as EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD, and does not spoil the rest of the output.
  EXPECT_EQ(sent[5000].Tags, "k=\xEF\xBF\xBD");
  EXPECT_EQ(sent[5000].Value, -1);
  EXPECT_EQ(Failed("big.sh"), 0);
}

TEST_F(PluginRunTest, StringValuesTakeTheirOwnCallNumericOnesAreHandedOverOnce) {
  const std::string sum =
      Place("s.sh", "#!/bin/sh\necho '[{\"Tags\":\"a=b\",\"Value\":\"up\"}]'\n");
  Run(ptest::Item("s.sh", sum, 1));
  ASSERT_EQ(sender_.strings.size(), 1u);
  ASSERT_EQ(sender_.strings[0].size(), 1u);
  const StringValue& v = sender_.strings[0][0];
  EXPECT_EQ(v.metric(), "app.check");
  EXPECT_EQ(v.endpoint(), "127.0.0.2");
  EXPECT_EQ(v.tags(), "a=b");
  EXPECT_EQ(v.value(), "up");
  EXPECT_GT(v.timestamp(), 0);

  // Numeric values are handed over once; the engine carries them to the gray cluster as well.
  config_.Publish(ptest::PluginConfig(dir_, "gray.example:8433"));
  const std::string sum0 = Place("n.sh", "#!/bin/sh\necho '[{\"Value\":4}]'\n");
  Run(ptest::Item("n.sh", sum0, 0));
  // The string run before made no numeric call, so this single entry belongs to the second run. It
  // holds the script's 4 and the plugin's own point.
  ASSERT_EQ(sender_.updates.size(), 1u);
  EXPECT_EQ(sender_.updates[0].size(), 2u);
}

TEST_F(PluginRunTest, BadAssignmentsFailBeforeAnyFileOperation) {
  auto& log = testing::LogCapture::Shared();
  struct Case {
    std::string names, sums, line;
  };
  // In the second case the trailing comma yields an empty second name. Names and sums both number
  // two there, so the count check alone would let it through.
  const std::vector<Case> cases = {
      {"../evil.sh", "00", "refused script name"},
      {"ok.sh,", "00,11", "refused script name"},
      {"a.sh,b.sh", "00", "number of scripts is not equal number of md5sum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // Limits the log search to this case, since the first two expect the same text.
    const size_t mark = log.Mark();
    Run(ptest::Item(c.names, c.sums));
    // The failure is recorded under the whole name list as assigned, not under a single script.
    EXPECT_EQ(Failed(c.names), 1);
    EXPECT_THAT(log.Since(mark), HasSubstr(c.line));
    EXPECT_FALSE(Exists(dir_)) << "the plugin directory was touched";
  }
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(PluginRunTest, MissingScriptIsDownloadedAndRunInTheSameRun) {
  const std::string sum = Serve("fresh.sh", "#!/bin/sh\necho '[{\"Value\":9}]'\n");
  MonitorItem item = ptest::Item("fresh.sh", sum);
  // The assignment itself says where to download from. The plugin directory does not exist yet at
  // this point, so the run also has to create it.
  item.set_downloaddomainname(server_.Base());
  Run(item);
  EXPECT_EQ(Downloads(), 1);
  ASSERT_EQ(sender_.updates.size(), 1u);
  // The script's 9 and the plugin's own point.
  EXPECT_EQ(sender_.updates[0].size(), 2u);
  EXPECT_EQ(Failed("fresh.sh"), 0);
}

}  // namespace
}  // namespace agent::plugins
