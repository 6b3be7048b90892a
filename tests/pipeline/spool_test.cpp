// The spool writer: file naming and choice, the line form, the write marks, eligibility and
// retention by age.
#include "pipeline/spool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeline/pipeline_support.h"
#include "pipeline/spool_line.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using std::chrono::seconds;

// Runs the spool writer over a temporary directory with a simulated clock. Tests store batches
// through Store or Write, move the clock with env.Advance, then read the files back with MetricsOf
// or list them with GetFiles. Each helper call builds a new SpoolDir over the one Spool, so a file
// choice that carries over from batch to batch has to come from Spool or from the directory
// itself.
class SpoolTest : public ::testing::Test {
 protected:
  // t0 is taken before a test moves the clock, so file names can be predicted as t0 plus an
  // offset.
  void SetUp() override {
    agent::testing::LogCapture::Shared();
    cfg = PipelineConfig(dir.path());
    config.Publish(cfg);
    t0 = env.NowUnix();
  }
  // The vector owns every directory object until the test ends, and the unique_ptr keeps a
  // returned reference valid when a later call makes the vector grow.
  SpoolDir& Dir(const std::string& d) {
    dirs.push_back(std::make_unique<SpoolDir>(spool, d, "datadir"));
    return *dirs.back();
  }
  size_t Store(const std::string& d, const std::vector<std::string>& metrics) {
    std::vector<MetricValuePtr> batch;
    for (const auto& m : metrics) batch.push_back(Value(m));
    return Dir(d).Store(batch);
  }
  // Writes `batch` to the file at `path` through a directory object; returns the values written.
  size_t Write(const std::string& path, const std::vector<MetricValuePtr>& batch) {
    // The view only borrows from `batch`, which must outlive the call. The caller picks the path,
    // so the writer's own choice of file name is bypassed here.
    std::vector<const MetricValue*> view;
    for (const auto& v : batch) view.push_back(v.get());
    return Dir(dir.path()).StoreThroughBuff(path, view);
  }
  std::vector<SpoolFile> GetFiles(int64_t now, const std::string& d) {
    return Dir(d).GetFileNameArr(now);
  }
  // A line that does not decode becomes "<bad>" instead of being dropped, so the result shows the
  // number and position of damaged lines. An empty line counts as one too.
  std::vector<std::string> MetricsOf(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& line : Lines(path)) {
      MetricValue v;
      if (json::Decode(line, v).ok())
        out.push_back(v.Metric);
      else
        out.push_back("<bad>");
    }
    return out;
  }

  TempDir dir;
  GlobalConfig cfg;
  ConfigHolder config;
  SimEnv env;
  // Members are built in declaration order and destroyed in reverse: config and env must precede
  // spool, and dirs must follow it so that the directory objects go first.
  Spool spool{config, env};
  std::vector<std::unique_ptr<SpoolDir>> dirs;
  int64_t t0 = 0;
};

