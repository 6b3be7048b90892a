/*
 * Runs the rotating log writer, the helpers for names, levels and line text, the printf-like
 * formatting and the process-wide logger, and compares the text that reaches the files. The
 * rotation tests share a fixture whose simulated clock the logger reads, so their stamps and file
 * names are exact and midnight can be crossed at will. The process-wide logger and the stderr
 * macros run on real time, so their stamps are matched by pattern. After writing, a test calls
 * Flush or Close before it reads the log back.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/env.h"
#include "log/log.h"
#include "log/log_test_util.h"
#include "log/rotate_logger.h"

namespace agent::log {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Lines;
using testing::LocalTime;
using testing::ReadAll;
using testing::SetMtime;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// Returns null after recording the failure with its error text, because ASSERT macros need a
// function returning void. Callers therefore check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<RotateLogger> MustOpen(RotateOptions o) {
  auto made = NewRotateLogger(std::move(o));
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::move(made).value() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Names, index parsing, levels, line format

TEST(LogNames, DateAndIndexWithoutLeadingZeros) {
  // The index follows the eight date digits with no separator and no padding: 20240105 and 3 give
  // 202401053, and 12 gives 2024010512.
  auto t = LocalTime(2024, 1, 5, 9, 3, 4);
  EXPECT_EQ(LogNameAt(t, "log", "plinth_", ".log", 3), "log/plinth_202401053.log");
  EXPECT_EQ(LogNameAt(t, "log", "plinth_", ".log", 12), "log/plinth_2024010512.log");
  EXPECT_EQ(LogPrefixAt(t, "log", "plinth_"), "log/plinth_20240105");
  EXPECT_EQ(LogNameAt(LocalTime(2023, 11, 23, 0, 0, 0), "/d", "a", "", 0), "/d/a202311230");

  // The package-level forms use today's local date.
  auto now = std::chrono::system_clock::now();
  // The index is appended straight to the prefix form, so the expected full name can be built from
  // it.
  std::string today = LogPrefixAt(now, "x", "p");
  EXPECT_EQ(TodayLogPrefix("x", "p"), today);
  EXPECT_EQ(LogName("x", "p", ".log", 7), today + "7.log");
}

TEST(ParseIdx, Cases) {
  struct Case {
    std::string file, dir, prefix, suffix;
    int want;         // when err is empty
    std::string err;  // expected error text (prefix)
  };
  // Behind the prefix, eight digits are the date and the rest is the index, so 202401053 gives 3.
  // A name with seven digits fails the format, one with exactly eight has no index left, and
  // 99999999999 does not fit an int.
  const Case cases[] = {
      {"log/plinth_202401053.log", "log", "plinth_", ".log", 3, ""},
      {"log/plinth_2024010512.log", "log", "plinth_", ".log", 12, ""},
      {"plinth_202401050.log", "", "plinth_", ".log", 0, ""},
      {"./plinth_202401057.log", ".", "plinth_", ".log", 7, ""},
      // The suffix is a pattern as it stands: its point matches any character.
      {"log/plinth_202401054xlog", "log", "plinth_", ".log", 4, ""},
      {"other/plinth_202401053.txt", "log", "plinth_", ".txt", 0, "invalid log filename"},
      // The directory only has to occur somewhere in the name ("log" of ".log" here).
      {"dir/plinth_202401053.log", "log", "plinth_", ".log", 3, ""},
      {"log", "log", "plinth_", ".log", 0, "invalid log filename"},
      {"log/plinth_2024015.log", "log", "plinth_", ".log", 0, "parse idx failed: invalid format"},
      {"log/agent_202401053.log", "log", "plinth_", ".log", 0, "parse idx failed: invalid format"},
      {"log/plinth_20240105.log", "log", "plinth_", ".log", 0, "parse idx failed"},
      {"log/plinth_20240105ab.log", "log", "plinth_", ".log", 0, "parse idx failed"},
      {"log/plinth_2024010599999999999.log", "log", "plinth_", ".log", 0, "parse idx failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result<int> r = ParseIdx(c.file, c.dir, c.prefix, c.suffix);
    // An empty error text selects the success branch. Errors are compared by their beginning, so
    // the detail that follows may differ.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith(c.err));
    }
  }
}

TEST(LogLevels, TextTableAndTags) {
  // Four level names are known, in all upper or all lower case. Other text falls back to INFO,
  // which includes mixed case, "WARNING", "PANIC" and the empty text.
  const std::pair<const char*, int> table[] = {
      {"DEBUG", kDebug}, {"debug", kDebug}, {"Debug", kInfo}, {"INFO", kInfo},    {"info", kInfo},
      {"WARN", kWarn},   {"warn", kWarn},   {"Warn", kInfo},  {"WARNING", kInfo}, {"ERROR", kError},
      {"error", kError}, {"Error", kInfo},  {"", kInfo},      {"PANIC", kInfo},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(LevelFromText(text), want) << '"' << text << '"';

  // Plain numbers are used here to pin the values behind the level constants. Outside 1 to 6 the
  // tag is empty, on both sides of the range.
  EXPECT_EQ(LevelTag(0), "");
  EXPECT_EQ(LevelTag(1), "[DEBUG]");
  EXPECT_EQ(LevelTag(2), "[INFO]");
  EXPECT_EQ(LevelTag(3), "[WARN]");
  EXPECT_EQ(LevelTag(4), "[ERROR]");
  EXPECT_EQ(LevelTag(5), "[PANIC]");
  EXPECT_EQ(LevelTag(6), "[FATAL]");
  EXPECT_EQ(LevelTag(7), "");
  EXPECT_EQ(LevelTag(-1), "");
}

TEST(LogLineFormat, MicrosecondsWithoutLeadingZeros) {
  auto t = LocalTime(2024, 1, 5, 9, 3, 4, 123456);
  EXPECT_EQ(FormatLogLine(t, kInfo, "[main] start agent success"),
            "[2024-01-05 09:03:04.123456] [INFO][main] start agent success\n");
  // The microseconds are a plain count and not a decimal fraction: 5 microseconds print as ".5",
  // not ".000005". The message already ends in a newline, so no second one is added.
  EXPECT_EQ(FormatLogLine(LocalTime(2024, 1, 5, 9, 3, 4, 5), kWarn, "x\n"),
            "[2024-01-05 09:03:04.5] [WARN]x\n");
  EXPECT_EQ(FormatLogLine(LocalTime(2024, 12, 31, 23, 59, 59, 0), kError, "y"),
            "[2024-12-31 23:59:59.0] [ERROR]y\n");
  // "abc" and "abc\n" give the same line; an empty message gets no newline.
  EXPECT_EQ(FormatLogLine(t, kDebug, "abc"), FormatLogLine(t, kDebug, "abc\n"));
  EXPECT_EQ(FormatLogLine(t, kDebug, ""), "[2024-01-05 09:03:04.123456] [DEBUG]");
}

// ---------------------------------------------------------------------------------------------
// Rotate logger

class RotateLoggerTest : public ::testing::Test {
 protected:
  // By default the limit is 1 MiB and the level lets debug messages through, so a test that passes
  // nothing sees neither rotation nor filtering.
  RotateOptions Options(int64_t size = 1 << 20, int level = kDebug) {
    RotateOptions o;
    // The directory ends in a slash here, yet CurrentPath() has to equal Name(), so the slash must
    // not be doubled.
    o.dir = dir.path() + "/";
    o.prefix = "plinth_";
    o.suffix = ".log";
    o.size = size;
    o.level = level;
    // The options hold a pointer to the fixture's clock. The tests keep the logger in a local
    // variable, so it is gone before the clock is.
    o.env = &clock;
    return o;
  }
  // The date is fixed to the day the clock starts on. Tests that move past midnight spell out the
  // next day's name themselves.
  std::string Name(int idx) const {
    return dir / ("plinth_20240105" + std::to_string(idx) + ".log");
  }

  TempDir dir;
  SimEnv clock{LocalTime(2024, 1, 5, 9, 3, 4, 5)};
};

TEST_F(RotateLoggerTest, WritesFormattedLinesToTodaysFile) {
  auto rl = MustOpen(Options());
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->CurrentPath(), Name(0));
  EXPECT_TRUE(rl->Write(kInfo, "[main] start agent success"));
  // The clock starts at 5 microseconds, and 5 + 123451 gives the .123456 expected below.
  clock.SetNow(clock.Now() + std::chrono::microseconds(123451));
  EXPECT_TRUE(rl->Write(kError, "abc\n"));
  // An empty message gets its stamp and tag but no newline, so the "tail" message continues on the
  // same line of the file.
  EXPECT_TRUE(rl->Write(kWarn, ""));
  EXPECT_TRUE(rl->Write(kWarn, "tail"));
  rl->Flush();
  EXPECT_EQ(ReadAll(Name(0)),
            "[2024-01-05 09:03:04.5] [INFO][main] start agent success\n"
            "[2024-01-05 09:03:04.123456] [ERROR]abc\n"
            "[2024-01-05 09:03:04.123456] [WARN]"
            "[2024-01-05 09:03:04.123456] [WARN]tail\n");
}

TEST_F(RotateLoggerTest, IndexPickUpAtStart) {
  auto base = LocalTime(2024, 1, 5, 8, 0, 0);
  struct File {
    std::string name;
    int64_t size;
    int age_s;  // seconds before `base`
  };
  // `limit` is the size option given to the logger and `want` the index it must start with.
  struct Case {
    const char* what;
    std::vector<File> files;
    int64_t limit;
    int want;
  };
  // The start index comes from the newest of today's files, plus one if that file is larger than
  // the limit: 200 bytes against 100 turns 0 into 1, while exactly 100 keeps 0. With equal times
  // the names compare as text, so "...052.log" comes after "...0510.log" and index 2 beats 10.
  const Case cases[] = {
      {"no files", {}, 100, 0},
      {"newest past the size: next index", {{"plinth_202401050.log", 200, 0}}, 100, 1},
      {"size equal to the limit is not past it", {{"plinth_202401050.log", 100, 0}}, 100, 0},
      {"latest modification wins over the highest index",
       {{"plinth_202401053.log", 10, 0}, {"plinth_202401059.log", 10, 60}},
       100,
       3},
      {"equal seconds: the later name wins",
       {{"plinth_2024010510.log", 10, 0}, {"plinth_202401052.log", 10, 0}},
       100,
       2},
      {"yesterday's files do not count", {{"plinth_202401047.log", 10, 0}}, 100, 0},
      {"unparsable name counts as index 0", {{"plinth_20240105x.log", 200, 0}}, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory, or files left by an earlier case would take part in the
    // choice.
    TempDir d;
    for (const auto& f : c.files) {
      WriteFile(d / f.name, std::string(f.size, 'x'));
      // The time is set after the content, since writing the file would move its modification time
      // to now.
      SetMtime(d / f.name, base - std::chrono::seconds(f.age_s));
    }
    RotateOptions o = Options(c.limit);
    // Without the trailing slash that Options() adds, so both spellings of a directory are
    // covered.
    o.dir = d.path();
    auto rl = MustOpen(o);
    ASSERT_TRUE(rl);
    EXPECT_EQ(rl->Index(), c.want);
    EXPECT_EQ(rl->CurrentPath(), d / ("plinth_20240105" + std::to_string(c.want) + ".log"));
  }
}

TEST_F(RotateLoggerTest, MissingDirectoryIsCreatedAndUncreatableFails) {
  RotateOptions o = Options();
  o.dir = dir / "a/b/c";
  auto rl = MustOpen(o);
  ASSERT_TRUE(rl);
  // The missing levels are created in one go, and the file is there before a message has been
  // written.
  EXPECT_TRUE(Exists(dir / "a/b/c/plinth_202401050.log"));

  // A file in the way, below the directory or as the directory itself.
  WriteFile(dir / "plain", "x");
  // The error names the whole requested directory, not the level where creation stopped. If the
  // directory is itself a plain file the text is still "Not a directory", not that it exists.
  for (const std::string& bad_dir : {dir / "plain/sub/deeper", dir / "plain"}) {
    o.dir = bad_dir;
    auto bad = NewRotateLogger(o);
    ASSERT_FALSE(bad.ok()) << bad_dir;
    EXPECT_THAT(bad.error(), HasSubstr("mkdir " + bad_dir + ": Not a directory"));
  }
}

TEST_F(RotateLoggerTest, RotatesBySizeOnEveryHundredthMessageOnly) {
  // A line here takes 40 or 41 bytes, so the first 99 messages come to 4050 bytes, about four
  // times the limit.
  auto rl = MustOpen(Options(/*size=*/1000));
  ASSERT_TRUE(rl);
  for (int i = 1; i <= 99; ++i) rl->Write(kInfo, "message " + std::to_string(i));
  rl->Flush();
  // Far past 1000 bytes, but only the hundredth message looks at the size.
  EXPECT_EQ(rl->Index(), 0);
  EXPECT_GT(ReadAll(Name(0)).size(), 1000u);
  // The size is looked at before the line is written, so the hundredth message is the first line
  // of the new file. The index has moved by the time Write returns, with no Flush in between.
  rl->Write(kInfo, "message 100");
  EXPECT_EQ(rl->Index(), 1);
  for (int i = 101; i <= 199; ++i) rl->Write(kInfo, "message " + std::to_string(i));
  // Puts the lines up to 199 into file 1 before message 200 looks at its size.
  rl->Flush();
  rl->Write(kInfo, "message 200");
  rl->Flush();
  EXPECT_EQ(rl->Index(), 2);

  // 200 messages split into 1 to 99, 100 to 199 and 200 alone. The first and last lines show that
  // none slipped over a border.
  auto f0 = Lines(Name(0)), f1 = Lines(Name(1)), f2 = Lines(Name(2));
  ASSERT_EQ(f0.size(), 99u);
  ASSERT_EQ(f1.size(), 100u);
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_THAT(f0.back(), HasSubstr("message 99"));
  EXPECT_THAT(f1.front(), HasSubstr("message 100"));
  EXPECT_THAT(f1.back(), HasSubstr("message 199"));
  EXPECT_THAT(f2.front(), HasSubstr("message 200"));
}

