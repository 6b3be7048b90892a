// Assignments: the per-host merge, the file's checks, the answers built from it, and the re-read
// of a changed file.
#include "gateway/assignments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/file.h"
#include "base/md5.h"
#include "support/temp_dir.h"

namespace gateway {
namespace {

const char* kFile = R"({
  "default": {"plugins": [{"script": "a.sh", "metric": "m.a", "frequency": 30, "timeout": 5}],
              "processes": [{"name": "sshd", "type": 1}], "ports": [22],
              "klog": [{"short": "oom", "pattern": "Out of memory"}]},
  "hosts": {"127.0.0.17": {"ports": [80, 443], "plugins": []},
            "127.0.0.18": {"ports": null, "klog": [{"short": "io", "pattern": "I/O error"},
                                                 {"short": "oom", "pattern": "oom-kill"}]}}
})";

TEST(Assignments, HostKeysReplaceTheDefaultsOneByOne) {
  auto f = ParseAssignments(kFile);
  ASSERT_TRUE(f.ok()) << f.error();

  // This address is not under "hosts", so it gets the default section as it stands.
  Assignment other = Resolve(*f, "127.0.0.11");
  ASSERT_EQ(other.plugins->size(), 1u);
  EXPECT_EQ((*other.plugins)[0].script, "a.sh");
  EXPECT_EQ(*other.ports, std::vector<uint32_t>{22});

  Assignment seven = Resolve(*f, "127.0.0.17");
  EXPECT_TRUE(seven.plugins->empty()) << "an empty list named by the host replaces the default";
  EXPECT_EQ(*seven.ports, (std::vector<uint32_t>{80, 443}));
  // The host entry names neither processes nor klog, so both still come from the default although
  // ports and plugins were replaced.
  ASSERT_EQ(seven.processes->size(), 1u);
  EXPECT_EQ((*seven.processes)[0].name, "sshd");
  ASSERT_EQ(seven.klog->size(), 1u);

  Assignment eight = Resolve(*f, "127.0.0.18");
  EXPECT_EQ(*eight.ports, std::vector<uint32_t>{22}) << "null names nothing";
  // The host's list replaces the default's and is not joined to it: a join would give three
  // entries, the default's one plus these two.
  ASSERT_EQ(eight.klog->size(), 2u);
  EXPECT_EQ((*eight.klog)[0].short_name, "io");

  auto empty = ParseAssignments("{}");
  ASSERT_TRUE(empty.ok());
  Assignment none = Resolve(*empty, "127.0.0.11");
  EXPECT_TRUE(none.plugins->empty() && none.processes->empty() && none.ports->empty() &&
              none.klog->empty());
}

