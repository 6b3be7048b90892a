// The journal of the receive queue: what a crash leaves unsettled comes back in order, a record
// torn by the crash costs only itself, settled segments go away, and the queue and batch sender
// append and settle as values pass. On simulated time where the loop is involved.
#include "pipeline/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pipeline/batch_sender.h"
#include "pipeline/pipeline_support.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using std::chrono::seconds;

std::vector<std::string> MetricsOf(const std::vector<MetricValuePtr>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v->Metric);
  return out;
}

std::vector<std::string> Recovered(Env& env, const std::string& dir) {
  Journal j(env, dir);
  Result<std::vector<MetricValuePtr>> got = j.Recover();
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? MetricsOf(*got) : std::vector<std::string>{};
}

TEST(JournalTest, UnsettledValuesComeBackInOrderWithEveryField) {
  TempDir tmp;
  SimEnv env;
  const std::string dir = tmp / "data.journal";
  {
    Journal j(env, dir);
    ASSERT_TRUE(j.Open().ok());
    MetricValue full;
    full.Metric = "sys.host.cpu.usage";
    full.Endpoint = "127.0.0.2";
    full.Tags = "cpu=cpu0,a=<b>";
    full.Value = -12.25;
    full.Timestamp = 1700000123;
    full.MetricType = "gauge";
    full.Frequency = 15;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(j.Append(*Value(Name("a", i))), uint64_t(i + 1));
    j.Done(3);
    EXPECT_EQ(j.Append(full), 6u);
    j.Flush();
    EXPECT_EQ(j.stats().Unsettled, 3);
    // No Close: the process dies here.
    Journal after(env, dir);
    Result<std::vector<MetricValuePtr>> got = after.Recover();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(MetricsOf(*got), (std::vector<std::string>{"a3", "a4", "sys.host.cpu.usage"}));
    const MetricValue& back = *got->back();
    EXPECT_EQ(back.Endpoint, full.Endpoint);
    EXPECT_EQ(back.Tags, full.Tags);
    EXPECT_EQ(back.Value, full.Value);
    EXPECT_EQ(back.Timestamp, full.Timestamp);
    EXPECT_EQ(back.MetricType, full.MetricType);
    EXPECT_EQ(back.Frequency, full.Frequency);
    EXPECT_EQ(after.stats().Recovered, 3);
  }
  // Open clears what the earlier run left: a second recovery finds nothing.
  Journal again(env, dir);
  ASSERT_TRUE(again.Open().ok());
  again.Close();
  EXPECT_TRUE(Recovered(env, dir).empty());
  EXPECT_EQ(Entries(dir).size(), 1u);
}

