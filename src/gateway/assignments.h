// What the heartbeat service hands out: the assignments file, read again whenever it changes,
// turned into MonitorItems and KernelLogConf answers for one agent.
//
//   {"default": ASSIGN, "hosts": {"10.0.0.7": ASSIGN, ...}}
//   ASSIGN = {"plugins": [{"script": "disk.sh", "metric": "disk.check", "frequency": 60,
//                          "timeout": 10, "report_type": 0}],
//             "processes": [{"name": "sshd", "type": 1}], "ports": [22],
//             "klog": [{"short": "oom", "pattern": "Out of memory"}]}
//
// A host's entry replaces, key by key, what the default says: a host that names "ports" gets
// its own ports and the default's plugins, processes and keywords.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "zantor3.pb.h"

namespace gateway {

struct PluginAssignment {
  std::string script;  // one or more plain file names of the scripts directory, comma separated
  std::string metric;
  int64_t frequency = 0;
  int64_t timeout = 0;
  int64_t report_type = 0;
  template <class V>
  void Fields(V& v) {
    v("script", script);
    v("metric", metric);
    v("frequency", frequency);
    v("timeout", timeout);
    v("report_type", report_type);
  }
};

struct ProcessAssignment {
  std::string name;
  int32_t type = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("type", type);
  }
};

struct KeywordAssignment {
  std::string short_name;
  std::string pattern;
  template <class V>
  void Fields(V& v) {
    v("short", short_name);
    v("pattern", pattern);
  }
};

// One ASSIGN object; a key left out (or null) is not named.
struct Assignment {
  std::optional<std::vector<PluginAssignment>> plugins;
  std::optional<std::vector<ProcessAssignment>> processes;
  std::optional<std::vector<uint32_t>> ports;
  std::optional<std::vector<KeywordAssignment>> klog;
  template <class V>
  void Fields(V& v) {
    v("plugins", plugins);
    v("processes", processes);
    v("ports", ports);
    v("klog", klog);
  }
};

struct AssignmentsFile {
  Assignment defaults;
  std::map<std::string, Assignment> hosts;
  template <class V>
  void Fields(V& v) {
    v("default", defaults);
    v("hosts", hosts);
  }
};

// Decodes and checks an assignments file: every script name must be a plain file name and every
// port within 1-65535.
agent::Result<AssignmentsFile> ParseAssignments(const std::string& text);

// The assignment of `ip`: each key its host entry names replaces the default's; every key of the
// result is present (an unnamed key is empty).
Assignment Resolve(const AssignmentsFile& file, const std::string& ip);

// A stable number for a plugin, derived from its script names.
int64_t PluginId(const std::string& script_names);

// Holds the current assignments and answers the two assignment calls. Thread-safe.
class AssignmentStore {
 public:
  // `download_base` is the scripts' address as agents download them ("http://host:port/scripts/");
  // `reload_errors` (optional) counts files that could not be read or decoded.
  AssignmentStore(std::string path, std::string scripts_dir, std::string download_base,
                  std::atomic<int64_t>* reload_errors = nullptr);

  // Reads the file if it changed since the last look (or was never read); a file that cannot be
  // read or decoded is logged and the assignments in force stay. True when new ones were taken.
  bool Refresh();

  void MonitorItems(const std::string& ip, zantor3::MonitorItemsResponse* out);
  void KernelLogConf(const std::string& ip, zantor3::KernelLogConfResponse* out);

 private:
  struct Loaded {
    AssignmentsFile file;
    int64_t modify_time = 0;  // the file's modification time, Unix seconds
  };
  // The MD5 of one script, cached by the file's identity and modification time; "" when it
  // cannot be read.
  std::string ScriptMd5(const std::string& name);
  std::shared_ptr<const Loaded> Current() const;

  const std::string path_;
  const std::string scripts_dir_;
  const std::string download_base_;
  std::atomic<int64_t>* reload_errors_;

  mutable std::mutex mu_;
  std::shared_ptr<const Loaded> current_;
  // What the file looked like when last read (or when it last failed to read).
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t size = -1;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp seen_;
  bool seen_valid_ = false;

  struct CachedMd5 {
    FileStamp stamp;
    std::string md5;
  };
  std::mutex md5_mu_;
  std::map<std::string, CachedMd5> md5_cache_;
};

}  // namespace gateway
