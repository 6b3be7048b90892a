// The spool replayer: chunks, decode failures, cluster, persistent retries, pass order and the
// replayer task. On simulated time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "pipeline/pipeline_support.h"
#include "pipeline/spool_replayer.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs a SpoolReplayer on an event loop with simulated time and checks which spooled values it
// sends, in what order, and which files it leaves behind. Tests write spool files named by a time
// stamp, script the sender's answers, build the replayer with Make and then drive it at one of
// three levels: one file through ReadThroughBuff, one pass through RunPass, or the running task
// through Start and Stop. Nothing moves unless the loop is run, so a test that starts or stops the
// task has to run the loop afterwards. The spool object is shared by both directories and holds
// the latest file name and the marks of files being written.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::testing::LogCapture::Shared();
    cfg = PipelineConfig(dir.path());
    config.Publish(cfg);
    // Takes the longest pause: a bound of 33 gives 32. The results are then the same in every run.
    env.SetRand([](int64_t n) { return n > 0 ? n - 1 : 0; });
    // Taken once. File stamps are relative to this moment, and the value does not follow the
    // simulated time that passes during a test.
    now = env.NowUnix();
    main_dir = std::make_unique<SpoolDir>(spool, cfg.Resender.Datadir, "datadir");
  }
  SpoolReplayer& Make(const std::string& directory, Cluster cluster = Cluster::kMain,
                      ReplayOptions opts = {}) {
    // The old replayer goes first because it was built on the own_dir that the next statement
    // replaces.
    replayer.reset();
    own_dir = std::make_unique<SpoolDir>(spool, directory, "datadir");
    replayer =
        std::make_unique<SpoolReplayer>(loop, cluster, *own_dir, *main_dir, sender, counters, opts);
    return *replayer;
  }
  // Runs a task to its end on simulated time; returns its result.
  template <class T>
  T Run(Task<T> t) {
    // Filled by the wrapper coroutine below. It stays empty when the task does not finish, and the
    // caller then gets a default T, which is false for bool.
    std::optional<T> out;
    Scope s(loop);
    // The task and the result are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda.
    s.Spawn([](Task<T> t, std::optional<T>& out) -> Task<void> {
      T v = co_await t;
      out = std::move(v);
    }(std::move(t), out));
    // The limit is ten hours of simulated time, so a task that never ends fails the test instead
    // of hanging it.
    EXPECT_TRUE(loop.RunUntil([&] { return s.Active() == 0; }, std::chrono::hours(10)));
    return out.value_or(T{});
  }
  // Needs a replayer from Make. Runs a single pass to its end, without the task that repeats
  // passes.
  void RunPass() {
    Scope s(loop);
    s.Spawn(replayer->Pass());
    EXPECT_TRUE(loop.RunUntil([&] { return s.Active() == 0; }, std::chrono::hours(10)));
  }
  // Lists the metrics of the recorded calls, and the sender records a call before its script
  // decides. Failed attempts are therefore included, and a retried chunk appears several times.
  std::vector<std::string> Delivered(bool gray) {
    std::vector<std::string> out;
    for (const auto& c : sender.Calls())
      if (c.gray == gray) out.insert(out.end(), c.metrics.begin(), c.metrics.end());
    return out;
  }

  TempDir dir;
  GlobalConfig cfg;
  ConfigHolder config;
  SimEnv env;
  // Member order matters here: the loop uses env and the sender uses the loop, so each is declared
  // after what it needs and destroyed before it.
  EventLoop loop{env};
  FakeSender sender{loop};
  PipelineCounters counters;
  Spool spool{config, env};
  std::unique_ptr<SpoolDir> main_dir, own_dir;
  // Declared after the directories, the sender and the counters, so it is destroyed before them.
  std::unique_ptr<SpoolReplayer> replayer;
  int64_t now = 0;
};

TEST_F(ReplayTest, FileIsSentInChunksOfAThousandThenDeleted) {
  const std::string d = cfg.Resender.Datadir;
  // The stamp lies 1000 s back, well beyond the Splittime of 300.
  const std::string path = MakeSpoolFile(d, now - 1000, 2500);
  Make(d);
  const MonoTime start = env.Mono();
  EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{1000, 1000, 500}));
  auto got = Delivered(false);
  ASSERT_EQ(got.size(), 2500u);
  // Checks that the order holds across the chunk borders, from m0 to m2499.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], Name("m", i));
  EXPECT_FALSE(fs::exists(path));
  // A pause below 33 s after each delivered chunk and after the file (32 s each here, to the next
  // whole second at most), plus up to a second (999 ms).
  const auto took = env.Mono() - start;
  // Three pauses of 32 s and the final 999 ms make 96.999 s. The upper bound leaves room for
  // rounding to whole seconds but not for a fourth pause.
  EXPECT_GE(took, seconds(96) + milliseconds(999));
  EXPECT_LE(took, seconds(100));
  EXPECT_EQ(sender.Count(true), 0u);
}