TEST_F(RotateLoggerTest, SmallFileIsNotRotatedAtTheHundredth) {
  auto rl = MustOpen(Options(/*size=*/1 << 20));
  ASSERT_TRUE(rl);
  // 250 messages pass the size check twice, at 100 and at 200, and both times the file is far
  // below 1 MiB.
  for (int i = 1; i <= 250; ++i) rl->Write(kInfo, "m");
  rl->Flush();
  EXPECT_EQ(rl->Index(), 0);
  EXPECT_EQ(Lines(Name(0)).size(), 250u);
}

TEST_F(RotateLoggerTest, DeletedFileIsRecreatedUnderTheSameName) {
  auto rl = MustOpen(Options());
  ASSERT_TRUE(rl);
  rl->Write(kInfo, "first");
  rl->Flush();
  ASSERT_TRUE(Exists(Name(0)));
  // A descriptor that is still open would go on writing to the unlinked file, where no reader
  // finds the text. The logger has to notice that the name is gone and create the file again.
  ASSERT_EQ(::unlink(Name(0).c_str()), 0);
  rl->Write(kInfo, "second");
  rl->Flush();
  ASSERT_TRUE(Exists(Name(0)));
  auto lines = Lines(Name(0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("second"));
  EXPECT_EQ(rl->Index(), 0);

  // A hundredth message only looks at the size: the file comes back with the message after it.
  for (int i = 3; i <= 99; ++i) rl->Write(kInfo, "filler");
  rl->Flush();
  ASSERT_EQ(::unlink(Name(0).c_str()), 0);
  rl->Write(kInfo, "hundredth");
  rl->Flush();
  EXPECT_FALSE(Exists(Name(0)));
  rl->Write(kInfo, "after");
  rl->Flush();
  // "hundredth" went to the file that had lost its name, so "after" stands alone in the new one.
  EXPECT_THAT(Lines(Name(0)), ElementsAre(HasSubstr("after")));
}

TEST_F(RotateLoggerTest, NewDayKeepsTheIndex) {
  clock.SetNow(LocalTime(2024, 1, 5, 23, 59, 59, 900000));
  // The old line ends in a newline and must survive: the logger picks up index 2 and appends to
  // the file instead of truncating it.
  WriteFile(Name(2), "old\n");
  SetMtime(Name(2), LocalTime(2024, 1, 5, 23, 0, 0));
  auto rl = MustOpen(Options());
  ASSERT_TRUE(rl);
  ASSERT_EQ(rl->Index(), 2);
  rl->Write(kInfo, "before midnight");
  // From here the date part of the name is 20240106. The index stays 2 and does not start again at
  // 0, which gives "plinth_202401062.log".
  clock.SetNow(LocalTime(2024, 1, 6, 0, 0, 0, 100));
  rl->Write(kInfo, "after midnight");
  rl->Flush();
  EXPECT_EQ(rl->Index(), 2);
  EXPECT_THAT(Lines(Name(2)), ElementsAre("old", HasSubstr("before midnight")));
  std::string next_day = dir / "plinth_202401062.log";
  EXPECT_EQ(rl->CurrentPath(), next_day);
  EXPECT_THAT(Lines(next_day), ElementsAre("[2024-01-06 00:00:00.100] [INFO]after midnight"));
}

TEST_F(RotateLoggerTest, NewDayMovesOnEvenWhenTheNameExistsAlready) {
  clock.SetNow(LocalTime(2024, 1, 5, 23, 59, 59));
  std::string next_day = dir / "plinth_202401060.log";
  // The switch has to follow from the date. If it depended on the new name being missing, this
  // file would keep the logger on yesterday's. At the start the file does not count, as it carries
  // another day's date.
  WriteFile(next_day, "");
  SetMtime(next_day, LocalTime(2024, 1, 4, 0, 0, 0));
  auto rl = MustOpen(Options());
  ASSERT_TRUE(rl);
  rl->Write(kInfo, "one");
  clock.SetNow(LocalTime(2024, 1, 6, 0, 0, 1));
  rl->Write(kInfo, "two");
  rl->Flush();
  EXPECT_THAT(Lines(Name(0)), ElementsAre(HasSubstr("one")));
  EXPECT_THAT(Lines(next_day), ElementsAre(HasSubstr("two")));
}

TEST_F(RotateLoggerTest, FilteredMessagesStillCountTowardsRotation) {
  // With a limit of one byte, a single written line is enough to make the next size check rotate.
  auto rl = MustOpen(Options(/*size=*/1, /*level=*/kError));
  ASSERT_TRUE(rl);
  rl->Write(kError, "error 1");
  rl->Flush();
  // These 98 warnings are below the level and leave no text, but together with the first error
  // they bring the count to 99.
  for (int i = 2; i <= 99; ++i) rl->Write(kWarn, "warn " + std::to_string(i));
  rl->Flush();
  EXPECT_THAT(Lines(Name(0)), ElementsAre(HasSubstr("[ERROR]error 1")));
  EXPECT_EQ(rl->Count(), 99);
  EXPECT_EQ(rl->Index(), 0);
  rl->Write(kError, "error 100");  // the hundredth: the file is past one byte
  rl->Flush();
  EXPECT_EQ(rl->Index(), 1);
  EXPECT_THAT(Lines(Name(1)), ElementsAre(HasSubstr("[ERROR]error 100")));
}

TEST_F(RotateLoggerTest, LevelChangesApplyToLaterMessages) {
  auto rl = MustOpen(Options());
  ASSERT_TRUE(rl);
  rl->Write(kDebug, "d1");
  // "d1" was accepted before the change and has not been flushed, yet it must still appear. The
  // level is applied when a message is handed in, not when it reaches the file.
  rl->SetOutputLevelString("warn");
  EXPECT_EQ(rl->Level(), kWarn);
  rl->Write(kInfo, "i1");
  rl->Write(kWarn, "w1");
  rl->SetOutputLevel(kDebug);
  rl->Write(kDebug, "d2");
  rl->Flush();
  EXPECT_THAT(Lines(Name(0)),
              ElementsAre(HasSubstr("[DEBUG]d1"), HasSubstr("[WARN]w1"), HasSubstr("[DEBUG]d2")));
}

TEST_F(RotateLoggerTest, CloseWritesWhatIsQueuedAndRefusesLaterMessages) {
  auto rl = MustOpen(Options());
  ASSERT_TRUE(rl);
  // 3000 lines of at most 42 bytes make about 126000 bytes, well below 1 MiB, so they stay in one
  // file and can be counted there.
  for (int i = 0; i < 3000; ++i) rl->Write(kInfo, "queued " + std::to_string(i));
  // No Flush comes first: Close itself has to bring the queued lines to the file before it
  // returns.
  rl->Close();
  EXPECT_TRUE(rl->Closed());
  EXPECT_EQ(Lines(Name(0)).size(), 3000u);
  // A closed logger reports the refusal through the return value and does not open the file again.
  EXPECT_FALSE(rl->Write(kInfo, "too late"));
  EXPECT_EQ(Lines(Name(0)).size(), 3000u);
  rl->Close();  // idempotent
}

TEST_F(RotateLoggerTest, ConcurrentWritersLoseNothingAcrossRotations) {
  // 10000 lines of up to 39 bytes make close to 390000 bytes, many times this limit, so more than
  // three rotations are sure to be due.
  auto rl = MustOpen(Options(/*size=*/20000));
  ASSERT_TRUE(rl);
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> ts;
  // The thread number is captured by value because the loop goes on changing `t` while the threads
  // run.
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) rl->Write(kInfo, fmt::format("t{} m{}", t, i));
    });
  for (auto& t : ts) t.join();
  rl->Close();
  EXPECT_EQ(rl->Count(), kThreads * kEach);
  EXPECT_GT(rl->Index(), 3);
  // Every message is in exactly one file, and each thread's messages are in order.
  std::vector<int> next(kThreads, 0);
  size_t total = 0;
  // Files are read in index order, so a thread's numbering continues from the end of one file into
  // the next.
  for (int idx = 0; idx <= rl->Index(); ++idx) {
    for (const auto& line : Lines(Name(idx))) {
      ++total;
      int t = 0, i = 0;
      auto pos = line.find("[INFO]t");
      ASSERT_NE(pos, std::string::npos) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + pos, "[INFO]t%d m%d", &t, &i), 2) << line;
      // `next[t]` is the number due from thread t. A gap, a repeat or a swap within one thread
      // shows up here.
      EXPECT_EQ(i, next[t]) << line;
      next[t] = i + 1;
    }
  }
  // Messages missing at the end of a thread leave no gap in the numbering, so the total is checked
  // as well.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------------------------
