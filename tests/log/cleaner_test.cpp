/*
 * Runs single cleaning passes over a temporary directory and checks which files survive and what
 * the cleaner logs. Each test creates files with chosen names and ages, calls CleanPass with its
 * settings and a fixed time, then compares the directory listing. Two rules are covered. The age
 * rule removes prefixed files older than the retention, which is at least an hour. The count rule
 * reads a number from the name after 13 characters and removes files whose number lies below the
 * highest one minus the budget, Logtotalsize / Logsize.
 */
#include "log/cleaner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "log/log_test_util.h"

namespace agent::log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Exists;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadAll;
using testing::SetMtime;
using testing::TempDir;
using testing::WriteFile;

using TimePoint = std::chrono::system_clock::time_point;

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cleaner's own lines go to a logger of their own, away from the cleaned directory.
    (void)InitLogger(logs.path(), "t_", ".log", 50, "DEBUG");
    // File ages and the pass use this one instant, so the time a test takes to run cannot shift a
    // result.
    now = std::chrono::system_clock::now();
  }

  // Creates a file `age` before `now`.
  void Make(const std::string& name, std::chrono::seconds age = std::chrono::seconds(10)) {
    WriteFile(dir / name, "x");
    // Set after the write, which itself updates the modification time. The default age of 10
    // seconds is far below the one-hour minimum, so such files are left to the count rule.
    SetMtime(dir / name, now - age);
  }

  CleanSettings Holder(std::string prefix, int64_t size, int64_t total, int64_t retention) {
    CleanSettings c;
    c.Logdir = dir.path();
    c.Logprefix = std::move(prefix);
    c.Logsize = size;
    c.Logtotalsize = total;
    c.Logretention = retention;
    return c;
  }

  // Lists subdirectories too, but not their contents. Directory iteration has no fixed order, so
  // the names are sorted for exact comparison.
  std::vector<std::string> Remaining() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Flushes first so that the lines just logged are in the file. Returns the log since the start
  // of the test, not just that of the last pass.
  std::string AgentLog() {
    Flush();
    return ReadAll(LogName(logs.path(), "t_", ".log", 0));
  }

  // The prefix and the date fill exactly 13 characters, so the number the cleaner reads is i:
  // "agent2024010515.log" gives 15.
  static std::string Indexed(int i) { return "agent20240105" + std::to_string(i) + ".log"; }

  TempDir dir, logs;
  TimePoint now;
};

TEST_F(CleanerTest, CountBudgetKeepsTheHighestIndexes) {
  for (int i = 0; i <= 15; ++i) Make(Indexed(i));
  Make("fatal.log");
  Make("other.txt");
  // A directory with the right prefix. Counted as a file it would have the number 10599, and every
  // log here would fall below the cutoff.
  std::filesystem::create_directory(dir / "agentdir2024010599");
  CleanSettings h = Holder("agent", 50, 500, 86400);  // budget 10

  CleanPass(h, now);

  std::vector<std::string> want = {"agentdir2024010599", "fatal.log", "other.txt"};
  // The cutoff is 15 - 10 = 5 and number 5 itself stays, so a budget of 10 keeps eleven files.
  for (int i = 5; i <= 15; ++i) want.push_back(Indexed(i));
  std::sort(want.begin(), want.end());
  EXPECT_THAT(Remaining(), ElementsAreArray(want));
  std::string log = AgentLog();
  for (int i = 0; i <= 4; ++i)
    EXPECT_THAT(log,
                HasSubstr("[INFO][cron][CleanLog] remove log " + (dir / Indexed(i)) + " success"));
  EXPECT_THAT(log, Not(HasSubstr(Indexed(5))));
}

// The cutoff equals the highest number, 15. The date plays no part in the comparison, so the file
// of the other day with the same number stays as well.
TEST_F(CleanerTest, ZeroBudgetKeepsOnlyTheHighestNumber) {
  for (int i = 0; i <= 15; ++i) Make(Indexed(i));
  Make("agent2024010415.log");  // another day, same number 15
  CleanSettings h = Holder("agent", 50, 0, 86400);
  CleanPass(h, now);
  EXPECT_THAT(Remaining(), ElementsAre("agent2024010415.log", Indexed(15)));
}

TEST_F(CleanerTest, AgeRuleWithRetentionRaisedToAnHour) {
  Make(Indexed(0), std::chrono::hours(2));
  Make(Indexed(1), std::chrono::minutes(59));
  Make("fatal.log", std::chrono::hours(48));
  // A retention of 0 acts as 3600 seconds: the file of two hours goes, the one of 59 minutes
  // stays. fatal.log is older still but lacks the prefix.
  CleanSettings h = Holder("agent", 50, 500, 0);
  CleanPass(h, now);
  EXPECT_THAT(Remaining(), ElementsAre(Indexed(1), "fatal.log"));
  EXPECT_THAT(AgentLog(), HasSubstr("remove log " + (dir / Indexed(0)) + " success"));
}

TEST_F(CleanerTest, RetentionAboveAnHourIsKept) {
  Make(Indexed(0), std::chrono::hours(3));
  Make(Indexed(1), std::chrono::minutes(90));
  // At 7200 seconds the file of 90 minutes stays; it would go if the one-hour minimum replaced the
  // setting.
  CleanSettings h = Holder("agent", 50, 500, 7200);
  CleanPass(h, now);
  EXPECT_THAT(Remaining(), ElementsAre(Indexed(1)));
}

// By age and by budget nearly all of these files would go, so their survival shows that an empty
// prefix switches off both rules.
TEST_F(CleanerTest, EmptyPrefixTouchesNothing) {
  for (int i = 0; i <= 15; ++i) Make(Indexed(i), std::chrono::hours(100));
  CleanSettings h = Holder("", 50, 0, 0);
  CleanPass(h, now);
  EXPECT_EQ(Remaining().size(), 16u);
}

