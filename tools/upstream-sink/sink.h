// upstream-sink: a stand-in transfer and heartbeat server. It answers the Transfer and HeartBeater
// services, writes every received value as one JSON line, answers heartbeat calls from a small
// JSON file of assignments, and can be told to fail calls or reject values.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "zantor3.grpc.pb.h"

namespace sink {

// The assignments file, e.g.
//   {"plugins":[{"Id":1,"Frequency":60,"ScriptName":"disk.sh","ScriptMD5":"...",
//                "ScriptTimeout":10,"DownloadDomainName":"http://127.0.0.1:8080"}],
//    "processes":[{"ProcessName":"sshd","ProcessType":1}],
//    "ports":[22],
//    "klog":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"}]}
struct PluginItem {
  int64_t Id = 0;
  int64_t Frequency = 0;
  std::string ScriptName;
  std::string ScriptMD5;
  std::string MetricName;
  int64_t ReportType = 0;
  int64_t ModifyTime = 0;
  int64_t ScriptTimeout = 0;
  std::string DownloadDomainName;
  template <class V>
  void Fields(V& v) {
    v("Id", Id);
    v("Frequency", Frequency);
    v("ScriptName", ScriptName);
    v("ScriptMD5", ScriptMD5);
    v("MetricName", MetricName);
    v("ReportType", ReportType);
    v("ModifyTime", ModifyTime);
    v("ScriptTimeout", ScriptTimeout);
    v("DownloadDomainName", DownloadDomainName);
  }
};
struct ProcessItem {
  std::string ProcessName;
  int32_t ProcessType = 0;
  template <class V>
  void Fields(V& v) {
    v("ProcessName", ProcessName);
    v("ProcessType", ProcessType);
  }
};
struct KlogItem {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  int64_t ModifyTime = 0;
  std::string ShortName;
  template <class V>
  void Fields(V& v) {
    v("Id", Id);
    v("Name", Name);
    v("Content", Content);
    v("ModifyTime", ModifyTime);
    v("ShortName", ShortName);
  }
};
struct Assignments {
  std::vector<PluginItem> plugins;
  std::vector<ProcessItem> processes;
  std::vector<uint32_t> ports;
  std::vector<KlogItem> klog;
  template <class V>
  void Fields(V& v) {
    v("plugins", plugins);
    v("processes", processes);
    v("ports", ports);
    v("klog", klog);
  }
};

// Reads the assignments file; a missing path gives empty assignments.
agent::Result<Assignments> LoadAssignments(const std::string& path);

// Kernel-log keywords from "--klog" values, one "SHORTNAME=PATTERN" per line of `flags` (the
// pattern is everything after the first "="); numbered from 1001. Error on a value without "=".
agent::Result<std::vector<KlogItem>> ParseKlogFlags(const std::string& flags);

struct Options {
  std::string values_path = "-";  // "-": standard output
  std::string calls_path;         // empty: not written
  std::string assign_path;        // empty: nothing assigned
  std::vector<KlogItem> klog;     // kernel-log keywords assigned besides the file's (--klog)
  bool fail = false;
  bool reject = false;
};

// Both services. Thread-safe.
class Sink final : public zantor3::Transfer::Service, public zantor3::HeartBeater::Service {
 public:
  explicit Sink(Options opts);
  ~Sink() override;
  agent::Status Open();  // opens the output files

  void SetFail(bool on) { fail_ = on; }
  void SetReject(bool on) { reject_ = on; }
  bool fail() const { return fail_; }
  bool reject() const { return reject_; }
  int64_t values() const { return received_.load(); }
  // Completes each plugin assignment before it is answered (the script server fills digests and
  // the download base). Set before serving.
  void SetPluginFiller(std::function<void(PluginItem&)> fill) { fill_plugin_ = std::move(fill); }
  // Records a script download (request path and answer status) in the calls file.
  void RecordDownload(const std::string& path, int status);

  grpc::Status Update(grpc::ServerContext*, const zantor3::TransferRequest*,
                      zantor3::TransferResponse*) override;
  grpc::Status StringUpdate(grpc::ServerContext*, const zantor3::TransferStringRequest*,
                            zantor3::TransferStringResponse*) override;
  grpc::Status KernelLogConf(grpc::ServerContext*, const zantor3::KernelLogConfRequest*,
                             zantor3::KernelLogConfResponse*) override;
  grpc::Status HeartbeatAlive(grpc::ServerContext*, const zantor3::HeartbeatAliveRequest*,
                              zantor3::HeartbeatAliveResponse*) override;
  grpc::Status MonitorItems(grpc::ServerContext*, const zantor3::MonitorItemsRequest*,
                            zantor3::MonitorItemsResponse*) override;
  grpc::Status ReportVersion(grpc::ServerContext*, const zantor3::ReportVersionRequest*,
                             zantor3::ReportVersionResponse*) override;

 private:
  // Records the call (without any token) in the calls file.
  void RecordCall(const std::string& method, const google::protobuf::Message& req,
                  const std::string& outcome);
  void WriteValues(const std::string& lines);
  grpc::Status Failing() const;
  // Appends the keywords of the command line to a KernelLogConf reply.
  void AddFlagKeywords(zantor3::KernelLogConfResponse* resp) const;

  Options opts_;
  std::function<void(PluginItem&)> fill_plugin_;
  std::atomic<bool> fail_;
  std::atomic<bool> reject_;
  std::atomic<int64_t> received_{0};
  std::mutex out_mu_;
  FILE* values_ = nullptr;
  FILE* calls_ = nullptr;
};

}  // namespace sink