TEST(Assignments, ScriptNamesMustBePlainFileNames) {
  // Each name of a comma-separated list is checked by itself: "a.sh,/etc/passwd" fails on its
  // second part and "a.sh," on the empty one after the comma. A separator or ".." would lead out
  // of the script directory.
  for (const char* script : {"../x.sh", "a.sh,/etc/passwd", "", "a.sh,", "..", "d/x.sh"}) {
    // The bad names are placed under a host and the good one below under the default.
    const std::string text =
        std::string(R"({"hosts": {"h": {"plugins": [{"script": ")") + script + R"("}]}}})";
    EXPECT_FALSE(ParseAssignments(text).ok()) << script;
  }
  EXPECT_TRUE(ParseAssignments(R"({"default": {"plugins": [{"script": "a.sh,b.py"}]}})").ok());
  // 70000 is above 65535, the highest port number; the next line fails on the type, a string where
  // a list is expected.
  EXPECT_FALSE(ParseAssignments(R"({"default": {"ports": [70000]}})").ok());
  EXPECT_FALSE(ParseAssignments(R"({"default": {"ports": "22"}})").ok());
}

TEST(Assignments, PluginIdIsStableAndFollowsTheNames) {
  EXPECT_EQ(PluginId("a.sh,b.sh"), PluginId("a.sh,b.sh"));
  // The order of the scripts is part of the identity, so swapping two names makes another plugin.
  EXPECT_NE(PluginId("a.sh,b.sh"), PluginId("b.sh,a.sh"));
  EXPECT_GT(PluginId("a.sh"), 0);
}

// Sets access and modification time to whole seconds, so a test decides by itself whether a file
// looks changed and need not wait for the clock.
void SetMTime(const std::string& path, time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ::utimes(path.c_str(), tv);
}

TEST(Assignments, StoreAnswersFromTheFileAndItsScripts) {
  agent::testing::TempDir dir;
  ASSERT_TRUE(agent::MkdirAll(dir / "scripts").ok());
  ASSERT_TRUE(agent::WriteFile(dir / "scripts/a.sh", "#!/bin/sh\necho a\n").ok());
  ASSERT_TRUE(agent::WriteFile(dir / "scripts/b.sh", "#!/bin/sh\necho b\n").ok());
  ASSERT_TRUE(agent::WriteFile(dir / "assign.json", R"({"default": {
      "plugins": [{"script": "a.sh,b.sh", "metric": "m.ab", "frequency": 30, "timeout": 5,
                   "report_type": 1},
                  {"script": "missing.sh", "frequency": 60}],
      "processes": [{"name": "sshd", "type": 1}], "ports": [22, 80],
      "klog": [{"short": "oom", "pattern": "Out of memory"}, {"short": "io", "pattern": "I/O"}]}})")
                  .ok());
  // A fixed time serves twice: it is compared with modifytime in the answers below, and the later
  // versions of the file get times 100 seconds apart, so each one is seen as changed.
  SetMTime(dir / "assign.json", 1700000000);
  AssignmentStore store(dir / "assign.json", dir / "scripts", "http://127.0.0.15:8434/scripts/");
  ASSERT_TRUE(store.Refresh());
  EXPECT_FALSE(store.Refresh()) << "an unchanged file is not read again";

  zantor3::MonitorItemsResponse items;
  store.MonitorItems("127.0.0.11", &items);
  ASSERT_EQ(items.monitoritems_size(), 2);
  const zantor3::MonitorItem& ab = items.monitoritems(0);
  EXPECT_EQ(ab.scriptname(), "a.sh,b.sh");
  // One checksum per script, joined by commas in the order of scriptname, so the two lists can be
  // matched up by position.
  EXPECT_EQ(ab.scriptmd5(),
            agent::Md5Hex("#!/bin/sh\necho a\n") + "," + agent::Md5Hex("#!/bin/sh\necho b\n"));
  EXPECT_EQ(ab.metricname(), "m.ab");
  EXPECT_EQ(ab.frequency(), 30);
  EXPECT_EQ(ab.scripttimeout(), 5);
  EXPECT_EQ(ab.reporttype(), 1);
  EXPECT_EQ(ab.id(), PluginId("a.sh,b.sh"));
  EXPECT_EQ(ab.modifytime(), 1700000000);
  EXPECT_EQ(ab.downloaddomainname(), "http://127.0.0.15:8434/scripts/");
  // The item is still listed, which keeps the size at 2; only its checksum is empty.
  EXPECT_EQ(items.monitoritems(1).scriptmd5(), "") << "a script that is missing is not run";
  ASSERT_EQ(items.monitorprocesses_size(), 1);
  EXPECT_EQ(items.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(items.monitorprocesses(0).processtype(), 1);
  ASSERT_EQ(items.monitorports_size(), 2);
  EXPECT_EQ(items.monitorports(1), 80u);

  zantor3::KernelLogConfResponse klog;
  store.KernelLogConf("127.0.0.11", &klog);
  ASSERT_EQ(klog.klogconfs_size(), 2);
  // The ids count from 1 in the order of the file's klog list.
  EXPECT_EQ(klog.klogconfs(0).id(), 1);
  EXPECT_EQ(klog.klogconfs(1).id(), 2);
  EXPECT_EQ(klog.klogconfs(0).shortname(), "oom");
  EXPECT_EQ(klog.klogconfs(0).name(), "Out of memory") << "the agent matches Name";
  EXPECT_EQ(klog.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(klog.klogconfs(0).modifytime(), 1700000000);

  // A changed script gives a new checksum without any change of the assignments.
  ASSERT_TRUE(agent::WriteFile(dir / "scripts/b.sh", "#!/bin/sh\necho B2\n").ok());
  // No Refresh comes between this change and the next answer: checksums follow the script files
  // themselves, not the reading of the assignments.
  SetMTime(dir / "scripts/b.sh", 1700000100);
  zantor3::MonitorItemsResponse again;
  store.MonitorItems("127.0.0.11", &again);
  EXPECT_EQ(again.monitoritems(0).scriptmd5(),
            agent::Md5Hex("#!/bin/sh\necho a\n") + "," + agent::Md5Hex("#!/bin/sh\necho B2\n"));

  // A broken file leaves the assignments in force; a good one replaces them.
  ASSERT_TRUE(agent::WriteFile(dir / "assign.json", R"({"default": {"ports": [22}})").ok());
  // The list in this version lacks its closing bracket. The new time makes the store look at the
  // file, so the false below comes from the failed parse and not from an unchanged file.
  SetMTime(dir / "assign.json", 1700000200);
  EXPECT_FALSE(store.Refresh());
  zantor3::MonitorItemsResponse kept;
  store.MonitorItems("127.0.0.11", &kept);
  // Two ports, 22 and 80, are those of the first version.
  EXPECT_EQ(kept.monitorports_size(), 2);
  ASSERT_TRUE(agent::WriteFile(dir / "assign.json", R"({"default": {"ports": [8080]}})").ok());
  // The time must differ from that of the broken version too, so that the store has a reason to
  // read again.
  SetMTime(dir / "assign.json", 1700000300);
  EXPECT_TRUE(store.Refresh());
  zantor3::MonitorItemsResponse fresh;
  store.MonitorItems("127.0.0.11", &fresh);
  // The new version replaces the old one as a whole: it names no plugins, so none are left over
  // from before.
  EXPECT_EQ(fresh.monitoritems_size(), 0);
  ASSERT_EQ(fresh.monitorports_size(), 1);
  EXPECT_EQ(fresh.monitorports(0), 8080u);
}

}  // namespace
}  // namespace gateway
