// Keyword patterns, the first-match rule, the keyword poller and the collector.
#include "klog/keywords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/task.h"
#include "config/config.h"
#include "klog/follower.h"
#include "klog/watcher.h"
#include "klog_testing.h"
#include "support/log_capture.h"

namespace agent::klog {
namespace {

using agent::testing::LogCapture;
using ::testing::HasSubstr;
using testing::Reply;
using testing::ScriptedHbs;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Builds the keyword list directly, without a server reply. Ids run from 1, but searches address a
// keyword by its position in the list, which starts at 0.
std::vector<KlogConf> Keywords(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<KlogConf> out;
  int64_t id = 1;
  for (const auto& [name, shortname] : list) out.push_back(KlogConf{id++, name, "", shortname});
  return out;
}

// A kInvalid case also states that the pattern must not compile; the other outcomes require that
// it does.
struct PatternCase {
  const char* pattern;
  std::string subject;
  MatchOutcome want;
};

// All patterns sit in one set, so a pattern that fails to compile or runs into the limit must not
// disturb its neighbours.
TEST(KeywordSet, CompilesPatternsOnceAndBoundsEverySearch) {
  auto& log = LogCapture::Shared();
  // The "!" keeps (a+)+$ from matching, and a backtracking matcher would then try every way to
  // split the 40 letters into groups, 2^39 for the full run alone.
  const std::string runaway = std::string(40, 'a') + "!";
  const PatternCase cases[] = {
      {"Out of memory", "Out of memory: Killed process 4242 (java)", MatchOutcome::kMatch},
      {"I/O error.*sd[a-z]", "blk_update_request: I/O error, dev sdb, sector 8",
       MatchOutcome::kMatch},
      {"(?i)segfault at", "app[12]: SEGFAULT AT 0 ip 0", MatchOutcome::kMatch},
      {"(?<dev>sd[a-z]+)\\d", "EXT4-fs (sda1): mounted", MatchOutcome::kMatch},
      {"\\d+ MB", "no numbers here", MatchOutcome::kNoMatch},
      {"^panic", "not at the start: panic", MatchOutcome::kNoMatch},
      {"Ä+rger", "Ärger mit \xff\xfe ungültigen Bytes", MatchOutcome::kMatch},
      {"", "the empty pattern matches every line", MatchOutcome::kMatch},
      {"([a-z]+", "an unbalanced group", MatchOutcome::kInvalid},
      {"x{2,1}", "a reversed repeat", MatchOutcome::kInvalid},
      {"(a+)+$", runaway, MatchOutcome::kLimit},  // exponential backtracking, cut off
  };
  std::vector<KlogConf> items;
  // Keeps the order of the cases, so index i means the same pattern in the set and in the table.
  // The short name "t" shows up in the log texts below.
  for (const PatternCase& c : cases) items.push_back(KlogConf{0, c.pattern, "", "t"});
  const size_t mark = log.Mark();
  KeywordSet set(items);
  MatchScratch scratch;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(set.compiled(i), cases[i].want != MatchOutcome::kInvalid) << cases[i].pattern;
    // Twice: the outcome is stable and a limit is logged only once.
    EXPECT_EQ(set.Search(i, cases[i].subject, scratch), cases[i].want) << cases[i].pattern;
    EXPECT_EQ(set.Search(i, cases[i].subject, scratch), cases[i].want) << cases[i].pattern;
  }
  const std::string text = log.Since(mark);
  // Two patterns are invalid and each is searched twice, yet there are two messages and not four:
  // a failure is reported per pattern, not per search.
  EXPECT_EQ(Count(text, "does not compile"), 2u) << text;
  EXPECT_THAT(text, HasSubstr("keyword ([a-z]+ (t) does not compile"));
  EXPECT_EQ(Count(text, "gave up on a line"), 1u) << text;
  EXPECT_THAT(text, HasSubstr("keyword (a+)+$ (t) gave up on a line, counted as no match"));
  // Index 8 is the unbalanced group "([a-z]+". A case inserted above it in the table shifts this
  // number.
  EXPECT_FALSE(set.compile_error(8).empty());
}

// The result is a position in the list, so the order of the keywords decides when several match.
TEST(KeywordSet, FirstMatchingKeywordWins) {
  KeywordSet set(Keywords({{"([bad", "bad"},
                           {"(x+x+)+$", "slow"},
                           {"oom-killer", "oomkiller"},
                           {"Out of memory", "oom"},
                           {"memory", "mem"}}));
  MatchScratch scratch;
  // A pattern that does not compile and one that gives up are passed over.
  EXPECT_EQ(
      set.FirstMatch("Out of memory: Killed process 1 " + std::string(30, 'x') + " .", scratch), 3);
  // Positions 2, 3 and 4 all match this line; the lowest one is returned.
  EXPECT_EQ(set.FirstMatch("java invoked oom-killer: Out of memory", scratch), 2);
  // "Out of memory" needs the whole phrase, so just the last keyword, position 4, matches.
  EXPECT_EQ(set.FirstMatch("memory only", scratch), 4);
  EXPECT_EQ(set.FirstMatch("nothing at all", scratch), -1);
}

std::vector<std::string> Names(const KlogConfCache& cache) {
  std::vector<std::string> out;
  for (const KlogConf& k : cache.GetItems()->items()) out.push_back(k.ShortName);
  return out;
}

// The four scripted replies are used up at 0, 300, 600 and 900 seconds of simulated time: a list,
// an empty reply, a failed call and a new list.
TEST(UpdateKlogConf, PollsEveryPeriodAndKeepsTheKeywordsOnAnEmptyReplyOrAFailure) {
  auto& log = LogCapture::Shared();
  SimEnv env;
  EventLoop loop(env);
  // cfg, cache and hbs are declared after the scope and so are destroyed before it. The polling
  // task uses them, which is why the test stops it and lets it end first.
  Scope scope(loop);
  GlobalConfig c;
  c.Ip = "127.0.0.2";
  ConfigHolder cfg(c);
  KlogConfCache cache;
  ScriptedHbs hbs;
  hbs.replies.push_back(Reply({{"Out of memory", "oom"}, {"I/O error", "io"}}));
  hbs.replies.push_back(Reply({}, "session-2"));
  hbs.replies.push_back(std::nullopt);
  hbs.replies.push_back(Reply({{"panic", "panic"}}));

  const size_t mark = log.Mark();
  // Spawn runs the task up to its first wait, so the first reply is in the cache before the loop
  // has run at all.
  scope.Spawn(UpdateKlogConf(scope, hbs, cfg, cache));
  EXPECT_EQ(hbs.ips.size(), 1u) << "the first fetch is immediate";
  EXPECT_TRUE(cache.inited());
  EXPECT_THAT(Names(cache), ::testing::ElementsAre("oom", "io"));

  // One second short of the period nothing may happen; the next second completes 300 and brings
  // the second fetch.
  loop.RunFor(std::chrono::seconds(299));
  EXPECT_EQ(hbs.ips.size(), 1u);
  loop.RunFor(std::chrono::seconds(1));
  EXPECT_EQ(hbs.ips.size(), 2u);
  EXPECT_THAT(Names(cache), ::testing::ElementsAre("oom", "io")) << "an empty reply keeps them";
  loop.RunFor(std::chrono::seconds(300));
  EXPECT_EQ(hbs.ips.size(), 3u);
  EXPECT_THAT(Names(cache), ::testing::ElementsAre("oom", "io")) << "a failure keeps them";
  loop.RunFor(std::chrono::seconds(300));
  EXPECT_THAT(Names(cache), ::testing::ElementsAre("panic")) << "a new list replaces them whole";
  EXPECT_THAT(hbs.ips, ::testing::Each(std::string("127.0.0.2")));

  const std::string text = log.Since(mark);
  // The first number is how many keywords arrived, the second which fetch it was. Fetches that
  // bring nothing are counted too, so the last list below comes with count:4.
  EXPECT_THAT(text, HasSubstr("[cron][UpdataKlogConf] 2 klog config updated, count:1\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is "
                              "none,SessionId: session-2"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdataKlogConf] no klog config be found in count 2"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdataKlogConf] klog config update failed in count "
                              "3: rpc error: code = Unavailable desc = down"));
  EXPECT_THAT(text, HasSubstr("[cron][UpdataKlogConf] 1 klog config updated, count:4\n"));
  scope.Stop();
  // Running for zero seconds gives the loop a turn to finish the stopped task before the active
  // ones are counted.
  loop.RunFor(std::chrono::seconds(0));
  EXPECT_EQ(scope.Active(), 0u);
}