TEST_F(ReplayTest, ExactlyAThousandLinesEndWithAnEmptyChunkThatCountsAsDelivered) {
  const std::string d = cfg.Resender.Datadir;
  const std::string path = MakeSpoolFile(d, now - 1000, 1000);
  Make(d);
  EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
  // The chunk is sent when it reaches 1000 values. The end of the file then leaves nothing over,
  // which makes no further call and still lets the file be deleted.
  EXPECT_EQ(sender.Sizes(false), (std::vector<size_t>{1000}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, UndecodableLinesAreCountedAndSkipped) {
  const std::string d = cfg.Resender.Datadir;
  fs::create_directories(d);
  const std::string path = d + "/" + std::to_string(now - 1000);
  // Five lines, of which three fail: the empty one, the plain text, and an array, which is valid
  // JSON but not a value object.
  WriteAll(path, json::Encode(*Value("a")) + "\n\n" + "not json\n" + "[1,2]\n" +
                     json::Encode(*Value("b")) + "\n");
  Make(d);
  LogDelta empty_line("[ERROR][receiver][ReadThroughBuff] unmarshal failed, content: , err=");
  LogDelta bad_line("[ERROR][receiver][ReadThroughBuff] unmarshal failed, content: not json, err=");
  EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
  EXPECT_EQ(Delivered(false), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counters.UnmarshalFailedNum, 3);
  EXPECT_EQ(empty_line.Added(), 1u);
  EXPECT_EQ(bad_line.Added(), 1u);
  // Bad lines do not hold the file back: once its good values are delivered it is deleted, so they
  // are not counted again by a later pass.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, LinesLongerThanTheReadBufferArriveWhole) {
  const std::string d = cfg.Resender.Datadir;
  fs::create_directories(d);
  const std::string path = d + "/" + std::to_string(now - 1000);
  auto big = Value("big");
  // A tag text of 150000 characters makes the line span several reads, so its pieces have to be
  // joined before decoding.
  big->Tags = std::string(150000, 'k');
  WriteAll(path, json::Encode(*Value("before")) + "\n" + json::Encode(*big) + "\n" +
                     json::Encode(*Value("after")));  // the last line has no line feed
  // The recorded calls keep metric names only, so the full tag text has to be compared here, while
  // the batch is still at hand.
  sender.SetScript([&](bool, int, const std::vector<MetricValuePtr>& batch) {
    for (const auto& v : batch)
      if (v->Metric == "big") {
        EXPECT_EQ(v->Tags, big->Tags);
      }
    return true;
  });
  Make(d);
  EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
  EXPECT_EQ(Delivered(false), (std::vector<std::string>{"before", "big", "after"}));
  EXPECT_EQ(counters.UnmarshalFailedNum, 0);
}

// A line over 1 MiB is corrupt: skipped without being held, counted, logged by its length alone;
// a line of exactly 1 MiB is still read. Also at the end of the file without its line feed.
TEST_F(ReplayTest, LinesOverOneMebibyteAreSkippedAndLoggedByLength) {
  const std::string d = cfg.Resender.Datadir;
  fs::create_directories(d);
  const std::string path = d + "/" + std::to_string(now - 1000);
  auto at_bound = Value("at-bound");
  // One character of tag text, so that the encoded size shows how many bytes surround it.
  at_bound->Tags = "x";
  const std::string plain = json::Encode(*at_bound);
  // Fills the line to exactly 1048576 bytes. If plain had 200 bytes, 199 of them would surround
  // the text, and 1048576 - 200 + 1 = 1048377 characters would fill the rest.
  at_bound->Tags = std::string((size_t{1} << 20) - plain.size() + 1, 't');
  const std::string bound_line = json::Encode(*at_bound);
  ASSERT_EQ(bound_line.size(), size_t{1} << 20);
  auto over = Value("over");
  over->Tags = std::string(size_t{8} << 20, 'o');
  const std::string over_line = json::Encode(*over);
  // Puts one more byte before the closing brace, which gives 1048577. The result need not be valid
  // JSON, as the line is refused for its length.
  const std::string one_more = bound_line.substr(0, bound_line.size() - 1) + "x}";
  WriteAll(path, json::Encode(*Value("a")) + "\n" + over_line + "\n" + bound_line + "\n" +
                     one_more + "\n" + json::Encode(*Value("b")) + "\n" + over_line);
  Make(d);
  LogDelta by_length("[ERROR][receiver][ReadThroughBuff] unmarshal failed, content: (a line of " +
                     std::to_string(over_line.size()) +
                     " bytes, not shown), err=line longer than "
                     "1048576 bytes");
  LogDelta one_over("content: (a line of 1048577 bytes, not shown)");
  // Ten letters of the long tag text; a single hit would mean that the line's content got into the
  // log.
  LogDelta text("oooooooooo");
  EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
  EXPECT_EQ(Delivered(false), (std::vector<std::string>{"a", "at-bound", "b"}));
  // The 8 MiB line counts twice, once in the middle and once at the end without a line feed; the
  // line that is one byte too long is the third.
  EXPECT_EQ(counters.UnmarshalFailedNum, 3);
  EXPECT_EQ(by_length.Added(), 2u);
  EXPECT_EQ(one_over.Added(), 1u);
  EXPECT_EQ(text.Added(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, EachDirectoryGoesToItsOwnClusterWhateverItsPathSays) {
  struct Case {
    std::string directory;
    bool gray;
  } cases[] = {
      {dir / "data", false},
      {dir / "datagray", true},
      {dir / "gray-main/spool", false},  // a main directory whose path says "gray"
      {dir / "second", true},            // a gray directory whose path does not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    // Clears the calls of the case before, so the counts below belong to this directory alone.
    sender.Clear();
    const std::string path = MakeSpoolFile(c.directory, now - 1000, 3);
    // The cluster is decided by this argument; the directory name plays no part in it.
    Make(c.directory, c.gray ? Cluster::kGray : Cluster::kMain);
    EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
    EXPECT_EQ(sender.Count(c.gray), 1u);
    EXPECT_EQ(sender.Count(!c.gray), 0u);
  }
}

TEST_F(ReplayTest, RetriesRaiseTheCounterOfTheirCluster) {
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray);
    const std::string d = gray ? dir / "g-gray" : dir / "g-main";
    const std::string path = MakeSpoolFile(d, now - 1000, 2);
    int calls = 0;
    // Two failures and then a success, so each round adds 2 to the counter of its cluster.
    sender.SetScript([&](bool, int, const auto&) { return ++calls == 3; });
    Make(d, gray ? Cluster::kGray : Cluster::kMain);
    // The log line ends in "(gray)" for the gray cluster and in "()" for the main one.
    LogDelta retry("[ERROR][cache][sendData] Filled point sender to transfer failed, retry 1 (" +
                   std::string(gray ? "gray" : "") + ")");
    EXPECT_TRUE(Run(replayer->ReadThroughBuff(path)));
    EXPECT_EQ(retry.Added(), 1u);
  }
  // Checked after both rounds: if they shared one counter, it would hold 4 and the other 0.
  EXPECT_EQ(counters.TransferRetryNum, 2);
  EXPECT_EQ(counters.TransferGrayRetryNum, 2);
}

TEST_F(ReplayTest, PersistentSendKeepsTryingUntilDelivered) {
  const std::string d = cfg.Resender.Datadir;
  const std::string path = MakeSpoolFile(d, now - 1000, 5);
  int calls = 0;
  sender.SetScript([&](bool, int, const auto&) { return ++calls == 5; });
  Make(d);
  RunPass();
  auto attempts = sender.Calls();
  ASSERT_EQ(attempts.size(), 5u);
  // Three attempts, then the persistent retry after a pause below 33 s (attempts 0 and 1).
  EXPECT_EQ(attempts[3].attempt, 0);
  EXPECT_EQ(attempts[4].attempt, 1);
  // Four calls fail but three are counted: two in the first phase, whose last failure is not
  // followed by a direct retry, and one in the persistent phase.
  EXPECT_EQ(counters.TransferRetryNum, 3);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, NewerMainFileEndsThePassAndIsReplayedFirstNextTime) {
  const std::string d = cfg.Resender.Datadir;
  const std::string old_path = MakeSpoolFile(d, now - 1000, 3, "old");
  const std::string old_body = ReadAll(old_path);
  int calls = 0;
  // The cluster fails; meanwhile the writer leaves a newer file that is old enough for replay.
  sender.SetScript([&](bool, int, const auto&) {
    // The fourth call is the first persistent one. The new file is 500 s old, past the Splittime
    // of 300, so it counts as ready while the pass is still busy with the older file.
    if (++calls == 4) MakeSpoolFile(d, now - 500, 2, "new");
    return false;
  });
  Make(d);
  RunPass();
  // Still the stamp of the file this pass began with; the newer one is taken up by the next pass.
  EXPECT_EQ(spool.LatestFileName, now - 1000);
  EXPECT_EQ(ReadAll(old_path), old_body);  // unchanged, replayed again later
  const size_t failed_calls = sender.Calls().size();
  EXPECT_GE(failed_calls, 4u);

  sender.Clear();
  sender.SucceedAll();
  RunPass();
  EXPECT_EQ(spool.LatestFileName, now - 500);
  // The newer file comes first, then the old one from its first line, since the failed pass
  // removed nothing from it.
  EXPECT_EQ(Delivered(false), (std::vector<std::string>{"new0", "new1", "old0", "old1", "old2"}));
  EXPECT_TRUE(Entries(d).empty());
}

TEST_F(ReplayTest, GrayReplayerWatchesTheMainDirectoryForNewerFiles) {
  const std::string gray = cfg.Resender.Datadirgray;
  const std::string path = MakeSpoolFile(gray, now - 1000, 2);
  int calls = 0;
  sender.SetScript([&](bool, int, const auto&) {
    // Appears in the main directory during the last of the first three attempts, so the newer file
    // is already there when the persistent phase would begin.
    if (++calls == 3) MakeSpoolFile(cfg.Resender.Datadir, now - 400, 1);
    return false;
  });
  Make(gray, Cluster::kGray);
  RunPass();
  EXPECT_TRUE(fs::exists(path));
  // A fourth call would mean that the gray replayer looked for newer files in its own directory,
  // where there are none.
  EXPECT_EQ(sender.Count(true), 3u);  // gave up right after the first three attempts
}

TEST_F(ReplayTest, PassGoesNewestFirstAndStopsAtTheFirstFailedDelivery) {
  const std::string d = cfg.Resender.Datadir;
  MakeSpoolFile(d, now - 3000, 1, "oldest");
  MakeSpoolFile(d, now - 2000, 1, "middle");
  MakeSpoolFile(d, now - 1000, 1, "newest");
  MakeSpoolFile(d, now - 100, 1, "young");  // not yet old enough
  // Refuses just the middle file. Each file holds one value, so the first value identifies it.
  sender.SetScript([](bool, int, const std::vector<MetricValuePtr>& v) {
    return v.front()->Metric != "middle0";
  });
  Make(d);
  RunPass();
  std::vector<std::string> got = Delivered(false);
  // Collapses the repeated attempts on middle0 into one entry, which leaves the order in which the
  // files were tried.
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"newest0", "middle0"}));
  // The oldest file was never tried: going past a failed delivery would only send more to a
  // cluster that is not accepting.
  EXPECT_TRUE(fs::exists(d + "/" + std::to_string(now - 3000)));
  EXPECT_TRUE(fs::exists(d + "/" + std::to_string(now - 2000)));
  EXPECT_TRUE(fs::exists(d + "/" + std::to_string(now - 100)));
  EXPECT_EQ(spool.LatestFileName, now - 1000);
}

