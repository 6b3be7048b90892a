/*
 * Answers the transfer and heartbeat calls and keeps a trace of them. Update and StringUpdate turn
 * accepted values into JSON lines, while KernelLogConf and MonitorItems build replies from
 * assignments they load afresh on each call. Each service method checks the fail switch first, and
 * each of its outcomes is passed to RecordCall. Both outputs share one mutex, and Open must
 * succeed before serving, because WriteValues uses its file without a check.
 */
#include "sink.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.h"
#include "base/json.h"
#include "json_form.h"
#include "metrics/metric_value.h"

namespace sink {

// Nothing is cached here: an edit to the file counts from the next call that loads it, and a file
// that does not decode fails only the calls made while it is in that state.
agent::Result<Assignments> LoadAssignments(const std::string& path) {
  Assignments a;
  if (path.empty()) return a;
  agent::Result<std::string> text = agent::ReadFile(path);
  if (!text.ok()) return agent::Error{text.error()};
  agent::Status st = agent::json::Decode(*text, a);
  if (!st.ok()) return agent::Error{"assignments " + path + ": " + st.error()};
  return a;
}

agent::Result<std::vector<KlogItem>> ParseKlogFlags(const std::string& flags) {
  std::vector<KlogItem> out;
  size_t start = 0;
  while (start < flags.size()) {
    size_t end = flags.find('\n', start);
    // The last item needs no newline. With one, start equals the size afterwards and the loop ends
    // without an extra empty item; an empty line in the middle does become an item and is refused
    // below.
    if (end == std::string::npos) end = flags.size();
    const std::string item = flags.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    // Position 0 means an empty short name, which is refused too. An empty pattern, as in "oom=",
    // is accepted.
    if (eq == std::string::npos || eq == 0)
      return agent::Error{"--klog needs SHORTNAME=PATTERN, got \"" + item + "\""};
    KlogItem k;
    // Numbered by position: the first keyword gets 1001, the second 1002.
    k.Id = 1001 + static_cast<int64_t>(out.size());
    k.ShortName = item.substr(0, eq);
    // Only the first "=" splits, so "oom=a=b" gives the short name "oom" and the pattern "a=b".
    // The pattern serves as both name and content.
    k.Name = item.substr(eq + 1);
    k.Content = k.Name;
    out.push_back(std::move(k));
  }
  return out;
}

void Sink::AddFlagKeywords(zantor3::KernelLogConfResponse* resp) const {
  // Appends after whatever the reply already holds. The modify time is not set, so it keeps the
  // protobuf default of 0.
  for (const KlogItem& k : opts_.klog) {
    auto* c = resp->add_klogconfs();
    c->set_id(k.Id);
    c->set_name(k.Name);
    c->set_content(k.Content);
    c->set_shortname(k.ShortName);
  }
}

namespace {

// A string value as a JSON line: the metric value's keys with a text value.
struct StringValueLine {
  // StringUpdate fills this struct by position, so the order of the members must match its
  // initializer list.
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  std::string Value;
  int64_t Timestamp = 0;
  template <class V>
  void Fields(V& v) {
    v("Metric", Metric, agent::json::kOmitEmpty);
    v("Endpoint", Endpoint, agent::json::kOmitEmpty);
    v("Tags", Tags, agent::json::kOmitEmpty);
    // The one text field without kOmitEmpty.
    v("Value", Value);
    v("Timestamp", Timestamp, agent::json::kOmitEmpty);
  }
};

// Uses the steady clock, so a change of the system time cannot distort a latency. Fractions are
// cut: 0.9 ms counts as 0.
int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

// The switches start from opts_, not from the parameter, which has been moved from by then. This
// relies on opts_ being declared before them.
Sink::Sink(Options opts) : opts_(std::move(opts)), fail_(opts_.fail), reject_(opts_.reject) {}

Sink::~Sink() {
  // Standard output is not ours to close, and either pointer may still be null if Open failed or
  // was not called.
  if (values_ && values_ != stdout) std::fclose(values_);
  if (calls_ && calls_ != stdout) std::fclose(calls_);
}

agent::Status Sink::Open() {
  // An empty path means standard output here, whereas an empty calls path below leaves calls_ null
  // and turns call recording off.
  if (opts_.values_path.empty() || opts_.values_path == "-") {
    values_ = stdout;
  } else {
    // Append mode keeps the lines of earlier runs.
    values_ = std::fopen(opts_.values_path.c_str(), "a");
    if (!values_) return agent::Error{"open " + opts_.values_path + ": " + std::strerror(errno)};
  }
  if (!opts_.calls_path.empty()) {
    calls_ = opts_.calls_path == "-" ? stdout : std::fopen(opts_.calls_path.c_str(), "a");
    if (!calls_) return agent::Error{"open " + opts_.calls_path + ": " + std::strerror(errno)};
  }
  return agent::Status::Ok();
}

grpc::Status Sink::Failing() const {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "upstream-sink is told to fail");
}

void Sink::WriteValues(const std::string& lines) {
  // The batch goes out in one write under the lock, so lines of parallel calls do not mix, even
  // when values and calls both go to standard output. The mutex is not recursive: RecordCall must
  // not be entered while it is held.
  std::lock_guard lk(out_mu_);
  std::fwrite(lines.data(), 1, lines.size(), values_);
  std::fflush(values_);
}

void Sink::RecordCall(const std::string& method, const google::protobuf::Message& req,
                      const std::string& outcome) {
  if (!calls_) return;
  agent::json::Writer w;
  w.BeginObject();
  w.Key("Time");
  w.Int(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  w.Key("Method");
  w.String(method);
  w.Key("Outcome");
  w.String(outcome);
  // The request without its values (they go to the values file) and without any token.
  const auto* d = req.GetDescriptor();
  // Looked up by name because requests of several types come through here; those without such a
  // field give null and get no "Values" count.
  const auto* values = d->FindFieldByName("MetricValues");
  std::unique_ptr<google::protobuf::Message> copy(req.New());
  copy->CopyFrom(req);
  if (values) {
    w.Key("Values");
    // Counted on the original request; the field is then cleared on the copy, since the request
    // itself is const.
    w.Int(req.GetReflection()->FieldSize(req, values));
    copy->GetReflection()->ClearField(copy.get(), values);
  }
  w.Key("Request");
  w.Raw(sink::JsonForm(*copy));
  w.EndObject();
  std::string line = w.Take() + "\n";
  // The line is built before locking, so the mutex is held only for the write.
  std::lock_guard lk(out_mu_);
  std::fwrite(line.data(), 1, line.size(), calls_);
  std::fflush(calls_);
}

// Writes the same Time, Method, Outcome and Request keys as RecordCall, so downloads and service
// calls can be read as one sequence. The status becomes text, for example "200".
void Sink::RecordDownload(const std::string& path, int status) {
  if (!calls_) return;
  agent::json::Writer w;
  w.BeginObject();
  w.Key("Time");
  w.Int(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  w.Key("Method");
  w.String("Download");
  w.Key("Outcome");
  w.String(std::to_string(status));
  w.Key("Request");
  w.BeginObject();
  w.Key("Path");
  w.String(path);
  w.EndObject();
  w.EndObject();
  std::string line = w.Take() + "\n";
  std::lock_guard lk(out_mu_);
  std::fwrite(line.data(), 1, line.size(), calls_);
  std::fflush(calls_);
}

grpc::Status Sink::Update(grpc::ServerContext*, const zantor3::TransferRequest* req,
                          zantor3::TransferResponse* resp) {
  auto start = std::chrono::steady_clock::now();
  const int64_t n = req->metricvalues_size();
  // Fail wins over reject when both are on. The values are then neither written nor counted.
  if (fail_) {
    RecordCall("Update", *req, "failed");
    return Failing();
  }
  resp->set_total(n);
  resp->set_sessionid(req->sessionid());
  if (reject_) {
    // A rejection is still an OK call; the client sees it only in the reply. Three values give a
    // total of 3 and an invalid count of 3, and the values file is untouched.
    resp->set_invalid(n);
    resp->set_message("rejected by upstream-sink");
    RecordCall("Update", *req, "rejected");
    return grpc::Status::OK;
  }
  std::string lines;
  for (const auto& v : req->metricvalues()) {
    lines += agent::json::Encode(sink::FromProto(v));
    lines += '\n';
  }
  WriteValues(lines);
  // Only accepted values are counted, after they have been written, so the counter does not run
  // ahead of the writes.
  received_.fetch_add(n);
  resp->set_latency(MsSince(start));
  resp->set_message("ok");
  RecordCall("Update", *req, "ok");
  return grpc::Status::OK;
}

// Follows the same steps and order as Update and adds to the same counter; only the line format
// differs.
grpc::Status Sink::StringUpdate(grpc::ServerContext*, const zantor3::TransferStringRequest* req,
                                zantor3::TransferStringResponse* resp) {
  auto start = std::chrono::steady_clock::now();
  const int64_t n = req->metricvalues_size();
  if (fail_) {
    RecordCall("StringUpdate", *req, "failed");
    return Failing();
  }
  resp->set_total(n);
  resp->set_sessionid(req->sessionid());
  if (reject_) {
    resp->set_invalid(n);
    resp->set_message("rejected by upstream-sink");
    RecordCall("StringUpdate", *req, "rejected");
    return grpc::Status::OK;
  }
  std::string lines;
  for (const auto& v : req->metricvalues()) {
    lines += agent::json::Encode(
        StringValueLine{v.metric(), v.endpoint(), v.tags(), v.value(), v.timestamp()});
    lines += '\n';
  }
  WriteValues(lines);
  received_.fetch_add(n);
  resp->set_latency(MsSince(start));
  resp->set_message("ok");
  RecordCall("StringUpdate", *req, "ok");
  return grpc::Status::OK;
}

grpc::Status Sink::KernelLogConf(grpc::ServerContext*, const zantor3::KernelLogConfRequest* req,
                                 zantor3::KernelLogConfResponse* resp) {
  if (fail_) {
    RecordCall("KernelLogConf", *req, "failed");
    return Failing();
  }
  agent::Result<Assignments> a = LoadAssignments(opts_.assign_path);
  if (!a.ok()) {
    // The load error becomes both the recorded outcome and the INTERNAL status, so the cause shows
    // on both sides.
    RecordCall("KernelLogConf", *req, a.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, a.error());
  }
  for (const auto& k : a->klog) {
    auto* c = resp->add_klogconfs();
    c->set_id(k.Id);
    c->set_name(k.Name);
    c->set_content(k.Content);
    c->set_modifytime(k.ModifyTime);
    c->set_shortname(k.ShortName);
  }
  // Keywords from the command line follow those of the file and are sent even when no file is
  // configured.
  AddFlagKeywords(resp);
  resp->set_sessionid(req->sessionid());
  RecordCall("KernelLogConf", *req, "ok");
  return grpc::Status::OK;
}

grpc::Status Sink::HeartbeatAlive(grpc::ServerContext*, const zantor3::HeartbeatAliveRequest* req,
                                  zantor3::HeartbeatAliveResponse* resp) {
  if (fail_) {
    RecordCall("HeartbeatAlive", *req, "failed");
    return Failing();
  }
  // Echoes the caller's address and count and adds this host's clock in whole seconds. No
  // assignments are loaded, so a broken file does not affect this call.
  resp->set_ip(req->ip());
  resp->set_count(req->count());
  resp->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  RecordCall("HeartbeatAlive", *req, "ok");
  return grpc::Status::OK;
}

grpc::Status Sink::MonitorItems(grpc::ServerContext*, const zantor3::MonitorItemsRequest* req,
                                zantor3::MonitorItemsResponse* resp) {
  if (fail_) {
    RecordCall("MonitorItems", *req, "failed");
    return Failing();
  }
  agent::Result<Assignments> a = LoadAssignments(opts_.assign_path);
  if (!a.ok()) {
    RecordCall("MonitorItems", *req, a.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, a.error());
  }
  for (auto& p : a->plugins) {
    // Must run before the fields are copied into the reply. It edits this call's own copy, so
    // nothing is written back to the file and the filler works anew each time.
    if (fill_plugin_) fill_plugin_(p);
    auto* m = resp->add_monitoritems();
    m->set_id(p.Id);
    m->set_frequency(p.Frequency);
    m->set_scriptname(p.ScriptName);
    m->set_scriptmd5(p.ScriptMD5);
    m->set_metricname(p.MetricName);
    m->set_reporttype(p.ReportType);
    m->set_modifytime(p.ModifyTime);
    m->set_scripttimeout(p.ScriptTimeout);
    m->set_downloaddomainname(p.DownloadDomainName);
  }
  for (const auto& p : a->processes) {
    auto* m = resp->add_monitorprocesses();
    m->set_processname(p.ProcessName);
    m->set_processtype(p.ProcessType);
  }
  for (uint32_t port : a->ports) resp->add_monitorports(port);
  resp->set_sessionid(req->sessionid());
  RecordCall("MonitorItems", *req, "ok");
  return grpc::Status::OK;
}

grpc::Status Sink::ReportVersion(grpc::ServerContext*, const zantor3::ReportVersionRequest* req,
                                 zantor3::ReportVersionResponse* resp) {
  if (fail_) {
    RecordCall("ReportVersion", *req, "failed");
    return Failing();
  }
  // The reply carries just the session id; the reported content is kept only through the recorded
  // request.
  resp->set_sessionid(req->sessionid());
  RecordCall("ReportVersion", *req, "ok");
  return grpc::Status::OK;
}

}  // namespace sink
