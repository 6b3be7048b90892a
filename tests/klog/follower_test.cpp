// The follower on files in a temporary directory, stepped by hand: where it starts after an open,
// what it skips, how it survives rotation, and its record file.
#include "klog/follower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "klog/keywords.h"
#include "klog_testing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::klog {
namespace {

using agent::testing::LogCapture;
using agent::testing::TempDir;
using testing::DaemonLine;
using ::testing::HasSubstr;
using testing::KernelLine;

// The pattern text is also the key under which alarms are counted, so the same constant fills the
// cache and reads the counter.
constexpr const char* kOom = "Out of memory";

// The search resumes one character after each hit, so overlapping occurrences count too.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class FollowerTest : public ::testing::Test {
 protected:
  // The cache is filled before a test builds a follower; the returned 2 is the number of keywords
  // taken over.
  void SetUp() override {
    ASSERT_EQ(cache_.UpdateKlogConfCache(testing::Reply({{kOom, "oom"}, {"I/O error", "io"}})), 2);
  }

  // Each call builds a new follower over the same paths, cache and alarms. A second call therefore
  // acts like a restart: the record file is what tells the new follower how far the old one got.
  std::unique_ptr<KernelLogFollower> Follow(size_t chunk = 256 * 1024) {
    FollowerOptions o;
    o.path = path_;
    o.record_path = record_;
    o.chunk_bytes = chunk;
    return std::make_unique<KernelLogFollower>(o, cache_, alarms_, env_);
  }
  // Creates the file when it is missing, which the rotation and late-file tests rely on. A failed
  // ASSERT here leaves the helper but does not stop the calling test.
  void Append(const std::string& text) { ASSERT_TRUE(AppendFile(path_, text).ok()); }
  // The marker keeps a record that cannot be read apart from one that exists but is empty.
  std::string Record() {
    Result<std::string> r = ReadFile(record_);
    return r.ok() ? *r : "<none>";
  }
  int64_t Alarms() { return alarms_.Count(kOom); }

  LogCapture& log_ = LogCapture::Shared();
  // Must stay above path_ and record_: members are initialised in declaration order, and both
  // paths are built from it.
  TempDir dir_;
  SimEnv env_;
  KlogConfCache cache_;
  KernelLogAlarm alarms_;
  std::string path_ = dir_ / "messages";
  std::string record_ = dir_ / "kernel.record";
};

TEST_F(FollowerTest, WithoutRecordOnlyLinesAppendedLaterCount) {
  std::filesystem::copy_file(FIXTURE_DIR "/klog/messages", path_);
  Append(KernelLine("Out of memory: present before the start") + "\n");
  const size_t mark = log_.Mark();
  auto f = Follow();
  f->Drain();
  EXPECT_TRUE(f->is_open());
  // The offset is a count of lines, not bytes: five from the copied fixture plus the one appended
  // above. All six were there at the open, so none of them raises an alarm.
  EXPECT_EQ(f->offset(), 6);
  EXPECT_EQ(Alarms(), 0);
  EXPECT_EQ(Record(), "<none>") << "nothing processed, nothing recorded";
  const std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][readOrWriteData] Read record file failed or empty "
                              "file,error: open " +
                              record_ + ": no such file or directory"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][CollectKernelLog] Read kernel.record failed"));
  EXPECT_THAT(text, HasSubstr("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found "
                              "kernel.record file offset: 6\n"));

  // Another facility never matches and never touches the record.
  Append(DaemonLine("Out of memory: said a daemon") + "\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 0);
  EXPECT_EQ(Record(), "<none>");

  const std::string oom = KernelLine("Out of memory: Killed process 4242 (java)");
  const std::string other = KernelLine("usb 1-1: new high-speed USB device");
  Append(oom + "\n" + other + "\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 1);
  EXPECT_EQ(alarms_.Count("I/O error"), 0);
  EXPECT_EQ(Record(), other) << "the last kernel line, matched or not, without its line end";
  // The six lines skipped at the open, the daemon line and the two kernel lines: 6 + 1 + 2 = 9.
  // Lines that match nothing are counted as well.
  EXPECT_EQ(f->line_number(), 9);
}

// The 600 lines differ just in their sequence number, so the follower has to find the recorded
// line by its full text.
TEST_F(FollowerTest, RecordAtLine500SkipsLinesUpToIt) {
  std::string text;
  for (int i = 1; i <= 600; ++i)
    text += KernelLine("Out of memory seq=" + std::to_string(i)) + "\n";
  Append(text);
  // This record ends in a newline, while the follower writes its own without one; the line must be
  // found either way.
  ASSERT_TRUE(WriteFile(record_, KernelLine("Out of memory seq=500") + "\n").ok());
  const size_t mark = log_.Mark();
  auto f = Follow(4096);  // many small reads
  f->Drain();
  // The offset stays at the recorded line while line_number runs on to the end, so 600 - 500 = 100
  // lines are matched.
  EXPECT_EQ(f->offset(), 500);
  EXPECT_EQ(f->line_number(), 600);
  EXPECT_EQ(Alarms(), 100) << "lines 501 to 600";
  EXPECT_EQ(Record(), KernelLine("Out of memory seq=600"));
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("Tail file, firstopen or reopen, found [" +
                        KernelLine("Out of memory seq=500") + "] in messages offset: 500\n"));
}

