/*
 * Runs one monitoring plugin from start to end: its scripts are brought to their expected MD5 in
 * the plugin directory, the first is executed under a time limit, and its stdout is decoded by
 * report type and handed to a sender. PluginRun times the run and counts failures around RunSteps,
 * whose result is true when the run failed. RunSteps lets nothing execute until CheckScript has
 * accepted every listed script; CheckScript calls DownloadScript for a file that is absent or has
 * another digest. Temporary download names stay in in_flight_ until the file is renamed or
 * removed.
 */
#include "plugins/plugin_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "base/cmd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/md5.h"
#include "base/memory.h"
#include "base/text.h"
#include "log/log.h"
#include "metrics/metric_value.h"
#include "upstream/batch.h"

namespace agent::plugins {

namespace {

// Outputs up to this size are read on the loop (well under a millisecond); larger ones on the pool.
constexpr size_t kInlineReportBytes = 64 * 1024;

// Decodes a JSON array of records into `out`, skipping null elements, as it is read (no document
// tree). On a type or range error `out` holds the records decoded before it; on a syntax error
// anywhere, none.
template <class T>
Status DecodeArray(const std::string& text, std::vector<T>& out) {
  json::ArrayStream<T> records;
  records.skip_null = true;
  // Each record is moved into `out` as soon as it is parsed, before the rest of the text has been
  // looked at.
  records.item = [&out](T&& rec) { out.push_back(std::move(rec)); };
  json::DecodeError err;
  Status st = json::Decode(text, records, &err);
  // In an array cut off after two good records, both are already in `out` when the syntax error
  // shows up, so they are taken back here. This empties the whole vector, including anything the
  // caller had in it.
  if (!st.ok() && err.kind == json::DecodeError::Kind::kSyntax) out.clear();
  return st;
}

// What reading an output came to.
template <class T>
struct Report {
  // A failed status can come with records: those decoded before a type or range error.
  Status status;
  std::vector<T> records;
};

// Reads `out` with `decode`, on the pool when the output is large.
template <class T>
Task<Report<T>> ReadReport(WorkPool* pool, const std::string& out,
                           Status (*decode)(const std::string&, std::vector<T>&)) {
  // The job holds `out` by reference, so the string must stay alive and unchanged until the job is
  // done. RunSteps meets this by awaiting the report while the command result sits in its own
  // frame.
  std::function<Report<T>()> job = [&out, decode] {
    Report<T> r;
    r.status = decode(out, r.records);
    return r;
  };
  // The limit is inclusive: 65536 bytes are decoded here, 65537 go to the pool. Without a pool,
  // any size is decoded here.
  if (!pool || out.size() <= kInlineReportBytes) co_return job();
  std::optional<Report<T>> r = co_await pool->Await<Report<T>>(std::move(job));
  co_return std::move(*r);
}

}  // namespace

Status DecodeNumericReport(const std::string& text, std::vector<MetricValue>& out) {
  return DecodeArray(text, out);
}

Status DecodeTextReport(const std::string& text, std::vector<StringMetricValue>& out) {
  return DecodeArray(text, out);
}

// ---------------------------------------------------------------------------------------------

Task<void> QueuePluginSender::Deliver(std::vector<MetricValue> values) {
  std::vector<MetricValuePtr> list;
  list.reserve(values.size());
  for (auto& v : values) list.push_back(std::make_unique<MetricValue>(std::move(v)));
  // Taken before the list is moved into the queue, since the log line below needs the count
  // afterwards.
  const size_t n = list.size();
  const bool queued = co_await queue_.PushAll(std::move(list));
  if (!queued) {
    // The queue closed for a stop before it took them all.
    ERRORF("[plugins][PluginRun] %d values not handed over: the agent is stopping\n", n);
  }
}

Task<Status> QueuePluginSender::StringUpdate(std::vector<StringValue> values) {
  const size_t n = values.size();
  Status st = co_await client_.StringUpdate(std::move(values));
  // The batch is lost as a whole and not retried here. A failed call with no values returns its
  // error but adds nothing to the count and logs nothing.
  if (!st.ok() && n > 0) {
    lost_ += static_cast<int64_t>(n);
    ERRORF("[plugins][PluginRun] %d string values lost: %s\n", n, st.error());
  }
  co_return st;
}

// ---------------------------------------------------------------------------------------------

Status ValidScriptName(std::string_view name) {
  if (name.empty()) return Error{"empty script name"};
  // The name is later joined to the plugin directory; these two would mean the directory itself or
  // its parent, just as a slash would lead to another directory.
  if (name == "." || name == "..") return Error{"script name \"" + std::string(name) + "\""};
  for (char c : name) {
    // Through a signed char, bytes from 0x80 up would be negative and fall under the 0x20 test; as
    // unsigned they pass, so UTF-8 names are accepted.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/') return Error{"script name with \"/\""};
    if (u < 0x20 || u == 0x7f) return Error{"script name with a control character"};
  }
  return Status::Ok();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // "/opt/p//" and "a" give "/opt/p/a", while "/" and "a" give "/a". An empty directory would also
  // give "/a", which is why RunSteps refuses an empty plugin.dir first.
  if (out != "/") out += '/';
  out += name;
  return out;
}

// Hex digests may differ in letter case. Comparing the sizes first avoids lowering strings that
// cannot match.
bool EqualDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string ForLog(std::string_view text, bool truncated) {
  // A truncated text gets the suffix even when it is short, because its size is then only a lower
  // bound; that is what "more than" tells the reader.
  if (text.size() <= kLogCut && !truncated) return std::string(text);
  std::string out(text.substr(0, kLogCut));
  out += "... (";
  out += truncated ? "more than " : "";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

MetricValue GeneratePluginTimeoutPoint(const MonitorItem& plugin, const std::string& ip,
                                       int64_t time_stamp, double value) {
  MetricValue v;
  v.Metric = kTimeoutMetric;
  v.Endpoint = ip;
  v.Tags = "plugin=" + plugin.metricname();
  // The callers here pass 1 after a decoded numeric report and 0 after a timeout.
  v.Value = value;
  v.Timestamp = time_stamp;
  v.Frequency = plugin.frequency();
  return v;
}

// ---------------------------------------------------------------------------------------------

PluginRunner::PluginRunner(EventLoop& loop, ConfigHolder& config, fetch::Fetcher& fetcher,
                           PluginSender& sender, PluginStats& stats, WorkPool* pool)
    : loop_(loop),
      config_(config),
      fetcher_(fetcher),
      sender_(sender),
      stats_(stats),
      pool_(pool) {}

void PluginRunner::AfterOutput(size_t bytes) {
  if (bytes >= kLargeJobBytes) ReleaseFreeMemorySoon(loop_, pool_);
}

Task<void> PluginRunner::PluginRun(MonitorItem plugin) {
  loop_.AssertOnLoop("PluginRunner");
  // The measured time covers script checks, downloads, execution and delivery, and is recorded for
  // failed runs too. The statistics are keyed by the whole comma-separated script name.
  const MonoTime start = loop_.env().Mono();
  const bool failed = co_await RunSteps(plugin);
  if (failed) stats_.UpdateFailedNum(plugin.scriptname());
  stats_.UpdateLatency(start, loop_.env().Mono(), plugin.scriptname());
}

Task<bool> PluginRunner::RunSteps(MonitorItem plugin) {
  // Only a label to tie the log lines of one run together; it comes from a small range, so two
  // runs may share it.
  const int64_t job_id = loop_.env().RandInt(1000);
  int64_t timeout = plugin.scripttimeout();
  ConfigPtr cfg = config_.Get();
  const std::string dir = cfg->Plugin.Dir;
  const std::vector<std::string> names = Split(plugin.scriptname(), ',');
  const std::vector<std::string> sums = Split(plugin.scriptmd5(), ',');
  // Names and sums are paired by position: for "a,b" and "x,y", script b must have digest y. A
  // count mismatch ends the run before the disk is touched.
  if (names.size() != sums.size()) {
    WARNF("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    co_return true;
  }
  if (dir.empty()) {
    ERRORF("[plugins][PluginRun] plugin.dir is empty, plugin %s not run", plugin.scriptname());
    co_return true;
  }
  // All names are checked before the directory is made or anything is fetched, so one bad name
  // refuses the whole plugin.
  for (const std::string& name : names) {
    if (Status st = ValidScriptName(name); !st.ok()) {
      ERRORF("[plugins][PluginRun] refused script name of plugin %s: %s,jobid:%d",
             ForLog(plugin.scriptname()), st.error(), job_id);
      co_return true;
    }
  }
  if (Status st = MkdirAll(dir, 0777); !st.ok()) {
    ERROR("[plugins][PluginRun] check or create plugin dir failed:", st.error());
    co_return true;
  }
  // Scripts are checked one after another. A failure ends the run before execution, but scripts
  // installed earlier in the loop stay in place.
  for (size_t i = 0; i < names.size(); ++i) {
    Status st = co_await CheckScript(plugin.downloaddomainname(), dir, names[i], sums[i]);
    if (!st.ok()) {
      WARN("[plugins][PluginRun] check script", names[i], "failed:", st.error());
      co_return true;
    }
  }

  // Only the first script is executed; the others are just kept present with the right digest.
  const std::string path = JoinPath(dir, names[0]);
  if (timeout <= 0) timeout = kDefaultScriptTimeout;
  INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", path, job_id, timeout);
  CommandSpec cmd;
  cmd.argv = {path};
  cmd.program = path;
  cmd.limit = std::chrono::seconds(timeout);
  cmd.max_out = kMaxStdout;
  cmd.max_err = kMaxStderr;
  Result<CmdResult> run = co_await RunCommand(loop_, std::move(cmd));
  if (!run.ok()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path, run.error(),
           job_id);
    co_return true;
  }
  // Tested before the output is looked at, so whatever the script printed before the limit is
  // never decoded.
  if (run->timed_out) {
    WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", path, job_id);
    ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", path, job_id);
    co_await SendTimeoutPoint(plugin);
    co_return true;
  }
  // Text on stderr is logged but does not make the run fail.
  if (!run->err.empty()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", path,
           ForLog(run->err, run->err_truncated), job_id);
  }
  // A cut JSON array could not be decoded whole, so nothing of it is used. This comes before the
  // switch and therefore also fails a plugin of type 2, whose stdout is otherwise ignored.
  if (run->out_truncated) {
    ERRORF(
        "[plugins][PluginRun] exec plugin:%s wrote more than %d bytes to stdout, output "
        "dropped,jobid:%d",
        path, static_cast<int64_t>(kMaxStdout), job_id);
    AfterOutput(run->out.size());
    co_return true;
  }

  switch (plugin.reporttype()) {
    case 2:
      INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", path, job_id);
      co_return false;
    case 0: {
      Report<MetricValue> report =
          co_await ReadReport<MetricValue>(pool_, run->out, &DecodeNumericReport);
      // The size has to be read before the swap below empties the string.
      AfterOutput(run->out.size());
      std::vector<MetricValue>& values = report.records;
      Status& st = report.status;
      // Counted before the status test, so records decoded ahead of a type error count as
      // processed although they are not delivered.
      stats_.AddProcessed(static_cast<int64_t>(values.size()));
      if (!st.ok()) {
        ERRORF("[plugins][PluginRun] decode stdout of plugin %s failed: %s\n%s", path, st.error(),
               ForLog(run->out));
        co_return true;
      }
      // Frees the raw text before the delivery, which may suspend this task for a while.
      std::string().swap(run->out);
      const int64_t now = loop_.env().NowUnix();
      // Whatever the script printed for these four fields is overwritten; the value and the tags
      // stay its own.
      for (MetricValue& v : values) {
        v.Metric = plugin.metricname();
        v.Endpoint = cfg->Ip;
        v.Timestamp = now;
        v.Frequency = plugin.frequency();
      }
      // Appended after the loop, which would otherwise replace its metric name with the plugin's,
      // and after AddProcessed, so it is not counted as a script record. It shares the timestamp
      // of the other values.
      values.push_back(GeneratePluginTimeoutPoint(plugin, cfg->Ip, now, 1));
      co_await sender_.Deliver(std::move(values));
      co_return false;
    }
    case 1: {
      Report<StringMetricValue> report =
          co_await ReadReport<StringMetricValue>(pool_, run->out, &DecodeTextReport);
      AfterOutput(run->out.size());
      std::vector<StringMetricValue>& records = report.records;
      Status& st = report.status;
      if (!st.ok()) {
        ERRORF("[plugins][PluginRun] decode stdout of plugin %s failed: %s\n%s", path, st.error(),
               ForLog(run->out));
        co_return false;
      }
      std::string().swap(run->out);
      const int64_t now = loop_.env().NowUnix();
      std::vector<StringValue> values;
      values.reserve(records.size());
      // Only the tags and the value come from the script's record; metric, endpoint and timestamp
      // are set here.
      for (StringMetricValue& r : records) {
        StringValue v;
        v.set_metric(plugin.metricname());
        v.set_endpoint(cfg->Ip);
        v.set_tags(std::move(r.Tags));
        v.set_value(std::move(r.Value));
        v.set_timestamp(now);
        values.push_back(std::move(v));
      }
      // The result does not change the outcome of the run; QueuePluginSender counts and logs a
      // lost batch itself.
      Status sent = co_await sender_.StringUpdate(std::move(values));
      (void)sent;
      co_return false;
    }
    default:
      WARNF("[plugins][PluginRun] plugin.ReportType illegal");
      co_return false;
  }
}

Task<void> PluginRunner::SendTimeoutPoint(MonitorItem plugin) {
  // Reads the configuration anew rather than using the one RunSteps took before the script ran.
  ConfigPtr cfg = config_.Get();
  std::vector<MetricValue> list;
  list.push_back(GeneratePluginTimeoutPoint(plugin, cfg->Ip, loop_.env().NowUnix(), 0));
  co_await sender_.Deliver(std::move(list));
}

Task<Status> PluginRunner::CheckScript(std::string base, std::string dir, std::string filename,
                                       std::string checksum) {
  const std::string path = JoinPath(dir, filename);
  Result<std::string> digest = Md5File(path);
  if (!digest.ok()) {
    // A missing file is told from other failures by the text of the error alone. If Md5File worded
    // it differently, a missing script would be reported as an error instead of being downloaded.
    if (digest.error().find("no such file or directory") == std::string::npos) {
      WARN("[plugins][checkScript] open script", filename, "failed:", digest.error());
      co_return Status(Error{digest.error()});
    }
    INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s", path,
          base);
    Status st = co_await DownloadScript(base, dir, filename, checksum);
    if (!st.ok()) {
      WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path, st.error());
      co_return st;
    }
    INFOF("[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s",
          path, base);
    co_return Status::Ok();
  }
  INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", filename, *digest, checksum);
  if (EqualDigest(*digest, checksum)) {
    // Matching content says nothing about the mode, and the script has to be executable for
    // RunCommand.
    if (::chmod(path.c_str(), 0755) != 0) {
      const std::string err = "chmod " + path + ": " + ErrnoText(errno);
      WARN("[plugins][checkScript] open script", filename, "failed:", err);
      co_return Status(Error{err});
    }
    co_return Status::Ok();
  }
  INFOF("[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s",
        path, checksum, base);
  // If this fails, the old file stays on disk, but the error keeps RunSteps from executing it.
  Status st = co_await DownloadScript(base, dir, filename, checksum);
  if (!st.ok()) {
    WARN("[plugins][checkScript] download script", filename, "failed:", st.error());
    co_return st;
  }
  INFOF("[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
        path, base);
  co_return Status::Ok();
}