// Entries that cannot be opened or read (a directory with a spool name, a file without read
// permission) are passed over: every older file is still replayed, and each entry is reported
// once, not at every pass.
TEST_F(ReplayTest, UnreadableEntriesAreSkippedAndReportedOnce) {
  const std::string d = cfg.Resender.Datadir;
  MakeSpoolFile(d, now - 4000, 2, "a");
  MakeSpoolFile(d, now - 3000, 1, "b");
  // A directory whose name looks like a spool file. The entry inside keeps it from being removed
  // as an empty directory.
  fs::create_directories(d + "/" + std::to_string(now - 2000) + "/sub");
  const std::string locked = MakeSpoolFile(d, now - 1500, 1, "locked");
  fs::permissions(locked, fs::perms::none);
  // A user such as root can read the file in spite of its permissions. The expectations below
  // depend on this, so the test holds for both kinds of user.
  const bool root_reads_anyway = ::access(locked.c_str(), R_OK) == 0;
  MakeSpoolFile(d, now - 1000, 1, "c");
  Make(d);
  LogDelta open_failed("[ERROR][cache][ReadThroughBuff]  br err: ");
  replayer->Start();
  loop.RunFor(std::chrono::minutes(10));
  std::vector<std::string> got = Delivered(false);
  std::vector<std::string> want = {"c0", "b0", "a0", "a1"};
  // The locked file's stamp, now - 1500, falls between c at now - 1000 and b at now - 3000, so its
  // value belongs in second place.
  if (root_reads_anyway) want.insert(want.begin() + 1, "locked0");
  EXPECT_EQ(got, want);
  // Ten minutes cover many passes, so reporting at each pass would give far more than one line per
  // entry.
  EXPECT_EQ(open_failed.Added(), root_reads_anyway ? 1u : 2u) << "once per entry";
  EXPECT_EQ(Entries(d).size(), root_reads_anyway ? 1u : 2u);
  EXPECT_TRUE(fs::is_directory(d + "/" + std::to_string(now - 2000)));
  // Stop asks the task to end, and running the loop afterwards gives it the chance to do so before
  // the fixture is torn down.
  replayer->Stop();
  loop.RunFor(seconds(2));
}