// Formatting

TEST(Sprintf, PrintfFormatsAndDefaultValueText) {
  EXPECT_EQ(Format("[a][b] %v %v %v %v", 3, 12.3, true, std::string("s")), "[a][b] 3 12.3 true s");
  EXPECT_EQ(Format("%d|%5d|%-5d|%05d|%x|%c", 42, 7, 7, 7, 255, 'z'), "42|    7|7    |00007|ff|z");
  EXPECT_EQ(Format("%.2f %5.1f %s", 3.14159, 2.0, "txt"), "3.14   2.0 txt");
  // %v takes a width and the minus flag like the printf verbs, for numbers and for text.
  EXPECT_EQ(Format("%5v|%-4v|", 7, "ab"), "    7|ab  |");
  EXPECT_EQ(Format("100%% %%v"), "100% %v");
  EXPECT_EQ(Format("%v %v", 1e21, 1e-7), "1e+21 1e-07");
  EXPECT_EQ(Format("%lld %lu", 5LL, 6UL), "5 6");
  EXPECT_EQ(Format("%s is a number", 2), "2 is a number");
  // A star takes the width or precision from the arguments, ahead of the value: 4, 1 gives three
  // blanks and a 1. 2.25 lies exactly between two results and rounds to the even digit, 2.2.
  EXPECT_EQ(Format("%*d|%-*v|%.*f", 4, 1, 3, "a", 1, 2.25), "   1|a  |2.2");
  EXPECT_EQ(Format("%d %i %v", true, -3, 'c'), "1 -3 c");
  EXPECT_EQ(Format("no verbs\n"), "no verbs\n");
}