TEST(KernelLogCollector, OneValuePerMatchOrASingleZeroPerKeyword) {
  KlogConfCache cache;
  KernelLogAlarm alarms;
  EXPECT_TRUE(KernelLog(cache, alarms).empty()) << "nothing before the first keywords";

  // The pattern that does not compile is counted here and reported later with value 0, since the
  // collector goes by the assigned list and not by what can match.
  ASSERT_EQ(cache.UpdateKlogConfCache(
                Reply({{"Out of memory", "oom"}, {"I/O error", "io"}, {"([bad", "bad"}})),
            3);
  // Alarms are stored under the pattern, while the tag of a value carries the short name.
  for (int i = 0; i < 3; ++i) alarms.AppendData("Out of memory");
  alarms.AppendData("a keyword no longer assigned");

  // Turns each value into "tags=value". The tag text is itself "type=oom", so a match reads
  // "type=oom=1".
  auto Flat = [](const MetricValues& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
      EXPECT_EQ(v->Metric, "sys.host.kernel.log");
      EXPECT_EQ(v->MetricType, "gauge");
      out.push_back(v->Tags + "=" + std::to_string(static_cast<int>(v->Value)));
    }
    return out;
  };
  // Three alarms give three values of 1, not one value of 3; a keyword without alarms gives one
  // value of 0. The alarm of the unassigned keyword yields nothing.
  EXPECT_THAT(
      Flat(KernelLog(cache, alarms)),
      ::testing::ElementsAre("type=oom=1", "type=oom=1", "type=oom=1", "type=io=0", "type=bad=0"));
  EXPECT_TRUE(alarms.empty()) << "a collection forgets the alarms, also those of old keywords";
  EXPECT_THAT(Flat(KernelLog(cache, alarms)),
              ::testing::ElementsAre("type=oom=0", "type=io=0", "type=bad=0"));
}

}  // namespace
}  // namespace agent::klog
