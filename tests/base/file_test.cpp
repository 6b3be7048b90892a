/*
 * Runs the file helpers against a real file system and compares contents, metadata and error
 * texts. Most tests build what they need in a TempDir of their own, so they share no files and can
 * run in any order. The helpers mostly return a result that is either a value or an error text,
 * while MakeDirs returns an errno and CleanPath a plain string. Error and path rules are laid out
 * as tables of cases, each checked in a loop that prints the failing input.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(File, WriteThenReadRoundTripsAnyBytes) {
  testing::TempDir dir;
  std::string data("line 1\n\0binary\xff\n", 16);
  ASSERT_TRUE(WriteFile(dir / "f", data).ok());
  auto got = ReadFile(dir / "f");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, data);

  // Rewriting truncates: no tail of the longer old content survives.
  ASSERT_TRUE(WriteFile(dir / "f", "xy").ok());
  EXPECT_EQ(*ReadFile(dir / "f"), "xy");

  // Larger than one read chunk.
  std::string big(300000, 'z');
  // A last byte unlike the rest shows whether the end of the data lands in its place, which a run
  // of equal bytes could not.
  big[299999] = '!';
  ASSERT_TRUE(WriteFile(dir / "big", big).ok());
  EXPECT_EQ(*ReadFile(dir / "big"), big);
  EXPECT_EQ(*FileSize(dir / "big"), 300000);
}

TEST(File, ReadsFilesWhoseReportedSizeIsZero) {
  // Kernel files report size 0 but have content.
  auto got = ReadFile("/proc/self/status");
  ASSERT_TRUE(got.ok()) << got.error();
  // A reader that trusted the reported size would succeed with an empty string, so ok() alone
  // proves nothing here.
  EXPECT_THAT(*got, HasSubstr("Pid:"));
}

TEST(File, WriteAppliesTheModeBeforeUmask) {
  testing::TempDir dir;
  // The umask belongs to the whole process. It is pinned so the expected modes do not depend on
  // the environment, and the old value is kept to be put back.
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFile(dir / "plain", "a").ok());
  ASSERT_TRUE(WriteFile(dir / "script", "b", 0755).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared. A umask of 022
  // clears write for group and others, which 0755 does not grant, so the script keeps its full
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "script").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The error text of a failed result; a result that unexpectedly succeeded shows as "<ok>".
template <class R>
std::string ErrOf(const R& r) {
  // error() is read only on failure. "<ok>" equals none of the expected texts, so an unexpected
  // success fails its case.
  return r.ok() ? std::string("<ok>") : r.error();
}

TEST(File, ErrorsNameOperationPathAndReason) {
  testing::TempDir dir;
  struct Case {
    std::string what;
    std::string error;
    std::string want;
  };
  const std::string missing = dir / "missing";
  ASSERT_TRUE(WriteFile(dir / "file", "x").ok());
  const std::string under_file = dir / "file/sub";
  // The calls run while this array is being initialised, so "file" has to exist by now; the loop
  // below only compares strings.
  const Case cases[] = {
      {"ReadFile missing", ErrOf(ReadFile(missing)),
       "open " + missing + ": no such file or directory"},
      {"ReadFile dir", ErrOf(ReadFile(dir.path())), "read " + dir.path() + ": is a directory"},
      {"WriteFile no parent", ErrOf(WriteFile(dir / "no/such", "x")),
       "open " + (dir / "no/such") + ": no such file or directory"},
      {"ListDir missing", ErrOf(ListDir(missing)),
       "open " + missing + ": no such file or directory"},
      {"ListDir file", ErrOf(ListDir(dir / "file")),
       "open " + (dir / "file") + ": not a directory"},
      {"FileSize missing", ErrOf(FileSize(missing)),
       "stat " + missing + ": no such file or directory"},
      {"MTime missing", ErrOf(MTime(missing)), "stat " + missing + ": no such file or directory"},
      // The failing step is named: the parent that is a file.
      {"MkdirAll under file", ErrOf(MkdirAll(under_file)),
       "mkdir " + (dir / "file") + ": not a directory"},
      {"MkdirAll on file", ErrOf(MkdirAll(dir / "file")),
       "mkdir " + (dir / "file") + ": not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.what;
}

TEST(File, ExistsAndIsDir) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f", "").ok());
  EXPECT_TRUE(Exists(dir / "f"));
  EXPECT_FALSE(IsDir(dir / "f"));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_TRUE(IsDir(dir.path()));
  EXPECT_FALSE(Exists(dir / "none"));
  EXPECT_FALSE(IsDir(dir / "none"));
}

TEST(File, ListDirIsSortedWithoutDotEntries) {
  testing::TempDir dir;
  for (const char* name : {"b", "1700000100", "a", "1700000000", ".hidden"}) {
    ASSERT_TRUE(WriteFile(dir / name, "").ok());
  }
  ASSERT_TRUE(MkdirAll(dir / "sub").ok());
  auto names = ListDir(dir.path());
  ASSERT_TRUE(names.ok()) << names.error();
  // Order is by byte: "." sorts before digits and digits before letters, and the two numbers first
  // differ at their eighth character. Hidden files and subdirectories are listed too.
  EXPECT_THAT(*names, ElementsAre(".hidden", "1700000000", "1700000100", "a", "b", "sub"));

  testing::TempDir empty;
  auto none = ListDir(empty.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A failure hands its errno to a caller that asks for it.
  int err = 0;
  EXPECT_FALSE(ListDir(dir / "none", &err).ok());
  EXPECT_EQ(err, ENOENT);
  err = 0;
  EXPECT_FALSE(ListDir(dir / "a", &err).ok());
  EXPECT_EQ(err, ENOTDIR);
}

TEST(File, MkdirAllCreatesMissingParentsAndAcceptsExisting) {
  testing::TempDir dir;
  // The doubled and trailing slashes must not count as components of their own.
  const std::string deep = dir / "a/b//c/";
  ASSERT_TRUE(MkdirAll(deep).ok());
  EXPECT_TRUE(IsDir(dir / "a/b/c"));
  EXPECT_TRUE(MkdirAll(deep).ok()) << "existing directory is success";
  EXPECT_TRUE(MkdirAll(dir / "a").ok());
  EXPECT_FALSE(MkdirAll("").ok());
}

TEST(File, MakeDirsNamesTheStepInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "file", "x").ok());
  struct Case {
    std::string path;
    int err;
    std::string failed;
  };
  // Order matters: the second case finds the directories that the first one made.
  const Case cases[] = {
      {dir / "x/y/z", 0, ""},
      {dir / "x/y", 0, ""},  // exists already
      {dir / "file", ENOTDIR, dir / "file"},
      {dir / "file/sub/deeper", ENOTDIR, dir / "file"},
      {"", ENOENT, ""},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a path reported by an earlier failure cannot carry over.
    std::string failed;
    EXPECT_EQ(MakeDirs(c.path, 0777, &failed), c.err) << c.path;
    EXPECT_EQ(failed, c.failed) << c.path;
  }
  EXPECT_TRUE(IsDir(dir / "x/y/z"));
  EXPECT_FALSE(Exists(dir / "file/sub"));
}

TEST(File, CleanPathIsTheLexicalNormalForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the name before it, stays when a relative path has none left, and vanishes at
  // the root. In "/../a/../../b/" the first ".." is dropped, the second removes "a", the third is
  // dropped again, leaving "/b".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"../../a/b/../c", "../../a/c"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a/../../b/", "/b"},
      {"/opt/agent/bin/../etc/./", "/opt/agent/etc"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // The standard library's lexical form agrees (once its trailing "/" is dropped).
    std::string std_form = std::filesystem::path(c.in).lexically_normal().string();
    while (std_form.size() > 1 && std_form.back() == '/') std_form.pop_back();
    // The standard form of an empty path is empty, where CleanPath gives ".".
    if (std_form.empty()) std_form = ".";
    EXPECT_EQ(CleanPath(c.in), std_form) << c.in;
  }
}

TEST(File, SizeAndModificationTime) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f", "12345").ok());
  EXPECT_EQ(*FileSize(dir / "f"), 5);
  // The first entry is the access time, the second the modification time. They differ so a mix-up
  // shows, and the extra half second must be cut off, not rounded up to 1600000124.
  struct timeval times[2] = {{1600000000, 0}, {1600000123, 500000}};
  ASSERT_EQ(::utimes((dir / "f").c_str(), times), 0);
  auto m = MTime(dir / "f");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, 1600000123);
}

}  // namespace
}  // namespace agent
