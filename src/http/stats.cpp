#include "http/stats.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "collectors/self_process.h"

namespace agent::http {

namespace {

using Section = std::map<std::string, std::string>;  // key -> encoded JSON value

int64_t Load(const std::atomic<int64_t>* a) { return a ? a->load() : 0; }

void Put(Section& s, const std::string& name, std::string json) {
  s[name + kStatsSuffix] = std::move(json);
}
void PutInt(Section& s, const std::string& name, int64_t v) { Put(s, name, std::to_string(v)); }

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point t, bool nanos) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1000000000);
  int64_t frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  tm lt{};
  localtime_r(&secs, &lt);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  if (nanos && frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

void StatsDocument::SetPlugins(std::function<PluginSnapshot()> plugins) {
  std::lock_guard lk(statsLocker_);
  src_.plugins = std::move(plugins);
}

std::string StatsDocument::Build() {
  std::lock_guard lk(statsLocker_);
  std::map<std::string, Section> stats;
  const UpstreamStats* up = src_.upstream;
  const BuiltInCounters* bi = src_.builtin;
  const PipelineCounters* pl = src_.pipeline;
  const PushCounters* push = src_.push;

  {
    Section& s = stats["transferconninfo"];
    PutInt(s, "zantor3.create.grpc.transfer.connections",
           Load(up ? &up->TransferCreateGrpcConnections : nullptr));
    Put(s, "zantor3.current.grpc.transfer.connections.num",
        json::Encode(src_.transfer_conn_nums ? src_.transfer_conn_nums()
                                             : std::map<std::string, int64_t>{}));
    Put(s, "zantor3.current.grpc.transfer.connections.time",
        json::Encode(src_.transfer_conn_info ? src_.transfer_conn_info()
                                             : std::map<std::string, std::vector<std::string>>{}));
  }
  {
    Section& s = stats["hbsconninfo"];
    PutInt(s, "zantor3.create.grpc.hbs.connections",
           Load(up ? &up->HbsCreateGrpcConnections : nullptr));
    Put(s, "zantor3.current.grpc.hbs.connections.num",
        json::Encode(src_.hbs_conn_nums ? src_.hbs_conn_nums() : std::map<std::string, int64_t>{}));
    Put(s, "zantor3.current.grpc.hbs.connections.time",
        json::Encode(src_.hbs_conn_info ? src_.hbs_conn_info()
                                        : std::map<std::string, std::vector<std::string>>{}));
  }
  {
    Section& s = stats["buildin"];
    PutInt(s, "zantor3.collect.build.in.data", Load(bi ? &bi->BuiltInProcessNum : nullptr));
    PutInt(s, "zantor3.collect.build.current.latency",
           Load(bi ? &bi->BuiltInCurrentLatency : nullptr));
    PutInt(s, "zantor3.collect.build.max.latency", Load(bi ? &bi->BuiltInMaxLatency : nullptr));
  }
  PluginSnapshot plugins = src_.plugins ? src_.plugins() : PluginSnapshot{};
  {
    Section& s = stats["plugin"];
    Put(s, "zantor3.collect.plugin.current.latency", json::Encode(plugins.current_latency));
    Put(s, "zantor3.collect.plugin.max.latency", json::Encode(plugins.max_latency));
    Put(s, "zantor3.collect.plugin.failed.num", json::Encode(plugins.failed_num));
  }
  {
    Section& s = stats["data"];
    const int64_t builtin = Load(bi ? &bi->BuiltInProcessNum : nullptr);
    const int64_t plugin = plugins.PluginProcessNum;
    PutInt(s, "zantor3.collect.total.data", builtin + plugin);
    const int64_t success = Load(up ? &up->TransferSuccessNum : nullptr);
    PutInt(s, "zantor3.collect.success.data", success);
    Put(s, "zantor3.collect.failed.data",
        json::FormatDouble(std::fabs(static_cast<double>(builtin + plugin - success))));
    PutInt(s, "zantor3.collect.plugin.data", plugin);
    PutInt(s, "zantor3.retry.request", Load(pl ? &pl->TransferRetryNum : nullptr));
    PutInt(s, "zantor3.gray.retry.request", Load(pl ? &pl->TransferGrayRetryNum : nullptr));
    PutInt(s, "zantor3.fill.point.unmarshall.failed.nums",
           Load(pl ? &pl->UnmarshalFailedNum : nullptr));
    // Values neither delivered nor stored (spool not writable, resend off), and values the
    // receive queue shed under overload.
    PutInt(s, "zantor3.collect.lost.data", Load(pl ? &pl->LostNum : nullptr));
    PutInt(s, "zantor3.collect.dropped.data", Load(pl ? &pl->DroppedNum : nullptr));
    // The journal of the receive queue: values not settled yet, its size on disk, values found
    // unsettled at start (handed to the spool), failed writes.
    const JournalStats* j = src_.journal;
    PutInt(s, "zantor3.journal.unsettled.data", Load(j ? &j->Unsettled : nullptr));
    PutInt(s, "zantor3.journal.bytes", Load(j ? &j->Bytes : nullptr));
    PutInt(s, "zantor3.journal.recovered.data", Load(j ? &j->Recovered : nullptr));
    PutInt(s, "zantor3.journal.write.errors", Load(j ? &j->WriteErrors : nullptr));
  }
  {
    Section& s = stats["thirdpart"];
    const ThirdPartStats* tp = up ? &up->ThirdPart : nullptr;
    const ThirdPartStats* gr = up ? &up->ThirdPartGray : nullptr;
    PutInt(s, "zantor3.thirdpart.success.data", Load(tp ? &tp->SuccessNum : nullptr));
    PutInt(s, "zantor3.thirdpart.failed.req", Load(push ? &push->ThirdPartFailedNum : nullptr));
    PutInt(s, "zantor3.thirdpart.invalid.points", Load(tp ? &tp->InvalidPoints : nullptr));
    PutInt(s, "zantor3.thirdpart.transfer.current.latency",
           Load(tp ? &tp->CurrentLatency : nullptr));
    PutInt(s, "zantor3.thirdpart.transfer.max.latency", Load(tp ? &tp->MaxLatency : nullptr));
    PutInt(s, "zantor3.thirdpart.gray.success.data", Load(gr ? &gr->SuccessNum : nullptr));
    PutInt(s, "zantor3.thirdpart.gray.transfer.current.latency",
           Load(gr ? &gr->CurrentLatency : nullptr));
    PutInt(s, "zantor3.thirdpart.gray.transfer.max.latency", Load(gr ? &gr->MaxLatency : nullptr));
    PutInt(s, "zantor3.thirdpart.gray.failed.req",
           Load(push ? &push->ThirdPartGrayFailedNum : nullptr));
    PutInt(s, "zantor3.thirdpart.gray.invalid.points", Load(gr ? &gr->InvalidPoints : nullptr));
  }
  {
    Section& s = stats["transfer"];
    PutInt(s, "zantor3.collect.transfer.current.latency",
           Load(up ? &up->TransferCurrentLatency : nullptr));
    PutInt(s, "zantor3.collect.transfer.max.latency", Load(up ? &up->TransferMaxLatency : nullptr));
  }
  {
    Section& s = stats["proc"];
    PutInt(s, "zantor3.collect.LastUploadTime", Load(bi ? &bi->LastUploadTime : nullptr));
    const int pid = src_.pid > 0 ? src_.pid : static_cast<int>(getpid());
    Result<collectors::SelfStat> self = collectors::ReadSelfStat(pid, src_.proc_root);
    if (self.ok()) {
      PutInt(s, "zantor3.collect.memUsage(m)", static_cast<int32_t>(self->rss_bytes >> 20));
      const double now =
          std::chrono::duration<double>(
              (src_.env ? src_.env->Now() : std::chrono::system_clock::now()).time_since_epoch())
              .count();
      const double elapsed = now - self->start_time_s;
      if (elapsed > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f",
                      (self->cpu_seconds + self->blkio_seconds) / elapsed * 100);
        Put(s, "zantor3.collect.cpuPercent", json::FormatDouble(std::strtod(buf, nullptr)));
      }
      const auto start = std::chrono::system_clock::time_point(
          std::chrono::seconds(static_cast<int64_t>(self->start_time_s)));
      std::string text;
      json::AppendEscaped(text, Rfc3339(start, false));
      Put(s, "zantor3.collect.startTime", text);
    }
    size_t tasks = src_.tasks ? src_.tasks() : 1;
    PutInt(s, "zantor3.collect.tasks", static_cast<int64_t>(tasks < 1 ? 1 : tasks));
    if (src_.loop_lag) Put(s, "loopLag", json::FormatDouble(src_.loop_lag()));
  }

  json::Writer w;
  w.BeginObject();
  for (const auto& [section, keys] : stats) {
    w.Key(section);
    w.BeginObject();
    for (const auto& [k, v] : keys) {
      w.Key(k);
      w.Raw(v);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::http