// A file's age counts from the stamp in its name, not from the last write. The batch at t0 + 400
// comes only 150 seconds after the previous one, yet it starts a new file because the file t0 is
// 400 seconds old.
TEST_F(SpoolTest, BatchesWithinSplittimeShareAFileThenANewOneStarts) {
  const std::string d = cfg.Resender.Datadir;  // does not exist yet
  Store(d, {"a"});
  EXPECT_EQ(spool.store_time_stamp(), t0);
  env.Advance(seconds(100));
  Store(d, {"b"});
  env.Advance(seconds(150));  // t0 + 250
  Store(d, {"c", "d"});
  EXPECT_EQ(Entries(d), (std::vector<std::string>{std::to_string(t0)}));
  env.Advance(seconds(150));  // t0 + 400
  Store(d, {"e"});
  EXPECT_EQ(spool.store_time_stamp(), t0 + 400);
  EXPECT_EQ(Entries(d), (std::vector<std::string>{std::to_string(t0), std::to_string(t0 + 400)}));
  EXPECT_EQ(MetricsOf(d + "/" + std::to_string(t0)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(MetricsOf(d + "/" + std::to_string(t0 + 400)), (std::vector<std::string>{"e"}));
}

TEST_F(SpoolTest, NewProcessAppendsToARecentFileAndStartsAfterAnOldOne) {
  const std::string d = cfg.Resender.Datadir;
  // The limit is inclusive: a file 300 seconds old is still appended to, one of 301 seconds is
  // not.
  struct Case {
    int64_t existing_age;
    bool reused;
  } cases[] = {{100, true}, {300, true}, {301, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing_age);
    fs::remove_all(d);
    // A new Spool has no stamp in memory, as after a restart, so the file has to be chosen from
    // what the directory holds. The fixture's own spool would carry state from one case to the
    // next.
    Spool fresh(config, env);
    SpoolDir fresh_dir(fresh, d, "datadir");
    MakeSpoolFile(d, t0 - c.existing_age, 1, "old");
    std::vector<MetricValuePtr> batch;
    batch.push_back(Value("new"));
    EXPECT_EQ(fresh_dir.Store(batch), 1u);
    if (c.reused) {
      EXPECT_EQ(Entries(d), (std::vector<std::string>{std::to_string(t0 - c.existing_age)}));
      EXPECT_EQ(MetricsOf(d + "/" + std::to_string(t0 - c.existing_age)),
                (std::vector<std::string>{"old0", "new"}));
      // Appending to a file found on disk leaves the stamp at 0; in the other branch, starting a
      // file sets it to that file's name.
      EXPECT_EQ(fresh.store_time_stamp(), 0);
    } else {
      EXPECT_EQ(Entries(d).size(), 2u);
      EXPECT_EQ(MetricsOf(d + "/" + std::to_string(t0)), (std::vector<std::string>{"new"}));
      EXPECT_EQ(fresh.store_time_stamp(), t0);
    }
  }
}

TEST_F(SpoolTest, DirectoryOfForeignEntriesGetsAFileNamedAfterNow) {
  const std::string d = cfg.Resender.Datadir;
  fs::create_directories(d);
  // The name is not a number. It must be neither taken as stamp 0, which would put the batch in a
  // file "0", nor written to.
  WriteAll(d + "/notes", "hello\n");
  LogDelta invalid("[cache][getDataFileName] Invalid file Name: notes, err: ");
  Store(d, {"kept"});
  EXPECT_EQ(invalid.Added(), 1u);
  EXPECT_FALSE(fs::exists(d + "/0"));
  EXPECT_EQ(Entries(d), (std::vector<std::string>{std::to_string(t0), "notes"}));
  EXPECT_EQ(MetricsOf(d + "/" + std::to_string(t0)), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ReadAll(d + "/notes"), "hello\n");
  // The replayer would find the batch: eligible once old enough, not deleted as expired.
  auto files = GetFiles(t0 + cfg.Resender.Splittime + 1, d);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].stamp, t0);
}

// Both directories share the Spool's stamp, so the gray batch stored 10 seconds later goes to a
// file named t0, not t0 + 10. Reusing a known stamp must not skip creating the directory.
TEST_F(SpoolTest, GrayBatchFollowingAMainFileCreatesTheGrayDirectory) {
  Store(cfg.Resender.Datadir, {"main"});
  env.Advance(seconds(10));
  ASSERT_FALSE(fs::exists(cfg.Resender.Datadirgray));
  Store(cfg.Resender.Datadirgray, {"gray"});
  // Same name as the main file, in the gray directory, which had to be created.
  EXPECT_EQ(MetricsOf(cfg.Resender.Datadirgray + "/" + std::to_string(t0)),
            (std::vector<std::string>{"gray"}));
  EXPECT_EQ(MetricsOf(cfg.Resender.Datadir + "/" + std::to_string(t0)),
            (std::vector<std::string>{"main"}));
}

TEST_F(SpoolTest, TornLastLineIsEndedBeforeTheNextBatch) {
  const std::string d = cfg.Resender.Datadir;
  fs::create_directories(d);
  const std::string path = d + "/" + std::to_string(t0);
  // The file ends in the middle of a record with no newline. Without a line end written first, n1
  // would be glued to the fragment and lost with it.
  WriteAll(path, json::Encode(*Value("whole")) + "\n{\"Metric\":\"tor");
  std::vector<MetricValuePtr> batch;
  batch.push_back(Value("n1"));
  batch.push_back(Value("n2"));
  Write(path, batch);
  // The torn line costs itself only.
  EXPECT_EQ(MetricsOf(path), (std::vector<std::string>{"whole", "<bad>", "n1", "n2"}));
  // A file that ends cleanly gets no blank line.
  std::vector<MetricValuePtr> more;
  more.push_back(Value("n3"));
  Write(path, more);
  // A needless line end would show up here as a second "<bad>" before n3.
  EXPECT_EQ(MetricsOf(path), (std::vector<std::string>{"whole", "<bad>", "n1", "n2", "n3"}));
}