Task<Status> PluginRunner::DownloadScript(std::string url_base, std::string dir,
                                          std::string filename, std::string checksum) {
  INFOF("[plugins][downloadScript] download script %s from %s", filename, url_base);
  // No separator is added, so the base must already end with one.
  const std::string url = url_base + filename;
  const std::string target = JoinPath(dir, filename);

  // A fresh temporary file beside the target, so the rename replaces it in one step.
  std::string tmp_name;
  std::string tmp;
  UniqueFd created;
  // Only a name that is already taken leads to another random number, up to eight tries; any other
  // error would repeat and ends the loop at once.
  for (int attempt = 0; attempt < 8 && !created.valid(); ++attempt) {
    tmp_name = std::string(kDownloadPrefix) + filename + "-" +
               std::to_string(loop_.env().RandInt(1000000000));
    tmp = JoinPath(dir, tmp_name);
    // O_EXCL makes sure an existing file is never reused, and mode 0600 keeps the file from being
    // executable before its digest is verified.
    created.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!created.valid() && errno != EEXIST) break;
  }
  if (!created.valid()) {
    const std::string err = "create " + tmp + ": " + ErrnoText(errno);
    WARNF("[plugins][downloadScript] create script %s failed:%s", filename, err);
    co_return Status(Error{err});
  }
  // The open served to claim the name; the fetcher writes to the file by its path.
  created.Reset();
  in_flight_.insert(tmp_name);
  // Every failure from here on must return through this, or the temporary file and its mark would
  // remain. Messages with an errno text are built before the call, since unlink may change errno.
  auto give_up = [&](std::string err) {
    ::unlink(tmp.c_str());
    in_flight_.erase(tmp_name);
    return Status(Error{std::move(err)});
  };

  fetch::FetchOptions opts;
  opts.out_path = tmp;
  opts.timeout = kDownloadTimeout;
  opts.max_body = fetch::kDefaultMaxBody;
  Result<fetch::FetchResult> got = co_await fetcher_.Get(url, opts);
  if (!got.ok()) {
    WARNF("[plugins][downloadScript] http server:%s ,error:%s ", url, got.error());
    co_return give_up(got.error());
  }
  // The body of another answer, such as a 404 page, is not the script and is removed with the
  // temporary file.
  if (got->status != 200) {
    WARNF("[plugins][downloadScript] download script %s from %s failed", filename, url);
    co_return give_up(log::Format("download script failed, StatusCode:%v", got->status));
  }
  // The digest is taken from the file as written to disk, before the rename, so a mismatch leaves
  // the existing target untouched.
  Result<std::string> digest = Md5File(tmp);
  if (!digest.ok()) {
    WARNF("[plugins][downloadScript] create script %s failed:%s", filename, digest.error());
    co_return give_up(digest.error());
  }
  if (!EqualDigest(*digest, checksum)) {
    WARNF("[plugins][downloadScript] script %s from %s has md5sum %s, not %s", filename, url,
          *digest, checksum);
    co_return give_up("download script failed, md5sum " + *digest + " is not " + checksum);
  }
  // The mode is set first, so the script is executable from the moment it appears under its final
  // name. If chmod fails, the rename is not tried.
  if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::string err = "install " + target + ": " + ErrnoText(errno);
    WARNF("[plugins][downloadScript] write script %s failed:%s", filename, err);
    co_return give_up(err);
  }
  // The rename has used up the temporary name, so only the mark is left to clear.
  in_flight_.erase(tmp_name);
  co_return Status::Ok();
}

}  // namespace agent::plugins