TEST_F(ReplayTest, FileBeingWrittenIsLeftAlone) {
  const std::string d = cfg.Resender.Datadir;
  MakeSpoolFile(d, now - 1000, 1);
  // The mark is kept in the shared spool under the bare file name, without the directory. While it
  // is set, a pass leaves the file out although it is old enough.
  spool.ModifyFileState(std::to_string(now - 1000), true);
  Make(d);
  RunPass();
  EXPECT_EQ(sender.Calls().size(), 0u);
  spool.ModifyFileState(std::to_string(now - 1000), false);
  RunPass();
  EXPECT_EQ(sender.Calls().size(), 1u);
}

TEST_F(ReplayTest, ReplayerTaskDrainsTheDirectoryAndStops) {
  const std::string d = cfg.Resender.Datadir;
  MakeSpoolFile(d, now - 1000, 3, "a");
  MakeSpoolFile(d, now - 1100, 2, "b");
  Make(d);
  replayer->Start();
  loop.RunFor(std::chrono::minutes(5));
  EXPECT_TRUE(Entries(d).empty());
  // The file at now - 1000 comes before the one at now - 1100, and the lines within each keep
  // their order.
  EXPECT_EQ(Delivered(false), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));
  // Later passes find nothing and call nobody.
  loop.RunFor(std::chrono::minutes(5));
  // One call per file from the first passes; the extra five minutes added none.
  EXPECT_EQ(sender.Calls().size(), 2u);
  replayer->Stop();
  loop.RunFor(seconds(2));
  EXPECT_EQ(replayer->ActiveTasks(), 0u);
}