TEST(Sprintf, BadFormatsGiveTheFormatTextAndANoteInsteadOfThrowing) {
  // The note goes in front of the closing newline, so the message remains one complete log line.
  EXPECT_EQ(Format("[x] %d items\n", "str"),
            "[x] %d items [format error: invalid type specifier]\n");
  // Too few arguments, a lone percent sign and a fraction for %d are refused as well. Just the
  // beginning of the note is compared.
  EXPECT_THAT(Format("%v and %v", 1), StartsWith("%v and %v [format error: "));
  EXPECT_THAT(Format("trailing %"), StartsWith("trailing % [format error: "));
  EXPECT_THAT(Format("%d", 1.5), StartsWith("%d [format error: "));
}

TEST(LineText, ValuesSeparatedByBlanksWithNewline) {
  EXPECT_EQ(Line("[cron][CleanLog] read log dir failed:", "no such file", 3),
            "[cron][CleanLog] read log dir failed: no such file 3\n");
  // Even without values the newline is written.
  EXPECT_EQ(Line(), "\n");
}

TEST(StdErrLogger, DateTimeFileAndLine) {
  TempDir d;
  std::string path = d / "stderr.txt";
  // Text still buffered for the real stderr must go out now, or it would end up in the file.
  fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  // No ASSERT may stand between here and the second dup2: it would return early and leave stderr
  // pointing at the file.
  PLOGF("[main] stop begin.Signal: %v\n", "terminated");
  // Has to stay directly below the PLOGF call, since its line number is worked out from this one.
  int line = __LINE__ - 1;
  PLOG("[main]", "stopping agent ok");
  ::dup2(saved, 2);
  ::close(saved);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // Group 1 is the source line and group 2 the message. The file name must appear without its
  // directory.
  std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger_test\.cpp:(\d+): (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(line));
  EXPECT_EQ(m[2].str(), "[main] stop begin.Signal: terminated");
  ASSERT_TRUE(std::regex_match(lines[1], m, head)) << lines[1];
  EXPECT_EQ(m[2].str(), "[main] stopping agent ok");
}

