// GlobalConfig: the agent's configuration record, its loader and the live-record holder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace agent {

struct PluginConfig {
  std::string Dir;
  std::string Wget;
  template <class V>
  void Fields(V& v) {
    v("dir", Dir);
    v("wget", Wget);
  }
};

struct HeartbeatConfig {
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
  template <class V>
  void Fields(V& v) {
    v("addr", Addr);
    v("ns", Ns);
    v("enabled", Enabled);
    v("interval", Interval);
    v("timeout", Timeout);
    v("alive_interval", AliveInterval);
  }
};

struct TransferConfig {
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  // The access token of the agent's own requests. A file without the key keeps this default, so
  // fleets whose files never carried it keep delivering. Never logged nor written out.
  std::string Token = "5038172946";
  template <class V>
  void Fields(V& v) {
    v("addr", Addr);
    v("ns", Ns);
    v("gray", Gray);
    v("enabled", Enabled);
    v("interval", Interval);
    v("timeout", Timeout);
    v("token", Token, json::kDecodeOnly);
  }
};

struct IntervalConfig {
  int64_t Cpu = 0;
  int64_t Net = 0;
  int64_t Mem = 0;
  int64_t Load = 0;
  int64_t DiskIo = 0;
  int64_t Agent = 0;
  template <class V>
  void Fields(V& v) {
    v("cpu", Cpu);
    v("net", Net);
    v("mem", Mem);
    v("load", Load);
    v("diskio", DiskIo);
    v("agent", Agent);
  }
};

struct LogConfig {
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;       // MiB
  int64_t Logtotalsize = 0;  // MiB
  std::string Loglevel;
  int64_t Logretention = 0;  // seconds
  template <class V>
  void Fields(V& v) {
    v("logdir", Logdir);
    v("logprefix", Logprefix);
    v("logsuffix", Logsuffix);
    v("logsize", Logsize);
    v("logtotalsize", Logtotalsize);
    v("loglevel", Loglevel);
    v("logretention", Logretention);
  }
};

struct LimitConfig {
  bool CpuDisable = false;
  bool MemoryDisable = false;
  double Cpu = 0;
  int32_t Memory = 0;  // MiB
  template <class V>
  void Fields(V& v) {
    v("cpu_disable", CpuDisable);
    v("memory_disable", MemoryDisable);
    v("cpu", Cpu);
    v("memory", Memory);
  }
};

// A list setting: absent from the file (and dumped as null) or given, possibly empty.
using StringList = std::optional<std::vector<std::string>>;
// The items of a list setting (none when it is absent).
const std::vector<std::string>& Items(const StringList& l);

struct BlackWhiteList {
  StringList WhiteList;
  StringList Blacklist;
  template <class V>
  void Fields(V& v) {
    v("whitelist", WhiteList);
    v("blacklist", Blacklist);
  }
};

struct DiskStatsConfig {
  BlackWhiteList DeviceName;
  template <class V>
  void Fields(V& v) {
    v("deviceName", DeviceName);
  }
};

struct FileSysConfig {
  BlackWhiteList FileSystem;
  BlackWhiteList MountDevice;
  BlackWhiteList MountPoint;
  template <class V>
  void Fields(V& v) {
    v("fileSystem", FileSystem);
    v("mountDevice", MountDevice);
    v("mountPoint", MountPoint);
  }
};

struct CollectorConfig {
  StringList IfacePrefix;
  DiskStatsConfig DiskStats;
  FileSysConfig FileSys;
  template <class V>
  void Fields(V& v) {
    v("ifaceprefix", IfacePrefix);
    v("diskstats", DiskStats);
    v("filesys", FileSys);
  }
};

struct HttpConfig {
  bool Enabled = false;
  int64_t ListenPort = 0;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("listen_port", ListenPort);
  }
};

struct PackageConfig {
  int64_t Size = 0;
  int64_t Frequency = 0;  // seconds
  int64_t Queuelen = 0;
  template <class V>
  void Fields(V& v) {
    v("size", Size);
    v("frequency", Frequency);
    v("queuelen", Queuelen);
  }
};

struct ResenderConfig {
  bool Enabled = false;
  int64_t Splittime = 0;      // seconds
  int64_t Retentiontime = 0;  // seconds
  std::string Datadir;
  std::string Datadirgray;
  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("splittime", Splittime);
    v("retentiontime", Retentiontime);
    v("datadir", Datadir);
    v("datadirgray", Datadirgray);
  }
};

// A section absent from the file stays zero-filled.
struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  LimitConfig Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResenderConfig Resender;
  template <class V>
  void Fields(V& v) {
    v("ip", Ip);
    v("zk", Zk);
    v("Plugin", Plugin);
    v("heartbeat", Heartbeat);
    v("transfer", Transfer);
    v("interval", Interval);
    v("log", Log);
    v("limit", Limit);
    v("collector", Collector);
    v("http", Http);
    v("package", Package);
    v("resend", Resender);
  }
};

using ConfigPtr = std::shared_ptr<const GlobalConfig>;

// Holds the live configuration record. A record, once published, never changes: readers take
// Get() and keep a whole, consistent record for as long as they hold it. Writers replace the
// record whole (Publish) or copy-change-publish it under the holder's lock (Update).
// Thread-safe.
class ConfigHolder {
 public:
  ConfigHolder() : cur_(std::make_shared<const GlobalConfig>()) {}
  explicit ConfigHolder(GlobalConfig cfg)
      : cur_(std::make_shared<const GlobalConfig>(std::move(cfg))) {}

  ConfigPtr Get() const {
    std::lock_guard lk(mu_);
    return cur_;
  }
  void Publish(GlobalConfig cfg) {
    auto p = std::make_shared<const GlobalConfig>(std::move(cfg));
    std::lock_guard lk(mu_);
    cur_ = std::move(p);
  }
  // Copies the live record, lets `change` edit the copy, publishes it.
  void Update(const std::function<void(GlobalConfig&)>& change) {
    std::lock_guard lk(mu_);
    GlobalConfig copy = *cur_;
    change(copy);
    cur_ = std::make_shared<const GlobalConfig>(std::move(copy));
  }
  // Path of the file last loaded (what a reload reads again).
  std::string ConfigFile() const {
    std::lock_guard lk(mu_);
    return file_;
  }
  void SetConfigFile(std::string path) {
    std::lock_guard lk(mu_);
    file_ = std::move(path);
  }

 private:
  // Shared by every thread that holds the holder (the loop, start-up before it runs, tests'
  // threads): it guards only the pointer swap; a record taken needs no lock.
  mutable std::mutex mu_;
  ConfigPtr cur_;
  std::string file_;
};

// Reads and decodes a configuration file. On failure the error is the complete message line
// (e.g. "[ERROR][config][LoadConfig] parse config file: <path> fail: <why>"); nothing is printed.
Result<GlobalConfig> ReadConfig(const std::string& path);

// Start-up form: loads `path` into `holder`. A failure is returned as its complete message line,
// for the caller to print and end the process with status 1. With `announce`, prints the success
// line through the process logger.
Status LoadConfig(ConfigHolder& holder, const std::string& path, bool announce);

// Reload form: on failure logs the error and returns it, keeping the old record; the agent runs on.
Status ReloadConfig(ConfigHolder& holder, const std::string& path, bool announce);

// The configuration dump: the record's JSON form ("Plugin" capitalised, no token).
std::string ConfigJson(const GlobalConfig& cfg);

}  // namespace agent
