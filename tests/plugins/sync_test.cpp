// Plugin synchronisation: reconciling the schedulers by checksum, cleaning the plugin directory,
// publishing the process and port lists, the periodic fetch and the gauges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "base/file.h"
#include "plugins/plugins.h"
#include "plugins_testing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using ptest::Item;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Stands in for the heartbeat service with scripted answers. MinePlugins hands out the queued
// replies in order and fails with "no reply" once the queue is empty; the other calls fail at
// once.
class FakeHbs : public HbsApi {
 public:
  Task<Result<zantor3lite::MonitorItemsResponse>> MinePlugins(std::string ip) override {
    ips.push_back(ip);
    // Only with a loop set is the call timed and delayed. The time is taken before the wait, so
    // `times` holds when each call began, not when it was answered.
    if (loop) {
      times.push_back(loop->env().Mono());
      // The call takes a little real work: the answer comes `delay` later.
      auto answer = AwaitCallback<bool>(
          [this](std::function<void(bool)> done) { loop->After(delay, [done] { done(true); }); });
      co_await answer;
    }
    if (replies.empty()) co_return Error{"no reply"};
    // The reply is moved out first because pop_front destroys the element.
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
  Task<Result<zantor3lite::HeartbeatAliveResponse>> MineHeartbeatAlive(int64_t,
                                                                       std::string) override {
    co_return Error{"unused"};
  }
  Task<Result<zantor3lite::KernelLogConfResponse>> MineKernelLogKeywords(std::string) override {
    co_return Error{"unused"};
  }
  Task<Status> ReportVersion(std::string, std::string) override { co_return Error{"unused"}; }

  // One entry is used up per MinePlugins call, front first; an Error entry makes that call fail.
  std::deque<Result<zantor3lite::MonitorItemsResponse>> replies;
  std::vector<std::string> ips;
  // When set: the time of every call, and how long each takes to answer.
  EventLoop* loop = nullptr;
  std::chrono::milliseconds delay{0};
  std::vector<MonoTime> times;
};

// Copies the items in the given order and keeps duplicates, which the duplicate-checksum case
// depends on.
zantor3lite::MonitorItemsResponse Reply(const std::vector<MonitorItem>& items) {
  zantor3lite::MonitorItemsResponse r;
  for (const auto& i : items) *r.add_monitoritems() = i;
  return r;
}

// Members are built in declaration order, and plugins_ takes references to several declared above
// it, so it has to stay below them.
class SyncTest : public ::testing::Test {
 protected:
  // Sets the logger up before the test body, so that lines logged by the first Apply are captured
  // too.
  void SetUp() override { testing::LogCapture::Shared(); }
  // Lists the scheduled checksums. Each use also checks that the record map and the scheduler map
  // have the same size.
  std::vector<std::string> Keys() {
    std::vector<std::string> k;
    for (const auto& [key, s] : plugins_.schedulers()) k.push_back(key);
    EXPECT_EQ(plugins_.plugins().size(), plugins_.schedulers().size());
    return k;
  }