// ---------------------------------------------------------------------------------------------
// The process-wide logger

std::vector<std::string> AllLines(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    for (auto& l : Lines(n)) out.push_back(std::move(l));
  return out;
}

TEST(ProcessLogger, PackageFunctionsLevelsAndDefaults) {
  TempDir d;
  (void)InitLogger(d.path(), "agent_", ".txt", 0, "");
  EXPECT_EQ(CurrentLevel(), kDebug);  // empty level text: DEBUG
  std::string file = LogName(d.path(), "agent_", ".txt", 0);
  // The F forms take a format string, while the plain forms join their values with blanks and add
  // the newline. Both must give one line per call.
  DEBUGF("[t][debug] %v\n", 1);
  INFO("[t][info]", 2, "x");
  SetLogLevel("ERROR");
  EXPECT_EQ(CurrentLevel(), kError);
  EXPECT_FALSE(Enabled(kWarn));
  EXPECT_TRUE(Enabled(kError));
  INFOF("[t] hidden info");
  WARNF("[t] hidden warn %d", 3);
  ERRORF("[t][error] %s", "shown");
  SetLogLevel("Warn");  // mixed case means INFO
  EXPECT_EQ(CurrentLevel(), kInfo);
  DEBUG("[t] hidden debug");
  WARN("[t][warn]", 4);
  Flush();
  auto lines = Lines(file);
  // Seven messages are sent. The info and warning under ERROR and the debug message under INFO are
  // dropped, which leaves four.
  ASSERT_EQ(lines.size(), 4u) << ReadAll(file);
  // The fraction has one to six digits because its leading zeros are not written.
  std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,6}\] .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  EXPECT_THAT(lines[0], HasSubstr("] [DEBUG][t][debug] 1"));
  EXPECT_THAT(lines[1], HasSubstr("] [INFO][t][info] 2 x"));
  EXPECT_THAT(lines[2], HasSubstr("] [ERROR][t][error] shown"));
  EXPECT_THAT(lines[3], HasSubstr("] [WARN][t][warn] 4"));
}

