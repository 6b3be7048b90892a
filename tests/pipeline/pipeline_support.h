// Shared pieces of the pipeline tests: a scripted transfer client (the network seam), temporary
// directories, log-line counting, and value/file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/json.h"
#include "base/task.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/metric_value.h"
#include "support/log_capture.h"
#include "upstream/batch.h"
#include "upstream/transfer_client.h"

namespace agent::pipeline_testing {

namespace fs = std::filesystem;

// One call the pipeline made on the transfer client.
struct SentCall {
  bool gray = false;
  int attempt = 0;
  const void* batch = nullptr;
  std::vector<std::string> metrics;  // the batch's metric names, in order
};

// Transfer client whose answers a test scripts; records every call. Calls complete on the loop
// after `delay` (simulated time when the loop runs on a SimEnv).
class FakeSender : public TransferSender {
 public:
  // Decides the outcome of one call: (gray, attempt, values) -> ok?
  using Script = std::function<bool(bool, int, const std::vector<MetricValuePtr>&)>;

  explicit FakeSender(EventLoop& loop) : loop_(loop) {}

  void SetScript(Script s) { script_ = std::move(s); }
  void FailAll() {
    SetScript([](bool, int, const auto&) { return false; });
  }
  void SucceedAll() { SetScript(nullptr); }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }

  Task<Status> Send(Cluster cluster, std::shared_ptr<const EncodedBatch> batch,
                    int attempt) override {
    const bool gray = cluster == Cluster::kGray;
    SentCall c{gray, attempt, &batch->values(), {}};
    for (const auto& v : batch->values()) c.metrics.push_back(v ? v->Metric : "<null>");
    calls_.push_back(std::move(c));
    bool ok = !script_ || script_(gray, attempt, batch->values());
    if (delay_.count() > 0) {
      auto answer = AwaitCallback<bool>(
          [this](std::function<void(bool)> done) { loop_.After(delay_, [done] { done(true); }); });
      co_await answer;
    }
    if (!ok) co_return Error{"injected failure"};
    co_return Status::Ok();
  }

  const std::vector<SentCall>& Calls() const { return calls_; }
  size_t Count(bool gray) const {
    size_t n = 0;
    for (const auto& c : calls_) n += c.gray == gray;
    return n;
  }
  // Sizes of the calls to one cluster, in order.
  std::vector<size_t> Sizes(bool gray) const {
    std::vector<size_t> out;
    for (const auto& c : calls_)
      if (c.gray == gray) out.push_back(c.metrics.size());
    return out;
  }
  void Clear() { calls_.clear(); }

 private:
  EventLoop& loop_;
  Script script_;
  std::chrono::milliseconds delay_{0};
  std::vector<SentCall> calls_;
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pipeline-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& sub) const { return path_ + "/" + sub; }

 private:
  std::string path_;
};

// Counts how often `needle` gets logged while the object lives (the log of this test binary is
// captured by the shared test support).
class LogDelta {
 public:
  explicit LogDelta(std::string needle)
      : needle_(std::move(needle)), mark_(agent::testing::LogCapture::Shared().Mark()) {}
  size_t Added() {
    std::string t = agent::testing::LogCapture::Shared().Since(mark_);
    size_t n = 0;
    for (size_t p = t.find(needle_); p != std::string::npos;
         p = t.find(needle_, p + needle_.size()))
      ++n;
    return n;
  }

 private:
  std::string needle_;
  size_t mark_;
};

// prefix + i (written so as to keep a false alarm of the compiler's restrict check away).
inline std::string Name(const std::string& prefix, int64_t i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

inline MetricValuePtr Value(const std::string& metric, double value = 1, int64_t ts = 1700000000) {
  auto v = std::make_unique<MetricValue>();
  v->Metric = metric;
  v->Endpoint = "127.0.0.2";
  v->Value = value;
  v->Timestamp = ts;
  v->MetricType = "gauge";
  v->Frequency = 60;
  return v;
}

inline std::vector<MetricValuePtr> Values(const std::string& prefix, size_t n) {
  std::vector<MetricValuePtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(Value(Name(prefix, i), double(i)));
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The lines of a file, without their line feeds (a last line without one included).
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string data = ReadAll(path), cur;
  for (char c : data) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Names of the entries of a directory (empty when it does not exist), sorted.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A spool file of `n` value lines named `stamp`; returns its path.
inline std::string MakeSpoolFile(const std::string& dir, int64_t stamp, size_t n,
                                 const std::string& prefix = "m") {
  fs::create_directories(dir);
  std::string body;
  for (size_t i = 0; i < n; ++i) body += json::Encode(*Value(Name(prefix, i))) + "\n";
  std::string path = dir + "/" + std::to_string(stamp);
  WriteAll(path, body);
  return path;
}

// A configuration for the pipeline: spool directories under `root`.
inline GlobalConfig PipelineConfig(const std::string& root) {
  GlobalConfig c;
  c.Package.Size = 100;
  c.Package.Frequency = 60;
  c.Package.Queuelen = 1000;
  c.Resender.Enabled = true;
  c.Resender.Splittime = 300;
  c.Resender.Retentiontime = 86400;
  c.Resender.Datadir = root + "/data";
  c.Resender.Datadirgray = root + "/datagray";
  return c;
}

}  // namespace agent::pipeline_testing
