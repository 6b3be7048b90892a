// The Debian package: built from this build tree with cpack, unpacked into a throwaway directory
// (nothing is installed on the machine), checked for its layout, conffile, dependencies, a working
// binary, and a clean lintian report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell line, returns its exit status and standard output (standard error appended).
int Shell(const std::string& line, std::string* out = nullptr) {
  std::string text;
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  // pclose returns a wait status, not an exit code. A shell ended by a signal gives -1, the same
  // as a failed popen, so neither can pass for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that cannot be opened yields an empty string, so a search for expected text in it fails.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Building the package is slow, so it happens once for the whole suite. The tests share the
// unpacked trees through static members and only read them, which keeps them independent of their
// order.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new agent::testing::TempDir();
    std::string out;
    int rc = Shell("cd " BUILD_DIR " && cpack -G DEB -B '" + dir_->path() + "/out'", &out);
    // BUILD_DIR must be a string literal, since it is joined to its neighbours at compile time.
    // The -B option sends the output to the temporary directory, and the quotes let its path
    // contain spaces.
    ASSERT_EQ(rc, 0) << out;
    // The file name carries the version, so a version change has to be made here and in the
    // version checks below together.
    deb_ = dir_->path() + "/out/agent_2.4.4_amd64.deb";
    ASSERT_TRUE(fs::exists(deb_)) << out;
    // Extracts the file tree, and the next command the control files; neither runs the package's
    // scripts or needs root.
    ASSERT_EQ(Shell("dpkg-deb -x '" + deb_ + "' '" + dir_->path() + "/root'", &out), 0) << out;
    ASSERT_EQ(Shell("dpkg-deb -e '" + deb_ + "' '" + dir_->path() + "/control'", &out), 0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path Root() { return fs::path(dir_->path()) / "root"; }
  static fs::path Control() { return fs::path(dir_->path()) / "control"; }

  static agent::testing::TempDir* dir_;
  static std::string deb_;
};
agent::testing::TempDir* PackageTest::dir_ = nullptr;
std::string PackageTest::deb_;

TEST_F(PackageTest, LaysOutBinaryConfigurationAndUnit) {
  struct stat st{};
  // Stops the test on failure, because the mode read next would otherwise still be the zero from
  // the initializer.
  ASSERT_EQ(::stat((Root() / "opt/agent/bin/agent").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((Root() / "opt/agent/etc/cfg.json").c_str(), &st), 0);
  // The mask drops the file type bits. 0640 lets the owner read and write, the group read, and
  // others do nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the configuration may hold the token";
  std::string unit = Slurp(Root() / "lib/systemd/system/agent.service");
  EXPECT_NE(unit.find("ExecStart=/opt/agent/bin/agent"), std::string::npos);
  EXPECT_NE(unit.find("Restart=always"), std::string::npos);
  EXPECT_NE(unit.find("KillSignal=SIGTERM"), std::string::npos);
  EXPECT_NE(unit.find("TimeoutStopSec="), std::string::npos);
  EXPECT_NE(unit.find("Delegate=yes"), std::string::npos);
}

TEST_F(PackageTest, ConfigurationIsAConffileAndDependenciesAreComputed) {
  // Compares the whole file, so the order of the entries counts. dpkg keeps an administrator's
  // edits to files listed here when the package is upgraded.
  EXPECT_EQ(Slurp(Control() / "conffiles"),
            "/opt/agent/etc/cfg.json\n/opt/agent/etc/gateway.json\n"
            "/opt/agent/etc/assignments.json\n");
  std::string control = Slurp(Control() / "control");
  EXPECT_NE(control.find("Package: agent\n"), std::string::npos) << control;
  // The newline ends the match, so a version such as 2.4.40 would not pass.
  EXPECT_NE(control.find("Version: 2.4.4\n"), std::string::npos) << control;
  // dpkg-shlibdeps names the shared libraries the binary links (the C library at least).
  EXPECT_NE(control.find("Depends: "), std::string::npos) << control;
  EXPECT_NE(control.find("libc6 (>= "), std::string::npos) << control;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st{};
    ASSERT_EQ(::stat((Control() / script).c_str(), &st), 0) << script;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << script;
  }
}

TEST_F(PackageTest, LaysOutTheGatewayWithItsUnitDisabled) {
  struct stat st{};
  ASSERT_EQ(::stat((Root() / "opt/agent/bin/gateway").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((Root() / "opt/agent/etc/gateway.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string unit = Slurp(Root() / "lib/systemd/system/agent-gateway.service");
  EXPECT_NE(unit.find("ExecStart=/opt/agent/bin/gateway -c /opt/agent/etc/gateway.json"),
            std::string::npos);
  EXPECT_NE(unit.find("KillSignal=SIGTERM"), std::string::npos);
  // Installing the package enables the agent's unit only.
  const std::string postinst = Slurp(Control() / "postinst");
  EXPECT_EQ(postinst.find("enable agent-gateway"), std::string::npos);
  std::string out;
  ASSERT_EQ(Shell("'" + (Root() / "opt/agent/bin/gateway").string() + "' -v", &out), 0) << out;
  // Standard error is captured too, so the program must print the version and nothing else.
  EXPECT_EQ(out, "2.4.4\n");
}

TEST_F(PackageTest, PackagedBinaryAnswersVersion) {
  std::string out;
  ASSERT_EQ(Shell("'" + (Root() / "opt/agent/bin/agent").string() + "' -v", &out), 0) << out;
  EXPECT_EQ(out, "2.4.4\n");
}

TEST_F(PackageTest, LintianReportsNoError) {
  std::string out;
  // The exit status is ignored on purpose: the verdict comes from the lines that start with "E: ",
  // so warnings do not fail the test.
  Shell("lintian --no-tag-display-limit '" + deb_ + "'", &out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

}  // namespace