TEST_F(CleanerTest, LogsizeZeroSkipsTheCountRuleButNotTheAgeRule) {
  for (int i = 0; i <= 15; ++i) Make(Indexed(i));
  Make("agent202401019.log", std::chrono::hours(5));
  // With a size of 0 or below there is no budget to compute, so the count rule is left out. The
  // old file goes in the first round; the second confirms that nothing else follows it.
  for (int64_t size : {0, -1}) {
    CleanSettings h = Holder("agent", size, 0, 3600);
    CleanPass(h, now);
    EXPECT_EQ(Remaining().size(), 16u) << "logsize " << size;
    EXPECT_FALSE(Exists(dir / "agent202401019.log"));
  }
}

TEST_F(CleanerTest, OddNamesNumberZeroOrStayOutOfTheCountRule) {
  Make(Indexed(15));
  Make("agent20240105x.log");  // not a number after 13 characters: number 0
  Make("agent20240105.log");   // nothing after 13 characters: number 0
  Make("agentab.log");         // shorter than 13 before the ".": no number, kept
  Make("agent2024010514");     // no "." at all: number 14
  // The cutoff is 15 - 2 = 13: the two files with number 0 go, 14 and 15 stay. A name without a
  // number is not compared at all.
  CleanSettings h = Holder("agent", 50, 100, 86400);  // budget 2
  CleanPass(h, now);
  EXPECT_THAT(Remaining(), ElementsAre("agent2024010514", Indexed(15), "agentab.log"));
}

TEST_F(CleanerTest, SixCharacterPrefixReadsTheLastDayDigitToo) {
  // "plinth" + date + index: after 13 characters come the last day digit and the index.
  Make("plinth202401048.log");                         // 48
  Make("plinth202401049.log");                         // 49
  Make("plinth202401050.log");                         // 50
  Make("plinth202401051.log");                         // 51
  // The cutoff is 51 - 2 = 49, so the last file of the 4th stays beside both of the 5th. The extra
  // day digit keeps the numbers rising across midnight here.
  CleanSettings h = Holder("plinth", 50, 100, 86400);  // budget 2
  CleanPass(h, now);
  EXPECT_THAT(Remaining(),
              ElementsAre("plinth202401049.log", "plinth202401050.log", "plinth202401051.log"));
}

TEST_F(CleanerTest, RemoveLinesCarryTheCleanAbsolutePath) {
  // Three spellings of the same directory; the logged path must come out the same for each. The
  // pass removes the file, so every round creates it anew.
  for (std::string logdir : {dir.path() + "/./", dir.path() + "//", dir.path() + "/x/.."}) {
    SCOPED_TRACE(logdir);
    Make(Indexed(0), std::chrono::hours(2));
    CleanSettings h;
    h.Logdir = logdir;
    h.Logprefix = "agent";
    h.Logsize = 50;
    h.Logtotalsize = 500;
    h.Logretention = 3600;
    std::string before = AgentLog();
    CleanPass(h, now);
    EXPECT_FALSE(Exists(dir / Indexed(0)));
    // The log grows over the rounds, so what was there before is cut off; otherwise a line from an
    // earlier round could satisfy the check.
    std::string added = AgentLog().substr(before.size());
    EXPECT_THAT(
        added, HasSubstr("[INFO][cron][CleanLog] remove log " + (dir / Indexed(0)) + " success\n"));
  }
}

TEST_F(CleanerTest, UnreadableDirectoryEndsThePassWithAnError) {
  CleanSettings h;
  h.Logdir = dir / "missing";
  h.Logprefix = "agent";
  h.Logsize = 50;
  CleanPass(h, now);
  EXPECT_THAT(AgentLog(),
              HasSubstr("[ERROR][cron][CleanLog] read log dir failed: No such file or directory"));
}

TEST_F(CleanerTest, EmptyLogdirIsTheWorkingDirectory) {
  for (int i = 0; i <= 3; ++i) Make(Indexed(i));
  CleanSettings h;
  h.Logprefix = "agent";
  h.Logsize = 50;
  h.Logtotalsize = 100;  // budget 2
  h.Logretention = 86400;
  auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the pass,
  // before the checks and before the temporary directory is removed.
  std::filesystem::current_path(dir.path());
  // The highest number is 3 and the budget 2, so the cutoff is 1 and just number 0 goes.
  CleanPass(h, now);
  std::filesystem::current_path(old);
  EXPECT_THAT(Remaining(), ElementsAre(Indexed(1), Indexed(2), Indexed(3)));
}

TEST_F(CleanerTest, RelativeLogdirIsUnderTheWorkingDirectory) {
  std::filesystem::create_directory(dir / "logs");
  Make("logs/" + Indexed(0), std::chrono::hours(2));
  CleanSettings h;
  // The path reduces to "logs". The log line must still show the absolute path, with the working
  // directory in front.
  h.Logdir = "gone/../logs/.";  // cleaned lexically: "gone" need not exist
  h.Logprefix = "agent";
  h.Logsize = 50;
  h.Logtotalsize = 500;
  h.Logretention = 3600;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  CleanPass(h, now);
  std::filesystem::current_path(old);
  EXPECT_FALSE(Exists(dir / ("logs/" + Indexed(0))));
  EXPECT_THAT(AgentLog(), HasSubstr("[INFO][cron][CleanLog] remove log " +
                                    (dir / ("logs/" + Indexed(0))) + " success\n"));
}

}  // namespace
}  // namespace agent::log