TEST_F(SpoolTest, EmptyDirectorySettingSkipsSpoolingWithOneLinePerBatch) {
  LogDelta skipped("[ERROR][cache][startToStore] resend datadir is empty, 2 values not stored");
  EXPECT_EQ(Store("", {"x", "y"}), 0u);
  // The second identical batch shows that the message comes once per batch and not just the first
  // time.
  EXPECT_EQ(Store("", {"x", "y"}), 0u);
  EXPECT_EQ(skipped.Added(), 2u);
  EXPECT_EQ(spool.store_time_stamp(), 0);
  // An empty directory joined with a slash and a file name would point into the file system root,
  // so both names the writer might pick are checked there.
  EXPECT_FALSE(fs::exists("/" + std::to_string(t0)));
  EXPECT_FALSE(fs::exists("/0"));
}

TEST_F(SpoolTest, LineFormKeepsKeyOrderOmitsZerosAndEscapes) {
  struct Case {
    MetricValue v;
    std::string line;
  };
  // The initialisers follow the member order of MetricValue, which is also the key order expected
  // in the line.
  MetricValue full{"sys.host.cpu.idle", "127.0.0.2", "a=<b>,c=&", 12.3, 1700000000, "gauge", 60};
  MetricValue sparse;
  sparse.Metric = "m";
  sparse.Value = 60.0;
  // A zero Value is omitted like other empty fields. Nothing is lost, since a reader starting from
  // a default MetricValue ends up with 0 again.
  MetricValue zero_value = full;
  zero_value.Value = 0;
  MetricValue tiny;
  tiny.Value = 1e-7;
  // JSON has no form for NaN or infinity, so both give an empty line, though the newline is still
  // appended.
  MetricValue nan = full;
  nan.Value = std::numeric_limits<double>::quiet_NaN();
  MetricValue inf = full;
  inf.Value = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {full,
       R"({"Metric":"sys.host.cpu.idle","Endpoint":"127.0.0.2","Tags":"a=\u003cb\u003e,c=\u0026",)"
       R"("Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"},
      {sparse, R"({"Metric":"m","Value":60})"},
      {zero_value,
       R"({"Metric":"sys.host.cpu.idle","Endpoint":"127.0.0.2","Tags":"a=\u003cb\u003e,c=\u0026",)"
       R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"},
      {tiny, R"({"Value":1e-7})"},
      {MetricValue{}, "{}"},
      {nan, ""},
      {inf, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSpoolLine(out, c.v);
    EXPECT_EQ(out, c.line + "\n");
    if (c.line.empty()) continue;
    MetricValue back;
    ASSERT_TRUE(DecodeSpoolLine(c.line, back).ok());
    // Decoding the line and encoding it again with the general codec must give the same text,
    // which ties the spool's own writer to the codec's format.
    EXPECT_EQ(json::Encode(back), c.line);
  }
}

// Reading a spool line gives exactly what the JSON codec gives, for plain lines and odd ones.
TEST_F(SpoolTest, LineReadingAgreesWithTheCodec) {
  // The table holds inputs only, because the codec's answer is the expected result, whether it
  // accepts or rejects. The odd lines sit at edges where two parsers may differ:
  // 9223372036854775807 is the largest int64 and the next entry is one past it, and others repeat
  // a key, change its case or add text after the object.
  const std::string lines[] = {
      R"({"Metric":"sys.host.cpu.idle","Endpoint":"127.0.0.2","Tags":"a=1,b=2","Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})",
      R"({"Value":60})",
      R"({"Value":-1.5e-7,"Timestamp":-5})",
      R"({"Value":1E+300})",
      R"({"Value":-0})",
      R"({"Value":-0.0})",
      R"({"Value":0.1,"Value":7})",
      R"({"Value":12345678901234567890123})",
      R"({"Value":1e400})",
      R"({"Value":01})",
      R"({"Value":1.})",
      R"({"Value":.5})",
      R"({"Value":"12"})",
      R"({"Value":null,"Metric":"n"})",
      R"({"Timestamp":1.0})",
      R"({"Timestamp":1e3})",
      R"({"Timestamp":9223372036854775807})",
      R"({"Timestamp":9223372036854775808})",
      R"({"Frequency":-0})",
      R"({"metric":"lower","ENDPOINT":"upper"})",
      R"({"Metric":"exact","metric":"folded"})",
      R"({"Metric":"a\u003cb\"c\\d"})",
      R"({"Metric":"h\u00e9"})",
      "{\"Metric\":\"h\xc3\xa9\"}",
      "{\"Metric\":\"bad\xff\"}",
      "{\"Metric\":\"tab\tin\"}",
      R"({"Unknown":{"x":[1,2]},"Metric":"u"})",
      R"({ "Metric" : "spaced" })",
      R"({"Metric":"trail"} )",
      R"({"Metric":"trail"}x)",
      R"({"Metric":"a",})",
      R"({"Metric":"a")",
      R"({"Metric":5})",
      R"({"Tags":true})",
      R"({})",
      R"([1,2])",
      R"("text")",
      "null",
      "",
      "{\"Metric\":\"tor",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // Both start from default values, so a field absent from the line compares equal unless one
    // reader sets it.
    MetricValue ours, codec;
    Status a = DecodeSpoolLine(line, ours);
    Status b = json::Decode(line, codec);
    ASSERT_EQ(a.ok(), b.ok()) << a.error() << " / " << b.error();
    if (!a.ok()) {
      // The error texts must match as well. After a failure the fields are not compared, so what a
      // failed read leaves in them is open.
      EXPECT_EQ(a.error(), b.error());
      continue;
    }
    EXPECT_EQ(ours.Metric, codec.Metric);
    EXPECT_EQ(ours.Endpoint, codec.Endpoint);
    EXPECT_EQ(ours.Tags, codec.Tags);
    // -0.0 == 0.0 holds, so the comparison of values alone would miss a lost sign.
    EXPECT_EQ(std::signbit(ours.Value), std::signbit(codec.Value));
    EXPECT_EQ(ours.Value, codec.Value);
    EXPECT_EQ(ours.Timestamp, codec.Timestamp);
    EXPECT_EQ(ours.MetricType, codec.MetricType);
    EXPECT_EQ(ours.Frequency, codec.Frequency);
  }
}