  testing::TempDir tmp_;
  SimEnv env_;
  EventLoop loop_{env_};
  // The "plugins" directory is only named here, not created; a test that needs files in it makes
  // it first.
  ConfigHolder config_{ptest::PluginConfig(tmp_ / "plugins")};
  FakeHbs hbs_;
  Assignments assignments_;
  fetch::ProcessFetcher fetcher_{loop_, AGENT_BIN};
  ptest::RecordingSender sender_;
  PluginStats stats_;
  PluginRunner runner_{loop_, config_, fetcher_, sender_, stats_};
  metrics::Registry registry_;
  Plugins plugins_{loop_, config_, hbs_, assignments_, runner_, &registry_};
};

TEST_F(SyncTest, SchedulersFollowTheChecksumText) {
  auto& log = testing::LogCapture::Shared();
  plugins_.Apply(Reply({Item("a.sh", "m1", 0, 0), Item("b.sh", "m2")}));
  EXPECT_THAT(Keys(), UnorderedElementsAre("m1", "m2"));
  EXPECT_EQ(plugins_.plugins().at("m1").frequency(), 60);  // 0 became 60 in the record
  // Holding the scheduler here lets the test ask whether it was stopped after the map has dropped
  // it.
  auto first_a = plugins_.schedulers().at("m1");
  auto first_b = plugins_.schedulers().at("m2");

  // The same assignment again: nothing restarts, even with other fields changed.
  MonitorItem changed = Item("b.sh", "m2", 1, 5);
  plugins_.Apply(Reply({Item("a.sh", "m1"), changed}));
  // Comparing pointers shows that the very same scheduler was kept, not replaced by an equal one.
  EXPECT_EQ(plugins_.schedulers().at("m1"), first_a);
  EXPECT_EQ(plugins_.schedulers().at("m2"), first_b);
  // Still the value from the first reply: with a known checksum the new item does not overwrite
  // the record.
  EXPECT_EQ(plugins_.plugins().at("m2").reporttype(), 0);
  EXPECT_FALSE(first_b->stopped());

  // A new checksum: the old scheduler is stopped, a new one runs.
  plugins_.Apply(Reply({Item("a.sh", "m1"), Item("b.sh", "m3")}));
  EXPECT_THAT(Keys(), UnorderedElementsAre("m1", "m3"));
  EXPECT_TRUE(first_b->stopped());
  EXPECT_FALSE(first_a->stopped());

  // Duplicate checksums: the later item is the one scheduled; an empty checksum is never.
  plugins_.ClearAllPlugins();
  EXPECT_TRUE(first_a->stopped());
  plugins_.Apply(Reply({Item("x.sh", "m9"), Item("y.sh", "m9"), Item("z.sh", "")}));
  EXPECT_THAT(Keys(), UnorderedElementsAre("m9"));
  EXPECT_EQ(plugins_.plugins().at("m9").scriptname(), "y.sh");

  // No items at all: everything stops.
  auto last = plugins_.schedulers().at("m9");
  // The log is shared by the tests of this process, so the mark limits the search to what this
  // Apply writes.
  const size_t mark = log.Mark();
  plugins_.Apply(Reply({}));
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(last->stopped());
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[cron][syncMinePlugins] mine plugins is null,clear all plugins"));
}

// A file stays when its name occurs anywhere in an item's script name, even if that item is not
// scheduled.
TEST_F(SyncTest, DirectoryKeepsOnlyNamesMentionedByAnAssignment) {
  const std::string dir = tmp_ / "plugins";
  ASSERT_TRUE(MkdirAll(dir + "/sub").ok());
  ASSERT_TRUE(MkdirAll(dir + "/emptydir").ok());
  for (const char* f : {"a.sh", "b.sh", "keep.sh", "sub/inner", ".download-old.sh-1"})
    ASSERT_TRUE(WriteFile(dir + "/" + f, "x").ok());

  ::testing::internal::CaptureStdout();
  // "a.sh" is kept because "xa.sh,c.sh" contains it, and "keep.sh" although its item has an empty
  // checksum. "b.sh" and the old download file occur in neither name and go.
  plugins_.Apply(Reply({Item("xa.sh,c.sh", "m1,m2"), Item("keep.sh", "")}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(ListDir(dir).value(), UnorderedElementsAre("a.sh", "keep.sh", "sub"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: b.sh\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: emptydir\n"));
  // "sub" still holds "inner", so it cannot be removed; the failure is reported and the other
  // entries are still handled.
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Fail to delete file: sub\n"));

  // No items: every entry not named goes.
  ::testing::internal::CaptureStdout();
  plugins_.Apply(Reply({}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(ListDir(dir).value(), UnorderedElementsAre("sub"));
}

TEST_F(SyncTest, MissingDirectoryIsCreatedAndUnlistableOneSkipsOnlyTheCleanUp) {
  const std::string dir = tmp_ / "plugins";
  EXPECT_FALSE(Exists(dir));
  plugins_.Apply(Reply({Item("a.sh", "m1")}));
  EXPECT_TRUE(IsDir(dir));

  // The directory path names a file: clean-up is skipped, everything else happens.
  std::filesystem::remove_all(dir);
  // A plain file at this path exists but cannot be listed, unlike the missing directory above,
  // which Apply creates.
  ASSERT_TRUE(WriteFile(dir, "not a directory").ok());
  zantor3lite::MonitorItemsResponse r = Reply({Item("b.sh", "m2")});
  r.add_monitorports(22);
  ::testing::internal::CaptureStdout();
  plugins_.Apply(r);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Read dir error: " + dir));
  EXPECT_THAT(Keys(), UnorderedElementsAre("m2"));
  EXPECT_EQ(*assignments_.Ports(), PortList{22});

  EXPECT_TRUE(IsRootDir("/"));
  // The root is recognised by where a path leads, not by its spelling: the link and "/tmp/.." both
  // end at "/".
  std::filesystem::create_directory_symlink("/", tmp_ / "root-link");
  EXPECT_TRUE(IsRootDir(tmp_ / "root-link"));
  EXPECT_TRUE(IsRootDir("/tmp/.."));
  EXPECT_FALSE(IsRootDir(tmp_.path()));
}

TEST_F(SyncTest, EmptyPluginDirDisablesPluginsButPublishesTheLists) {
  auto& log = testing::LogCapture::Shared();
  // Starts one scheduler while plugins are enabled, so that the later empty key list shows it was
  // removed.
  plugins_.Apply(Reply({Item("a.sh", "m1")}));
  ASSERT_EQ(Keys().size(), 1u);
  GlobalConfig cfg = ptest::PluginConfig("");
  config_.Publish(cfg);
  zantor3lite::MonitorItemsResponse r = Reply({Item("a.sh", "m1")});
  auto* p = r.add_monitorprocesses();
  p->set_processname("sshd");
  p->set_processtype(1);
  const size_t mark = log.Mark();
  plugins_.Apply(r);
  // The second Apply gives the message a chance to appear twice.
  plugins_.Apply(r);
  EXPECT_TRUE(Keys().empty());
  ASSERT_EQ(assignments_.Processes()->size(), 1u);
  EXPECT_EQ((*assignments_.Processes())[0].processname(), "sshd");
  const std::string text = log.Since(mark);
  const std::string line = "plugin.dir is empty: plugins are disabled";
  ASSERT_THAT(text, HasSubstr(line));
  // First and last position agree only if the line occurs once; the assertion before rules out
  // that both found nothing.
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged more than once";
}

TEST_F(SyncTest, FetchesEveryIntervalAndExportsTheGauges) {
  // The figures are stored before SyncMinePlugins because the export is checked without running
  // the loop.
  stats_.UpdateFailedNum("a.sh");
  // A run that began 42 ms ago and ends now; as the only sample it is both the current and the
  // maximum latency.
  stats_.UpdateLatency(env_.Mono() - 42ms, env_.Mono(), "a.sh");
  // With a period of 3600 s the plugin does not come due in the roughly one minute simulated here.
  zantor3lite::MonitorItemsResponse r = Reply({Item("a.sh", "m1", 0, 3600)});
  r.add_monitorports(8080);
  hbs_.replies.push_back(Error{"down"});
  hbs_.replies.push_back(r);

  plugins_.SyncMinePlugins();
  // The export runs at once.
  const std::string text = registry_.Exposition();
  EXPECT_THAT(text, HasSubstr("sys_host_plugin_fail_num{plugin=\"plugin=a.sh\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("sys_host_plugin_current_latency{plugin=\"plugin=a.sh\"} 42\n"));
  EXPECT_THAT(text, HasSubstr("sys_host_plugin_max_latency{plugin=\"plugin=a.sh\"} 42\n"));

  // Stops just short of the 30 s interval, to show that nothing is fetched at start.
  loop_.RunFor(29s);
  EXPECT_TRUE(hbs_.ips.empty());
  loop_.RunFor(2s);  // the first fetch, one interval after start: it fails, nothing changes
  ASSERT_EQ(hbs_.ips.size(), 1u);
  EXPECT_EQ(hbs_.ips[0], "127.0.0.2");
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(assignments_.Ports()->empty());
  // At 61 s the second fetch, due at 60 s, has taken the good reply: one failure does not end the
  // loop.
  loop_.RunFor(30s);
  EXPECT_EQ(hbs_.ips.size(), 2u);
  EXPECT_THAT(Keys(), UnorderedElementsAre("m1"));
  EXPECT_EQ(*assignments_.Ports(), PortList{8080});

  plugins_.Stop();
  // The stopped tasks need the loop to run once more before they end and the count drops to zero.
  loop_.RunFor(1s);
  EXPECT_EQ(plugins_.ActiveTasks(), 0u);
  // Stop leaves the scheduler in the map; it is only stopped.
  EXPECT_TRUE(plugins_.schedulers().at("m1")->stopped());
}

// A cycle that takes a while (a slow call, a large directory) does not push the next fetch back:
// fetches stay one period apart, for short and for defaulted periods alike.
TEST_F(SyncTest, FetchesComeOnePeriodApartWhateverACycleTakes) {
  // 0 stands for an unset interval and is expected to act as 60 s.
  for (int64_t interval : {5, 2, 0}) {
    SCOPED_TRACE(interval);
    config_.Update([&](GlobalConfig& c) { c.Heartbeat.Interval = interval; });
    const auto period = std::chrono::seconds(interval > 0 ? interval : 60);
    FakeHbs hbs;
    hbs.loop = &loop_;
    hbs.delay = 300ms;
    // Each interval gets its own instance, built after the configuration changed; the fixture's
    // plugins_ is not started here.
    Plugins plugins{loop_, config_, hbs, assignments_, runner_, nullptr};
    plugins.SyncMinePlugins();
    // Long enough for three fetches and too short for a fourth. With 2 s it runs 7.5 s: fetches
    // come near 2, 4 and 6, the next would be at 8. If the 300 ms answer were added to the period,
    // the gaps would be 2.3 s.
    loop_.RunFor(period * 3 + 1500ms);
    plugins.Stop();
    // Lets the stopped tasks finish while `hbs` and `plugins`, local to this pass, still exist.
    loop_.RunFor(1s);
    ASSERT_EQ(hbs.times.size(), 3u);
    for (size_t i = 1; i < hbs.times.size(); ++i)
      EXPECT_EQ(hbs.times[i] - hbs.times[i - 1], period)
          << "between fetch " << i - 1 << " and " << i;
  }
}

}  // namespace
}  // namespace agent::plugins