TEST(JournalTest, TornLastRecordCostsOnlyItselfAndUnflushedValuesAreNotThere) {
  TempDir tmp;
  SimEnv env;
  const std::string dir = tmp / "j";
  Journal j(env, dir);
  ASSERT_TRUE(j.Open().ok());
  for (int i = 0; i < 3; ++i) j.Append(*Value(Name("t", i)));
  j.Flush();
  j.Append(*Value("in-buffer"));  // never written: the crash comes before the next flush
  const std::vector<std::string> files = Entries(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = dir + "/" + files[0];
  const std::string data = ReadAll(path);
  WriteAll(path, data.substr(0, data.size() - 3));  // the kill tore the last record
  EXPECT_EQ(Recovered(env, dir), (std::vector<std::string>{"t0", "t1"}));
  // Foreign entries in the directory are left alone.
  WriteAll(dir + "/notes", "x");
  EXPECT_EQ(Recovered(env, dir), (std::vector<std::string>{"t0", "t1"}));
}

// In a long outage values are settled by the spool as fast as they come: the journal keeps to a
// segment or two whatever the number of values.
TEST(JournalTest, SettledSegmentsAreDeleted) {
  TempDir tmp;
  SimEnv env;
  const std::string dir = tmp / "j";
  Journal j(env, dir, JournalOptions{.segment_bytes = 4096, .buffer_bytes = 512});
  ASSERT_TRUE(j.Open().ok());
  for (int batch = 0; batch < 200; ++batch) {
    uint64_t last = 0;
    for (int i = 0; i < 20; ++i) last = j.Append(*Value(Name("s", batch * 20 + i)));
    j.Done(last);
    EXPECT_LE(Entries(dir).size(), 2u) << "after batch " << batch;
  }
  j.Flush();
  EXPECT_LE(j.stats().Bytes, 2 * 4096 + 512);
  EXPECT_EQ(j.stats().Appended, 4000);
  EXPECT_TRUE(Recovered(env, dir).empty());
  // Values left unsettled come back whole, however large their segment grew.
  uint64_t last = 0;
  for (int i = 0; i < 300; ++i) last = j.Append(*Value(Name("u", i)));
  j.Flush();
  EXPECT_EQ(Recovered(env, dir).size(), 300u);
  j.Done(last);
  j.Flush();
  EXPECT_TRUE(Recovered(env, dir).empty());
}

TEST(JournalTest, DirectoryBesideTheSpool) {
  EXPECT_EQ(JournalDirFor("/opt/agent/data"), "/opt/agent/data.journal");
  EXPECT_EQ(JournalDirFor("/opt/agent/data/"), "/opt/agent/data.journal");
  EXPECT_EQ(JournalDirFor("data"), "data.journal");
  EXPECT_EQ(JournalDirFor(""), "");
  EXPECT_EQ(JournalDirFor("/"), "");
}

// The queue journals what it accepts; a batch is settled once delivered or spooled, so what a
// crash finds unsettled is exactly what was only in memory: the queue, the batch being filled and
// the batch being sent.
TEST(JournalTest, QueueAndSenderAppendAndSettle) {
  TempDir tmp;
  GlobalConfig cfg = PipelineConfig(tmp.path());
  cfg.Package.Size = 3;
  cfg.Package.Frequency = 3600;
  ConfigHolder config(cfg);
  SimEnv env;
  env.SetRand([](int64_t) { return 0; });
  EventLoop loop(env);
  FakeSender sender(loop);
  PipelineCounters counters;
  Spool spool(config, env);
  SpoolDir main_dir(spool, cfg.Resender.Datadir, "datadir");
  SpoolDir gray_dir(spool, cfg.Resender.Datadirgray, "datadirgray");
  const std::string jdir = JournalDirFor(cfg.Resender.Datadir);
  Journal journal(env, jdir);
  ASSERT_TRUE(journal.Open().ok());
  BatchSender rd(loop, config, 100, sender, main_dir, gray_dir, counters);
  rd.SetJournal(&journal);
  rd.StoreMetricValue();
  loop.RunFor(seconds(1));

  auto produce = [&](const std::string& prefix, size_t n) {
    Scope s(loop);
    s.Spawn([](ReceiveQueue& q, std::vector<MetricValuePtr> v) -> Task<void> {
      co_await q.PushAll(std::move(v));
    }(rd.receive_queue(), Values(prefix, n)));
    loop.RunFor(seconds(2));
  };
  produce("ok", 6);  // two batches, delivered
  EXPECT_EQ(sender.Calls().size(), 2u);
  EXPECT_TRUE(Recovered(env, jdir).empty()) << "settled once delivered (flushed within a second)";

  // An outage: the batch being sent waits on its attempts; two more values sit in the batch.
  sender.FailAll();
  sender.SetDelay(std::chrono::seconds(5));
  produce("out", 5);
  EXPECT_EQ(Recovered(env, jdir),
            (std::vector<std::string>{"out0", "out1", "out2", "out3", "out4"}));
  // Spooled after the third attempt: settled, all but what is still in memory.
  loop.RunFor(seconds(60));
  EXPECT_EQ(Recovered(env, jdir), (std::vector<std::string>{"out3", "out4"}));

  // A clean stop spools the rest and settles everything.
  rd.Shutdown();
  loop.RunFor(seconds(10));
  EXPECT_TRUE(Recovered(env, jdir).empty());
  EXPECT_EQ(journal.stats().Unsettled, 0);
  EXPECT_EQ(journal.stats().Appended, 11);
}

}  // namespace
}  // namespace agent