TEST_F(SpoolTest, WriterLeavesAnEmptyLineForAValueThatCannotBeWritten) {
  const std::string path = dir / "1";
  std::vector<MetricValuePtr> batch;
  batch.push_back(Value("a"));
  batch.push_back(Value("nan", std::nan("")));
  batch.push_back(Value("c"));
  Write(path, batch);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 3u);
  // The NaN keeps its place as an empty line, so three values give three lines and the neighbours
  // stay intact.
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(MetricsOf(path), (std::vector<std::string>{"a", "<bad>", "c"}));
}

TEST_F(SpoolTest, LargeBatchIsWrittenWhole) {
  // More than one write buffer, and one line longer than the buffer.
  const std::string path = dir / "2";
  std::vector<MetricValuePtr> batch = Values("big", 300);
  batch[150]->Tags = std::string(9000, 't');
  Write(path, batch);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 300u);
  for (size_t i = 0; i < lines.size(); ++i) {
    MetricValue v;
    ASSERT_TRUE(json::Decode(lines[i], v).ok()) << i;
    // The name carries the index, so together with the count of 300 this shows that no line was
    // dropped, repeated or moved where the buffer was flushed.
    EXPECT_EQ(v.Metric, Name("big", i));
    EXPECT_EQ(v.Tags.size(), i == 150 ? 9000u : 0u);
  }
}

TEST_F(SpoolTest, OpenFailureLosesTheBatchWithItsLine) {
  LogDelta failed("[ERROR][cache][storeThroughBuff] failed to open write file: open ");
  std::vector<MetricValuePtr> batch;
  batch.push_back(Value("lost"));
  // The parent directory does not exist, and writing to a given path does not create it, so the
  // open fails. Store, by contrast, creates its directory.
  EXPECT_EQ(Write(dir / "missing/123", batch), 0u) << "nothing stored, and the caller learns it";
  EXPECT_EQ(failed.Added(), 1u);
  EXPECT_FALSE(spool.GetFileState("123"));  // the mark is cleared on every way out
}

