/*
 * Writes small JSON files to a temporary directory, or decodes JSON text directly, and checks what
 * loading, reloading, updating and dumping the configuration give. A ConfigHolder hands out its
 * current record through Get; ReloadConfig and Update put a new record in its place and do not
 * edit the old one, so a pointer taken earlier keeps its values. The dump tests decode first and
 * then search the text from ConfigJson, which leaves the transfer token out.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace agent {
namespace {

using testing::MakeTempDir;
using testing::WriteAll;

TEST(ReadConfig, ErrorLinesNameThePath) {
  std::string dir = MakeTempDir("cfg");
  EXPECT_EQ(ReadConfig("").error(),
            "[ERROR][config][LoadConfig] use -c to specify configuration file");
  auto missing = ReadConfig(dir + "/nope.json");
  EXPECT_EQ(missing.error(),
            "[ERROR][config][LoadConfig] config file: " + dir +
                "/nope.json is not existent. maybe you need `mv cfg.example.json cfg.json`");
  auto unreadable = ReadConfig(dir);  // a directory cannot be read as a file
  // A search from position 0 backwards can match only at the start, so a result of 0 means the
  // message begins with this text; the reason that follows is left open.
  EXPECT_EQ(unreadable.error().rfind(
                "[ERROR][config][LoadConfig] read config file: " + dir + " fail: ", 0),
            0u)
      << unreadable.error();
  // This is well-formed JSON, so the failure comes from decoding: 1.5 does not fit the integer
  // size.
  WriteAll(dir + "/bad.json", "{\"package\": {\"size\": 1.5}}");
  auto bad = ReadConfig(dir + "/bad.json");
  EXPECT_EQ(bad.error().rfind(
                "[ERROR][config][LoadConfig] parse config file: " + dir + "/bad.json fail: ", 0),
            0u)
      << bad.error();
}

TEST(ReloadConfig, FailureKeepsTheRunningRecord) {
  std::string dir = MakeTempDir("reload");
  const std::string path = dir + "/cfg.json";
  WriteAll(path, R"({"ip":"127.0.0.2","package":{"size":10}})");
  ConfigHolder h;
  ASSERT_TRUE(ReloadConfig(h, path, false).ok());
  ConfigPtr before = h.Get();
  EXPECT_EQ(before->Package.Size, 10);
  EXPECT_EQ(h.ConfigFile(), path);

  WriteAll(path, R"({"ip":"127.0.0.2","package":{"size":)");  // being rewritten
  // The text stops inside the package object, so decoding fails, and the holder must not swap in a
  // half-filled record.
  Status st = ReloadConfig(h, path, false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(h.Get(), before);  // the very same record

  WriteAll(path, R"({"ip":"127.0.0.3","package":{"size":20}})");
  ASSERT_TRUE(ReloadConfig(h, path, false).ok());
  EXPECT_EQ(h.Get()->Package.Size, 20);
  EXPECT_EQ(before->Package.Size, 10);  // a reader's old record never changes under it
}

TEST(ConfigHolder, UpdateWritesByCopy) {
  ConfigHolder h;
  ConfigPtr old = h.Get();
  // The function runs on a copy that is then published: old still reads 0 while a new Get reads
  // 3600.
  h.Update([](GlobalConfig& c) { c.Log.Logretention = 3600; });
  EXPECT_EQ(old->Log.Logretention, 0);
  EXPECT_EQ(h.Get()->Log.Logretention, 3600);
}

TEST(ConfigJson, DumpHasTableOrderCapitalPluginAndNoToken) {
  GlobalConfig c;
  ASSERT_TRUE(
      json::Decode(R"({"plugin":{"dir":"/p"},"transfer":{"token":"s3cret","addr":"a:1"}})", c)
          .ok());
  EXPECT_EQ(c.Transfer.Token, "s3cret");
  const std::string out = ConfigJson(c);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("token"), std::string::npos);
  EXPECT_EQ(out.rfind(R"({"ip":"","zk":"","Plugin":{"dir":"/p","wget":""},"heartbeat":{)", 0), 0u)
      << out;
  const char* order[] = {"\"heartbeat\"", "\"transfer\"", "\"interval\"", "\"log\"",   "\"limit\"",
                         "\"collector\"", "\"http\"",     "\"package\"",  "\"resend\""};
  // Each search starts at the previous hit, so a key that occurs only earlier in the text gives
  // npos and fails.
  size_t pos = 0;
  for (const char* key : order) {
    size_t p = out.find(key, pos);
    ASSERT_NE(p, std::string::npos) << key;
    pos = p;
  }
  // Lists absent from the file are written as null; given ones as written, also when empty.
  EXPECT_NE(out.find(R"("diskstats":{"deviceName":{"whitelist":null,"blacklist":null}})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("ifaceprefix":null)"), std::string::npos) << out;
  // Here ifaceprefix is given but empty and stays [], while the whitelist missing beside a given
  // blacklist becomes null on its own.
  GlobalConfig given;
  ASSERT_TRUE(
      json::Decode(
          R"({"collector":{"ifaceprefix":[],"filesys":{"mountPoint":{"blacklist":["^/proc"]}}}})",
          given)
          .ok());
  const std::string dumped = ConfigJson(given);
  EXPECT_NE(dumped.find(R"("ifaceprefix":[])"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"("mountPoint":{"whitelist":null,"blacklist":["^/proc"]})"),
            std::string::npos)
      << dumped;
}

TEST(GlobalConfig, TransferTokenDefaultsToTheBuiltInValueAndTheFileOverridesIt) {
  struct Case {
    const char* file;
    const char* token;
  } cases[] = {
      {R"({})", "5038172946"},
      {R"({"transfer":{"addr":"a:1"}})", "5038172946"},
      {R"({"transfer":{"token":null}})", "5038172946"},
      {R"({"transfer":{"token":"t-1"}})", "t-1"},
      {R"({"transfer":{"Token":""}})", ""},
  };
  for (const auto& c : cases) {
    // Decoding leaves fields it has no value for as they were, so each row needs a fresh record,
    // or an earlier row's token would remain. An absent or null token keeps the default.
    GlobalConfig cfg;
    ASSERT_TRUE(json::Decode(c.file, cfg).ok()) << c.file;
    EXPECT_EQ(cfg.Transfer.Token, c.token) << c.file;
    EXPECT_EQ(ConfigJson(cfg).find("5038172946"), std::string::npos) << "never written out";
  }
}

}  // namespace
}  // namespace agent