TEST_F(FollowerTest, SurvivesRecreationAndCopyTruncation) {
  Append(KernelLine("boot 1") + "\n" + KernelLine("boot 2") + "\n");
  auto f = Follow();
  f->Drain();
  ASSERT_EQ(f->offset(), 2);
  Append(KernelLine("Out of memory: one") + "\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 1);

  // Rotation by renaming: what was appended to the old file before is still read, then the new
  // file from its start. A single line in the new file is taken as new.
  Append(KernelLine("Out of memory: two, written just before the rotation") + "\n");
  // A rename leaves the open file as it is, so the follower can still read line "two" through it
  // although the path now leads elsewhere.
  ASSERT_EQ(std::rename(path_.c_str(), (dir_ / "messages.1").c_str()), 0);
  Append(KernelLine("Out of memory: three, first line of the new file") + "\n");
  const size_t mark = log_.Mark();
  f->Drain();
  EXPECT_EQ(Alarms(), 3);
  // The record holds line "two", which the new file lacks. With a single line there, the offset
  // becomes 0 and that line is matched, giving the third alarm; the line count starts again at 1.
  EXPECT_EQ(f->offset(), 0);
  EXPECT_EQ(f->line_number(), 1);
  EXPECT_THAT(log_.Since(mark), HasSubstr("not found [" +
                                          KernelLine("Out of memory: two, written just before "
                                                     "the rotation") +
                                          "] in messages offset: 0\n"));

  // Copy and truncate: the follower notices the shorter file and starts over; lines present when
  // it first sees content again are taken as seen.
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  // This drain has to come before the next append, so that the follower sees the file at length
  // zero and notices the truncation.
  f->Drain();
  Append(KernelLine("Out of memory: four") + "\n" + KernelLine("Out of memory: five") + "\n");
  f->Drain();
  // Again the recorded line is gone, but now two lines are present, so both count as seen and the
  // alarms stay at 3. Compare the single line after the rename, which was taken as new.
  EXPECT_EQ(f->offset(), 2);
  EXPECT_EQ(Alarms(), 3);
  Append(KernelLine("Out of memory: six") + "\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 4);
  EXPECT_EQ(f->line_number(), 3);
  EXPECT_EQ(Record(), KernelLine("Out of memory: six"));
}

TEST_F(FollowerTest, WaitsForALateFile) {
  const size_t mark = log_.Mark();
  auto f = Follow();
  // Stepped twice without a file: each step reports no work, yet the waiting message may appear
  // just once.
  EXPECT_FALSE(f->Step());
  EXPECT_FALSE(f->Step());
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(Count(log_.Since(mark), "does not exist, waiting for it"), 1u);

  // The daemon line is needed as a second line. A kernel line alone in the file would be taken as
  // new and raise an alarm.
  Append(KernelLine("Out of memory: before the follower saw the file") + "\n" + DaemonLine("x") +
         "\n");
  f->Drain();
  EXPECT_TRUE(f->is_open());
  EXPECT_EQ(f->offset(), 2);
  Append(KernelLine("Out of memory: after") + "\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 1);
}

TEST_F(FollowerTest, PartialLastLineWaitsForItsEnd) {
  const std::string first = KernelLine("booted");
  const std::string full = KernelLine("Out of memory: Killed process 7");
  // The cut after 40 characters falls inside the machine time, at "[ 5387.123", so the first piece
  // holds no message text at all.
  Append(first + "\n" + full.substr(0, 40));
  ASSERT_TRUE(WriteFile(record_, first).ok());
  auto f = Follow();
  f->Drain();
  EXPECT_EQ(f->offset(), 1);
  EXPECT_EQ(f->line_number(), 1) << "the unfinished line is not delivered";
  EXPECT_EQ(Alarms(), 0);
  // The text is now complete but still lacks its newline, so the next drain must not raise an
  // alarm. It is the line end that delivers it, joined from its pieces.
  Append(full.substr(40));
  f->Drain();
  EXPECT_EQ(Alarms(), 0);
  Append("\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 1);
  EXPECT_EQ(Record(), full);
}

TEST_F(FollowerTest, LineOf70KiBIsMatchedRecordedAndFoundAgain) {
  Append(DaemonLine("start") + "\n");
  auto f = Follow(16 * 1024);  // the line spans five reads
  f->Drain();
  // The keyword stands at the very end, so a line cut short at some buffer size would not match.
  const std::string big = KernelLine(std::string(70 * 1024, 'x') + " Out of memory");
  Append(big + "\n");
  f->Drain();
  EXPECT_EQ(Alarms(), 1);
  EXPECT_EQ(Record(), big);

  // A restart finds the long record line and goes on after it.
  auto again = Follow(16 * 1024);
  again->Drain();
  EXPECT_EQ(again->offset(), 2);
  Append(KernelLine("Out of memory: after the restart") + "\n");
  again->Drain();
  EXPECT_EQ(Alarms(), 2);
}

TEST_F(FollowerTest, UnwritableRecordIsLoggedOnceAndMatchingGoesOn) {
  // A regular file stands where the record's directory should be, so opening the record fails with
  // "not a directory" instead of "no such file".
  ASSERT_TRUE(WriteFile(dir_ / "not-a-dir", "").ok());
  FollowerOptions o;
  o.path = path_;
  o.record_path = dir_ / "not-a-dir/kernel.record";
  KernelLogFollower f(o, cache_, alarms_, env_);
  Append(DaemonLine("start") + "\n");
  f.Drain();
  // Taken after the first drain, to leave the messages from opening the file out of the count.
  const size_t mark = log_.Mark();
  for (int i = 0; i < 3; ++i) {
    Append(KernelLine("Out of memory: batch " + std::to_string(i)) + "\n");
    f.Drain();
  }
  EXPECT_EQ(Alarms(), 3);
  const std::string text = log_.Since(mark);
  EXPECT_EQ(Count(text, "[ERROR][sys][CollectKernelLog] Save log time failed,error: open " +
                            o.record_path + ": not a directory"),
            1u)
      << text;
}

}  // namespace
}  // namespace agent::klog