TEST_F(SpoolTest, WriteMarksAndTheirExpiry) {
  EXPECT_FALSE(spool.GetFileState("100"));
  spool.ModifyFileState("100", true);
  EXPECT_TRUE(spool.GetFileState("100"));
  spool.ModifyFileState("100", false);
  EXPECT_FALSE(spool.GetFileState("100"));
  spool.ModifyFileState("200", true);
  env.Advance(std::chrono::minutes(59));
  spool.ModifyFileState("200", true);  // setting again restarts the hour
  // This is 118 minutes after the first setting but 59 after the second, so the mark still holds.
  // The next step makes it 61 minutes and the mark has lapsed.
  env.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(spool.GetFileState("200"));
  env.Advance(std::chrono::minutes(2));
  EXPECT_FALSE(spool.GetFileState("200"));  // a stale mark no longer blocks replay
}

TEST_F(SpoolTest, EligibilityAndRetentionByAge) {
  const std::string d = cfg.Resender.Datadir;
  const int64_t split = cfg.Resender.Splittime, keep = cfg.Resender.Retentiontime;
  // A file is eligible when split < age <= keep. At keep + 1 it is removed, and a stamp 50 seconds
  // ahead of the clock is neither listed nor removed.
  struct Case {
    int64_t age;
    bool eligible;
    bool remains;
  } cases[] = {
      {0, false, true},   {split, false, true},     {split + 1, true, true},
      {keep, true, true}, {keep + 1, false, false}, {-50, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // Listing deletes expired files, so each case rebuilds the directory.
    fs::remove_all(d);
    MakeSpoolFile(d, 1000000, 1);
    // The listing takes the time as an argument, so the stamp 1000000 needs no relation to the
    // simulated clock.
    auto files = GetFiles(1000000 + c.age, d);
    EXPECT_EQ(files.size(), c.eligible ? 1u : 0u);
    EXPECT_EQ(fs::exists(d + "/1000000"), c.remains);
  }
}

// An expired entry that cannot be removed (a directory with a spool file's name that is not
// empty) is reported once, not at every listing.
TEST_F(SpoolTest, ExpiredEntryThatCannotBeRemovedIsReportedOnce) {
  const std::string d = cfg.Resender.Datadir;
  const int64_t old = t0 - cfg.Resender.Retentiontime - 10;
  fs::create_directories(d + "/" + std::to_string(old) + "/inside");
  // All five listings go through this one object. The GetFiles helper would make a new one for
  // each pass.
  SpoolDir sd(spool, d, "datadir");
  LogDelta failed("[ERROR][cache][getFileNameArr]  remove file err: ");
  for (int pass = 0; pass < 5; ++pass) EXPECT_TRUE(sd.GetFileNameArr(t0).empty());
  EXPECT_EQ(failed.Added(), 1u);
  EXPECT_TRUE(fs::is_directory(d + "/" + std::to_string(old)));
}

TEST_F(SpoolTest, ListingSkipsForeignAndMarkedFilesAndSortsAscending) {
  const std::string d = cfg.Resender.Datadir;
  // The files are made out of order and their ages all lie inside the eligible window, so only the
  // mark set below keeps one of them out.
  for (int64_t s : {t0 - 400, t0 - 2000, t0 - 900, t0 - 1000}) MakeSpoolFile(d, s, 1);
  WriteAll(d + "/readme", "x");
  spool.ModifyFileState(std::to_string(t0 - 900), true);
  LogDelta invalid("[ERROR][cache][getFileNameArr] Invalid file Name: readme, err: ");
  auto files = GetFiles(t0, d);
  std::vector<int64_t> stamps;
  for (const auto& f : files) stamps.push_back(f.stamp);
  EXPECT_EQ(stamps, (std::vector<int64_t>{t0 - 2000, t0 - 1000, t0 - 400}));
  EXPECT_EQ(invalid.Added(), 1u);
  EXPECT_TRUE(fs::exists(d + "/readme"));
  // A directory that does not exist gives an empty list.
  EXPECT_TRUE(GetFiles(t0, dir / "absent").empty());
}

}  // namespace
}  // namespace agent