TEST(ProcessLogger, ReopenFailureKeepsTheOldLogger) {
  TempDir d;
  (void)InitLogger(d / "first", "p_", ".log", 1, "INFO");
  WriteFile(d / "plain", "x");
  // "plain" is a file, so the new directory cannot be made. The working logger must not be given
  // up before its replacement is open, which the message below proves by arriving in "first".
  Status st = ReopenLogger(d / "plain/sub", "p_", ".log", 1, "INFO");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), HasSubstr("plain/sub"));
  INFO("[t] still here");
  Flush();
  EXPECT_THAT(Lines(LogName(d / "first", "p_", ".log", 0)),
              ElementsAre(HasSubstr("[INFO][t] still here")));
}

TEST(ProcessLogger, InitFailureIsReturnedAndNothingIsOpened) {
  TempDir d;
  // Creating a directory below a plain file fails for the superuser too, so the test does not
  // depend on who runs it.
  WriteFile(d / "plain", "x");  // a file where the directory would have to be
  Status st = InitLogger(d / "plain/sub", "", "", 0, "");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), HasSubstr("plain/sub"));
}

// Re-opening while other threads log: nobody blocks, and every message reaches a file (a message
// handed to a closed logger goes on to the one that replaced it).
TEST(ProcessLogger, ReopenWhileLoggingNeitherBlocksNorLosesMessages) {
  TempDir a, b;
  (void)InitLogger(a.path(), "r_", ".log", 50, "INFO");
  constexpr int kThreads = 3, kEach = 3000;
  // Holds the threads back until they have been started, so that their logging overlaps with the
  // re-opening.
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) INFOF("[t] %d %d", t, i);
    });
  go = true;
  // Even rounds switch to `b` and odd ones to `a`, so both directories are opened again while they
  // already hold files with lines that must be kept.
  for (int r = 0; r < 6; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ReopenLogger(r % 2 ? a.path() : b.path(), "r_", ".log", 50, "INFO").ok());
  }
  for (auto& t : ts) t.join();
  // The threads are joined, so nothing new can arrive. What the replaced loggers had accepted must
  // be in their files by now too.
  Flush();
  size_t total = AllLines(a.path()).size() + AllLines(b.path()).size();
  // A lost or a doubled message would move the total away from 9000.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace agent::log
