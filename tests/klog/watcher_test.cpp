// The watcher's tasks on simulated time: the follower starts once keywords arrive, and the
// collector reports what it matched.
#include "klog/watcher.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/file.h"
#include "klog_testing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::klog {
namespace {

using namespace std::chrono_literals;

// The steps run on simulated time: a failed fetch at 0 s, a good one at 300 s, a new line at 305 s
// and the collection at 307 s.
TEST(KernelLogWatcher, FollowsOnceKeywordsArriveAndReportsMatches) {
  auto& log = agent::testing::LogCapture::Shared();
  agent::testing::TempDir dir;
  SimEnv env;
  EventLoop loop(env);
  GlobalConfig c;
  c.Ip = "127.0.0.2";
  ConfigHolder cfg(c);
  testing::ScriptedHbs hbs;
  hbs.replies.push_back(std::nullopt);  // the first fetch fails
  hbs.replies.push_back(testing::Reply({{"Out of memory", "oom"}}));
  const std::string messages = dir / "messages";
  // Two lines are written because a single line in a newly opened file is taken as new, and the
  // old match would then be reported.
  ASSERT_TRUE(WriteFile(messages, testing::KernelLine("Out of memory: old") + "\n" +
                                      testing::KernelLine("old too") + "\n")
                  .ok());

  KernelLogWatcher w(loop, hbs, cfg, {.kernel_log = messages, .poll_period_s = 300});
  const size_t mark = log.Mark();
  w.StartPoller();
  // The follower keeps its record in this directory, under the name kernel.record that is read at
  // the end.
  w.StartFollower(dir.path());
  loop.RunFor(60s);
  EXPECT_FALSE(w.cache().inited());
  EXPECT_TRUE(w.KernelLog()->empty()) << "no keywords, no values";
  EXPECT_EQ(log.Since(mark).find("start to collect"), std::string::npos);

  loop.RunFor(245s);  // the second fetch at 300 s, the follower's next look within 3 s
  ASSERT_TRUE(w.cache().inited());
  EXPECT_NE(log.Since(mark).find("[INFO][sys][CollectKernelLog] Klog Config init finished,start "
                                 "to collect!"),
            std::string::npos);
  // Appended once the follower has had time to open the file; a line already present at that
  // moment would count as seen.
  ASSERT_TRUE(
      AppendFile(messages, testing::KernelLine("Out of memory: Killed process 9") + "\n").ok());
  loop.RunFor(2s);
  CollectorResult values = w.KernelLog();
  ASSERT_TRUE(values.has_value());
  // One value means that the old "Out of memory" line was skipped.
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0]->Tags, "type=oom");
  EXPECT_EQ((*values)[0]->Value, 1);
  EXPECT_EQ(*ReadFile(dir / "kernel.record"),
            testing::KernelLine("Out of memory: Killed process 9"));

  w.Stop();
  // Gives the stopped tasks a turn on the loop, so that they have ended when they are counted.
  loop.RunFor(0s);
  EXPECT_EQ(w.ActiveTasks(), 0u);
}

}  // namespace
}  // namespace agent::klog
