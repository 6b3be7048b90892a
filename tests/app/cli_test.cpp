#include "app/cli.h"

#include <gtest/gtest.h>

#include <regex>

namespace agent {
namespace {

TEST(DefaultConfigPath, Cases) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  };
  const Case cases[] = {
      {"/opt/agent/bin/agent", "/tmp", "/opt/agent/etc/cfg.json"},
      {"agent", "/opt/agent/bin", "/opt/agent/bin/etc/cfg.json"},   // bare name: "." twice
      {"./agent", "/opt/agent/bin", "/opt/agent/bin/etc/cfg.json"},
      {"bin/agent", "/opt/agent", "/opt/agent/etc/cfg.json"},
      {"../x/bin/agent", "/opt/agent", "/opt/x/etc/cfg.json"},
      {"/agent", "/tmp", "/etc/cfg.json"},
      {"agent", "", "etc/cfg.json"},                                // no working directory
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultConfigPath(c.argv0, c.cwd), c.want) << c.argv0;
}

TEST(ParseCommandLine, OptionsAndOutcomes) {
  Options o;
  std::string err;
  EXPECT_EQ(ParseCommandLine({"agent", "-c", "/x.json", "-v"}, "/d.json", o, err), ParseOutcome::kRun);
  EXPECT_EQ(o.config, "/x.json");
  EXPECT_TRUE(o.version);

  EXPECT_EQ(ParseCommandLine({"agent"}, "/d.json", o, err), ParseOutcome::kRun);
  EXPECT_EQ(o.config, "/d.json");
  EXPECT_FALSE(o.version);

  EXPECT_EQ(ParseCommandLine({"agent", "-u", "-d={\"a\":1}", "--c=/y"}, "/d", o, err), ParseOutcome::kRun);
  EXPECT_TRUE(o.upload);
  EXPECT_EQ(o.data, "{\"a\":1}");
  EXPECT_EQ(o.config, "/y");

  EXPECT_EQ(ParseCommandLine({"agent", "-v=false"}, "/d", o, err), ParseOutcome::kRun);
  EXPECT_FALSE(o.version);

  EXPECT_EQ(ParseCommandLine({"agent", "-h"}, "/d.json", o, err), ParseOutcome::kHelp);
  EXPECT_NE(err.find("configuration file, json format (default \"/d.json\")"), std::string::npos);
  EXPECT_NE(err.find("show version"), std::string::npos);

  EXPECT_EQ(ParseCommandLine({"agent", "-x"}, "/d", o, err), ParseOutcome::kError);
  EXPECT_NE(err.find("flag provided but not defined: -x"), std::string::npos);
  EXPECT_EQ(ParseCommandLine({"agent", "-c"}, "/d", o, err), ParseOutcome::kError);
  EXPECT_EQ(ParseCommandLine({"agent", "-v=maybe"}, "/d", o, err), ParseOutcome::kError);
}

TEST(HasLocalAddress, PatternAnywhere) {
  EXPECT_TRUE(HasLocalAddress("127.1.2.3"));
  EXPECT_TRUE(HasLocalAddress("host-127.1.2.3"));
  EXPECT_FALSE(HasLocalAddress("localhost"));
  EXPECT_FALSE(HasLocalAddress(""));
  EXPECT_FALSE(HasLocalAddress("1.2.3"));
  EXPECT_FALSE(HasLocalAddress("1234.1.1"));
}

TEST(TimeText, DefaultForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  timespec t{1704445384, 500000000};  // 2024-01-05 09:03:04.5 UTC
  EXPECT_EQ(TimeText(t, 0.0012345678), "2024-01-05 09:03:04.5 +0000 UTC m=+0.001234568");
  timespec whole{1704445384, 0};
  EXPECT_EQ(TimeText(whole, 2), "2024-01-05 09:03:04 +0000 UTC m=+2.000000000");
  timespec nanos{1704445384, 123456789};
  EXPECT_EQ(TimeText(nanos, 0), "2024-01-05 09:03:04.123456789 +0000 UTC m=+0.000000000");
}

TEST(OneShotUpload, ShortTextIsRejectedWithoutConnecting) {
  testing::internal::CaptureStdout();
  // Port 1 is never listened on here; a 31-byte text must not even try.
  EXPECT_EQ(OneShotUpload(1, std::string(31, 'x')), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid input " + std::string(31, 'x') + "\n");
}

}  // namespace
}  // namespace agent
