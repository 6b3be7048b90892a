/*
 * Renders the counters of one StatsStore in two forms: a JSON document built anew on request, and
 * metric families whose callbacks read the store whenever they are called. Both are table-driven:
 * a static table pairs names with small read functions, and one loop walks it. For the document,
 * the loop gathers its inputs into a Reading, runs the readers, sorts their results by name and
 * writes them out as ready-made JSON. For the metrics, the loop wraps each table row in a
 * collector that keeps a pointer to the store, so the store has to outlive those collectors.
 */
#include "http/stats.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/json.h"
#include "collectors/process_metrics.h"
#include "collectors/self_process.h"

namespace agent::http {

namespace {

// What one build reads: the store (an empty one when there is none), the other sources, and the
// process record, read once.
struct Reading {
  // References, not copies: a Reading must not outlive the Build call that made it.
  const StatsStore& store;
  const StatsSources& src;
  // Stays nullopt when the process record could not be read; readers that need it must check
  // before they dereference it.
  std::optional<collectors::SelfStat> self;
  double now_s = 0;  // Unix seconds
};

// A key's JSON value; nullopt leaves the key out.
using ReadFn = std::function<std::optional<std::string>(const Reading&)>;

// One key of a section (its name without the suffix) and how its value is read.
struct KeyDef {
  // Build appends kStatsSuffix, so the name here is not yet the key seen in the output.
  const char* name;
  // Must return finished JSON, with strings already quoted and escaped, because Build writes the
  // text as it stands.
  ReadFn read;
};

// The name becomes the outer key of the document. Two entries with the same name would merge into
// one object there.
struct SectionDef {
  const char* name;
  std::vector<KeyDef> keys;
};

// A counter of the store, as a JSON integer.
ReadFn Int(int64_t (*figure)(const StatsStore&)) {
  // Takes a plain function pointer, so a lambda passed here cannot capture anything; what it needs
  // has to come from the store. The closure copies the pointer and therefore stays valid for as
  // long as the static table does.
  return [figure](const Reading& r) -> std::optional<std::string> {
    return std::to_string(figure(r.store));
  };
}

// A table of a connection cache; an empty object without a source.
template <class Table>
ReadFn TableOf(std::function<Table()> StatsSources::*source) {
  return [source](const Reading& r) -> std::optional<std::string> {
    // The member pointer is resolved against the sources of the current Reading. This is what lets
    // one static table serve different StatsDocument objects, and a source that is replaced later
    // is picked up by the next build.
    const auto& fn = r.src.*source;
    // The check for an empty std::function is needed because calling one throws
    // std::bad_function_call.
    return json::Encode(fn ? fn() : Table{});
  };
}

// A plugin table.
ReadFn PluginTable(plugins::PluginFigures (plugins::PluginStats::*table)() const) {
  return [table](const Reading& r) -> std::optional<std::string> {
    // Calls the chosen getter on the plugin figures of the store in use; with the empty store it
    // runs on default-constructed figures.
    return json::Encode((r.store.plugins.*table)());
  };
}

// The total on which both the total and the failed figure of the "data" section rest; changing it
// here moves both together.
int64_t Collected(const StatsStore& s) {
  return s.builtin.BuiltInProcessNum + s.plugins.PluginProcessNum();
}

using ConnNums = std::map<std::string, int64_t>;
using ConnInfo = std::map<std::string, std::vector<std::string>>;

// The document, section by section. The output is in byte order of sections and keys whatever
// the order here.
const std::vector<SectionDef>& Sections() {
  // Built on the first call and deliberately never deleted, so no destructor runs at exit while
  // something may still read it. It holds no figures and no pointer to a particular store, only
  // ways to read them.
  static const auto*
      sections =
          new std::vector<SectionDef>{
              {"transferconninfo",
               {
                   {"zantor3.create.grpc.transfer.connections", Int([](const StatsStore& s) {
                      return s.upstream.TransferCreateGrpcConnections;
                    })},
                   {"zantor3.current.grpc.transfer.connections.num",
                    TableOf<ConnNums>(&StatsSources::transfer_conn_nums)},
                   {"zantor3.current.grpc.transfer.connections.time",
                    TableOf<ConnInfo>(&StatsSources::transfer_conn_info)},
               }},
              {"hbsconninfo",
               {
                   {"zantor3.create.grpc.hbs.connections",
                    Int([](const StatsStore& s) { return s.upstream.HbsCreateGrpcConnections; })},
                   {"zantor3.current.grpc.hbs.connections.num",
                    TableOf<ConnNums>(&StatsSources::hbs_conn_nums)},
                   {"zantor3.current.grpc.hbs.connections.time",
                    TableOf<ConnInfo>(&StatsSources::hbs_conn_info)},
               }},
              {"buildin",
               {
                   {"zantor3.collect.build.in.data",
                    Int([](const StatsStore& s) { return s.builtin.BuiltInProcessNum; })},
                   {"zantor3.collect.build.current.latency",
                    Int([](const StatsStore& s) { return s.builtin.BuiltInCurrentLatency; })},
                   {"zantor3.collect.build.max.latency",
                    Int([](const StatsStore& s) { return s.builtin.BuiltInMaxLatency; })},
               }},
              {"plugin",
               {
                   {"zantor3.collect.plugin.current.latency",
                    PluginTable(&plugins::PluginStats::GetCurrentLatencyMap)},
                   {"zantor3.collect.plugin.max.latency",
                    PluginTable(&plugins::PluginStats::GetMaxLatencyMap)},
                   {"zantor3.collect.plugin.failed.num",
                    PluginTable(&plugins::PluginStats::GetFailedNumMap)},
               }},
              {"data",
               {
                   {"zantor3.collect.total.data", Int(Collected)},
                   {"zantor3.collect.success.data",
                    Int([](const StatsStore& s) { return s.upstream.TransferSuccessNum; })},
                   {"zantor3.collect.failed.data",
                    [](const Reading& r) -> std::optional<std::string> {
                      // The difference between collected and delivered values, not a counter of
                      // failures. The sign is dropped: 100 collected and 97 delivered give 3, and
                      // so do 97 collected and 100 delivered.
                      const int64_t gap = Collected(r.store) - r.store.upstream.TransferSuccessNum;
                      return json::FormatDouble(std::fabs(static_cast<double>(gap)));
                    }},
                   {"zantor3.collect.plugin.data",
                    Int([](const StatsStore& s) { return s.plugins.PluginProcessNum(); })},
                   {"zantor3.retry.request",
                    Int([](const StatsStore& s) { return s.pipeline.TransferRetryNum; })},
                   {"zantor3.gray.retry.request",
                    Int([](const StatsStore& s) { return s.pipeline.TransferGrayRetryNum; })},
                   {"zantor3.fill.point.unmarshall.failed.nums",
                    Int([](const StatsStore& s) { return s.pipeline.UnmarshalFailedNum; })},
                   // Values neither delivered nor stored (spool not writable, resend off), and
                   // values the receive queue shed under overload.
                   {"zantor3.collect.lost.data",
                    Int([](const StatsStore& s) { return s.pipeline.LostNum; })},
                   {"zantor3.collect.dropped.data",
                    Int([](const StatsStore& s) { return s.pipeline.DroppedNum; })},
                   // The journal of the receive queue: values not settled yet, its size on disk,
                   // values found unsettled at start (handed to the spool), failed writes.
                   {"zantor3.journal.unsettled.data",
                    Int([](const StatsStore& s) { return s.journal.Unsettled; })},
                   {"zantor3.journal.bytes",
                    Int([](const StatsStore& s) { return s.journal.Bytes; })},
                   {"zantor3.journal.recovered.data",
                    Int([](const StatsStore& s) { return s.journal.Recovered; })},
                   {"zantor3.journal.write.errors",
                    Int([](const StatsStore& s) { return s.journal.WriteErrors; })},
               }},
              {"thirdpart",
               {
                   {"zantor3.thirdpart.success.data",
                    Int([](const StatsStore& s) { return s.upstream.ThirdPart.SuccessNum; })},
                   {"zantor3.thirdpart.failed.req",
                    Int([](const StatsStore& s) { return s.push.ThirdPartFailedNum; })},
                   {"zantor3.thirdpart.invalid.points",
                    Int([](const StatsStore& s) { return s.upstream.ThirdPart.InvalidPoints; })},
                   {"zantor3.thirdpart.transfer.current.latency",
                    Int([](const StatsStore& s) { return s.upstream.ThirdPart.CurrentLatency; })},
                   {"zantor3.thirdpart.transfer.max.latency",
                    Int([](const StatsStore& s) { return s.upstream.ThirdPart.MaxLatency; })},
                   {"zantor3.thirdpart.gray.success.data",
                    Int([](const StatsStore& s) { return s.upstream.ThirdPartGray.SuccessNum; })},
                   {"zantor3.thirdpart.gray.transfer.current.latency", Int([](const StatsStore& s) {
                      return s.upstream.ThirdPartGray.CurrentLatency;
                    })},
                   {"zantor3.thirdpart.gray.transfer.max.latency",
                    Int([](const StatsStore& s) { return s.upstream.ThirdPartGray.MaxLatency; })},
                   {"zantor3.thirdpart.gray.failed.req",
                    Int([](const StatsStore& s) { return s.push.ThirdPartGrayFailedNum; })},
                   {"zantor3.thirdpart.gray.invalid.points", Int([](const StatsStore& s) {
                      return s.upstream.ThirdPartGray.InvalidPoints;
                    })},
               }},
              {"transfer",
               {
                   {"zantor3.collect.transfer.current.latency",
                    Int([](const StatsStore& s) { return s.upstream.TransferCurrentLatency; })},
                   {"zantor3.collect.transfer.max.latency",
                    Int([](const StatsStore& s) { return s.upstream.TransferMaxLatency; })},
               }},
              {"proc",
               {
                   {"zantor3.collect.LastUploadTime",
                    Int([](const StatsStore& s) { return s.builtin.LastUploadTime; })},
                   // The next three only while the process record can be read.
                   {"zantor3.collect.memUsage(m)",
                    [](const Reading& r) -> std::optional<std::string> {
                      // Leaves the key out rather than reporting 0, which would read as a real
                      // measurement.
                      if (!r.self) return std::nullopt;
                      // The shift divides by 1048576 and rounds down: 52953088 bytes are 50.5 MiB
                      // and show as 50.
                      return std::to_string(static_cast<int32_t>(r.self->rss_bytes >> 20));
                    }},
                   {"zantor3.collect.cpuPercent",
                    [](const Reading& r) -> std::optional<std::string> {
                      if (!r.self) return std::nullopt;
                      // Both times are Unix seconds from the wall clock, so a clock that was set
                      // back can make this zero or negative.
                      const double elapsed = r.now_s - r.self->start_time_s;
                      // Prevents a division by zero and a negative percentage; the key is then
                      // missing from this build.
                      if (elapsed <= 0) return std::nullopt;
                      char buf[64];
                      // An average over the whole life of the process, with time spent waiting for
                      // block I/O counted as well: 12 s of CPU and 0.5 s of I/O wait in 1000 s
                      // give 1.25. It says little about the load of the last minute, and several
                      // busy threads can take it above 100.
                      std::snprintf(buf, sizeof buf, "%.2f",
                                    (r.self->cpu_seconds + r.self->blkio_seconds) / elapsed * 100);
                      // The rounded text is parsed back so that the JSON formatter gets the
                      // two-decimal value: 1 s in 300 s is 0.3333... and goes on as 0.33.
                      return json::FormatDouble(std::strtod(buf, nullptr));
                    }},
                   {"zantor3.collect.startTime",
                    [](const Reading& r) -> std::optional<std::string> {
                      if (!r.self) return std::nullopt;
                      // The cast drops the fraction of a second, so the start time is shown in
                      // whole seconds.
                      const auto start = std::chrono::system_clock::time_point(
                          std::chrono::seconds(static_cast<int64_t>(r.self->start_time_s)));
                      std::string text;
                      // The text goes into the document raw, so it has to become a JSON string
                      // here.
                      json::AppendEscaped(text, Rfc3339(start, false));
                      return text;
                    }},
                   {"zantor3.collect.tasks",
                    [](const Reading& r) -> std::
                                             optional<std::string> {
                                               // Without a source, or when the source says 0, the
                                               // figure is 1; this key is present in every
                                               // document.
                                               const size_t tasks = r.src.tasks ? r.src.tasks() : 1;
                                               return std::to_string(
                                                   static_cast<int64_t>(tasks < 1 ? 1 : tasks));
                                             }},
                   {"loopLag",
                    [](const Reading& r) -> std::
                                             optional<std::string> {
                                               // A missing source leaves this key out, unlike the
                                               // connection tables, which turn into an empty
                                               // object.
                                               if (!r.src.loop_lag) return std::nullopt;
                                               return json::FormatDouble(r.src.loop_lag());
                                             }},
               }},
          };
  return *sections;
}

}  // namespace

// Formats a time in the local zone with its UTC offset, such as "2024-05-01T10:00:00+02:00". With
// `nanos` set, a fraction follows the seconds without trailing zeros, and is omitted when it is
// zero.
std::string Rfc3339(std::chrono::system_clock::time_point t, bool nanos) {
  using namespace std::chrono;
  // Nanoseconds in 64 bits reach about 292 years to either side of 1970; times beyond that
  // overflow.
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1000000000);
  int64_t frac = ns_total % 1000000000;
  // Integer division truncates toward zero, so times before 1970 leave a negative remainder. For
  // -1.5 s the division gives secs -1 and frac -500000000; the correction makes them -2 and
  // 500000000, which is the same instant with a fraction that can be printed.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  tm lt{};
  // The reentrant form writes to our own struct instead of a shared static one, and also fills in
  // tm_gmtoff, used below for the offset.
  localtime_r(&secs, &lt);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  // Copied out before `buf` is used again for the offset.
  std::string out = buf;
  // The test for zero also protects the trimming loop: it stops at a nonzero digit, and
  // ".000000000" would be cut down to a lone dot.
  if (nanos && frac != 0) {
    char f[16];
    // Padding to nine digits keeps the place value: 50 ms is 50000000 ns, printed as ".050000000"
    // and trimmed to ".05".
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // Seconds east of UTC, negative to the west, with daylight saving time included.
  long off = lt.tm_gmtoff;
  // Any zone whose offset is zero at this instant gets "Z", not just UTC itself.
  if (off == 0) return out + "Z";
  // The sign is taken off first so that hours and minutes both come out positive: -12600 gives
  // '-', 3 and 30, hence "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// Reads everything afresh on each call and keeps nothing between calls. An absent source or an
// unreadable process record costs some keys or leaves defaults in their place, but the document is
// still produced.
std::string StatsDocument::Build() {
  // Stands in when no store was given, so the readers never have to test for one. It is shared by
  // all documents and must stay unmodified.
  static const StatsStore* const kEmpty = new StatsStore;
  Reading r{src_.store ? *src_.store : *kEmpty, src_, std::nullopt};
  // A pid of 0 or less means the calling process.
  const int pid = src_.pid > 0 ? src_.pid : static_cast<int>(getpid());
  Result<collectors::SelfStat> self = collectors::ReadSelfStat(pid, src_.proc_root);
  // On failure the error is dropped and `self` stays empty, which removes the memory, CPU and
  // start time keys and nothing else.
  if (self.ok()) r.self = *self;
  // The environment's clock is preferred to the system clock, so whoever supplies `env` also
  // controls the elapsed time behind the CPU figure.
  r.now_s = std::chrono::duration<double>(
                (src_.env ? src_.env->Now() : std::chrono::system_clock::now()).time_since_epoch())
                .count();

  // Sections and keys in byte order.
  std::map<std::string, std::map<std::string, std::string>> doc;
  for (const SectionDef& section : Sections()) {
    // Creates the section before any key is read, so a section whose readers all return nullopt
    // would still appear, as an empty object.
    auto& keys = doc[section.name];
    for (const KeyDef& key : section.keys) {
      std::optional<std::string> value = key.read(r);
      // If a section listed the same name twice, the later entry would win silently.
      if (value) keys[std::string(key.name) + kStatsSuffix] = std::move(*value);
    }
  }
  json::Writer w;
  w.BeginObject();
  // Byte order puts capitals before small letters: "zantor3.collect.LastUploadTime" comes ahead of
  // "zantor3.collect.cpuPercent", and "loopLag" ahead of both.
  for (const auto& [section, keys] : doc) {
    w.Key(section);
    w.BeginObject();
    for (const auto& [k, v] : keys) {
      w.Key(k);
      // Written without quoting or checks; a reader that returned malformed JSON would break the
      // whole document.
      w.Raw(v);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

namespace {

// A family of the exposition read from the store: one sample, with at most one constant label.
struct StoreFamily {
  metrics::Opts opts;
  const char* type;
  std::vector<std::pair<std::string, std::string>> labels;
  // A bare function pointer, so the row stays independent of any store; the store is supplied at
  // registration.
  int64_t (*read)(const StatsStore&);
  bool from_first = false;  // no sample while the figure is 0
};

// The rows are filled in by position, so a new field in StoreFamily belongs at the end with a
// default, or every row has to change. Rows that stop before the last field get from_first =
// false; the two connection families set it to true.
const std::vector<StoreFamily>& StoreFamilies() {
  static const auto* families = new std::vector<StoreFamily>{
      {{"agent", "", "values_lost_total",
        "Values neither delivered nor stored (spool not writable, resend switched off)."},
       "counter",
       {},
       [](const StatsStore& s) { return s.pipeline.LostNum; }},
      {{"agent", "", "values_dropped_total",
        "Values the receive queue dropped while it stayed full."},
       "counter",
       {},
       [](const StatsStore& s) { return s.pipeline.DroppedNum; }},
      {{"agent", "", "journal_bytes", "Bytes of the journal's segments on disk."},
       "gauge",
       {},
       [](const StatsStore& s) { return s.journal.Bytes; }},
      {{"agent", "", "journal_unsettled_values",
        "Values accepted by the queue and not yet delivered or stored."},
       "gauge",
       {},
       [](const StatsStore& s) { return s.journal.Unsettled; }},
      {{"agent", "", "journal_recovered_values_total",
        "Values an earlier run left unsettled, written to the spool at start."},
       "counter",
       {},
       [](const StatsStore& s) { return s.journal.Recovered; }},
      {{"agent", "", "journal_write_errors_total", "Failed writes of the journal."},
       "counter",
       {},
       [](const StatsStore& s) { return s.journal.WriteErrors; }},
      {{"transfer", "connections", "create", "connections create nums"},
       "gauge",
       {{"connections", "TransferCreate"}},
       [](const StatsStore& s) { return s.upstream.TransferCreateGrpcConnections; },
       true},
      {{"heartbeat", "connections", "create", "connections create nums"},
       "gauge",
       {{"connections", "HbsCreate"}},
       [](const StatsStore& s) { return s.upstream.HbsCreateGrpcConnections; },
       true},
  };
  return *families;
}

}  // namespace

// Call it once per registry and store. The callbacks keep the address of `store`, which must
// remain valid for as long as the registry can still collect from them.
void RegisterStoreMetrics(metrics::Registry& registry, const StatsStore& store) {
  for (const StoreFamily& f : StoreFamilies()) {
    // A pointer is captured so that the callback sees the current figures; a copy of the store
    // would freeze them at registration.
    const StatsStore* st = &store;
    metrics::RegisterOrLog(
        registry, std::make_shared<collectors::FuncCollector>(
                      f.opts, f.type, f.labels,
                      [st, read = f.read, from_first = f.from_first]() -> std::optional<double> {
                        // Read on each call of the callback, so nothing has to push new values
                        // into the metrics.
                        const int64_t v = read(*st);
                        // The connection families therefore have no sample until a first
                        // connection is counted, while the others report a plain 0 from the start.
                        if (from_first && v == 0) return std::nullopt;
                        // Exact up to 2^53; larger counts lose their lowest digits in the
                        // conversion.
                        return static_cast<double>(v);
                      }));
  }
}

}  // namespace agent::http