TEST_F(ReplayTest, EmptyDirectorySettingStartsNoReplayer) {
  LogDelta none("[ERROR][cache][FillPointTimmer] spool directory is empty, no replay");
  Make("");
  replayer->Start();
  // Checked before the loop has run, so the message comes from Start itself and not from a task.
  EXPECT_EQ(none.Added(), 1u);
  RunPass();  // nothing to list
  EXPECT_EQ(sender.Calls().size(), 0u);
}

TEST_F(ReplayTest, StopEndsAReplayerStuckOnAFailingCluster) {
  const std::string d = cfg.Resender.Datadir;
  const std::string path = MakeSpoolFile(d, now - 1000, 1);
  sender.FailAll();
  Make(d);
  replayer->Start();
  loop.RunFor(std::chrono::minutes(3));
  // The first three attempts are over, so the replayer is in its persistent retries when Stop
  // comes.
  ASSERT_GE(sender.Calls().size(), 3u);
  const MonoTime stop = env.Mono();
  replayer->Stop();
  loop.RunUntil([&] { return replayer->ActiveTasks() == 0; }, std::chrono::minutes(1));
  EXPECT_EQ(replayer->ActiveTasks(), 0u);
  // Simulated time has not moved since Stop, so the pending pause was cancelled and not waited
  // out.
  EXPECT_EQ(env.Mono(), stop) << "ends at once, not at the end of a pause";
  // An undelivered file stays on disk when the replayer is stopped, ready for a later replay.
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace agent
