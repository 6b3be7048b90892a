/*
 * Turns small read functions into metric families, each giving at most one sample when the
 * registry gathers it. RegisterProcessMetrics builds the readers and hands them to FuncCollector
 * objects, whose Collect calls the reader and adds no sample when it returns nothing. Four of the
 * process families share one stat reading: CPU time renews it, the two memory figures only look at
 * it, and start time reads again only if it is empty. Their order of gathering therefore matters,
 * while the descriptor counts, build information and loop lag stand alone.
 */
#include "collectors/process_metrics.h"

#include <algorithm>

#include "collectors/self_process.h"
#include "sys/process.h"

namespace agent::collectors {

namespace {

std::vector<std::string> LabelNamesOf(const std::vector<std::pair<std::string, std::string>>& l) {
  std::vector<std::string> out;
  for (const auto& [k, v] : l) out.push_back(k);
  return out;
}

}  // namespace

// The base class is built first, so it takes the label names before const_labels is moved into
// labels_.
FuncCollector::FuncCollector(const metrics::Opts& opts, const char* type,
                             std::vector<std::pair<std::string, std::string>> const_labels,
                             std::function<std::optional<double>()> read)
    : Collector(opts, LabelNamesOf(const_labels)),
      type_(type),
      labels_(std::move(const_labels)),
      read_(std::move(read)) {
  // Pairs sort by label name first: the build information, given as version then commit, is
  // emitted as commit then version.
  std::sort(labels_.begin(), labels_.end());
}

void FuncCollector::Collect(std::vector<metrics::Sample>& out) const {
  std::optional<double> v = read_();
  if (!v) return;
  out.push_back(metrics::Sample{labels_, *v});
}

void RegisterLoopLag(metrics::Registry& registry, std::function<double()> lag_seconds) {
  metrics::RegisterOrLog(
      registry, std::make_shared<FuncCollector>(
                    metrics::Opts{"agent", "event_loop", "lag_seconds",
                                  "Longest delay of a timer of the event loop past its due time "
                                  "in the latest collection interval, in seconds."},
                    "gauge", std::vector<std::pair<std::string, std::string>>{},
                    [read = std::move(lag_seconds)]() -> std::optional<double> { return read(); }));
}

void RegisterProcessMetrics(metrics::Registry& registry, int pid, const std::string& proc_root,
                            const std::string& version, const std::string& commit) {
  using Read = std::function<std::optional<double>()>;
  // One reading of the stat file per gathering: the CPU counter, gathered first of the four,
  // refreshes it and the three after it take the same reading. Gathered on the loop only.
  struct Shared {
    std::optional<SelfStat> last;
  };
  // Held by the reader lambdas, so the reading outlives this function and lasts as long as the
  // readers using it.
  auto shared = std::make_shared<Shared>();
  Result<int64_t> boot = sys::BootTime(proc_root);
  // Boot time is looked up once, here; -1 marks a failed lookup and makes each later reading use
  // the ReadSelfStat overload without it.
  const int64_t boot_s = boot.ok() ? *boot : -1;
  auto stat = [=](double SelfStat::*field, bool refresh) -> Read {
    return [=]() -> std::optional<double> {
      if (refresh || !shared->last) {
        Result<SelfStat> s =
            boot_s >= 0 ? ReadSelfStat(pid, proc_root, boot_s) : ReadSelfStat(pid, proc_root);
        if (s.ok())
          shared->last = *s;
        else
          shared->last.reset();
      }
      if (!shared->last) return std::nullopt;
      return (*shared->last).*field;
    };
  };
  // Separate from stat because these fields are uint64_t, and it never reads the file itself. A
  // double holds such integers exactly up to 2^53.
  auto bytes = [=](uint64_t SelfStat::*field) -> Read {
    return [=]() -> std::optional<double> {
      if (!shared->last) return std::nullopt;
      return static_cast<double>((*shared->last).*field);
    };
  };
  auto add = [&](const char* name, const char* help, const char* type, Read read) {
    metrics::RegisterOrLog(
        registry, std::make_shared<FuncCollector>(
                      metrics::Opts{"process", "", name, help}, type,
                      std::vector<std::pair<std::string, std::string>>{}, std::move(read)));
  };
  // The one forced refresh: without true here, the first good reading would be kept for every
  // later gathering.
  add("cpu_seconds_total", "User and system CPU time the process has used, in seconds.", "counter",
      stat(&SelfStat::cpu_seconds, true));
  add("resident_memory_bytes", "Resident memory of the process in bytes.", "gauge",
      bytes(&SelfStat::rss_bytes));
  add("virtual_memory_bytes", "Virtual memory of the process in bytes.", "gauge",
      bytes(&SelfStat::vsize_bytes));
  add("start_time_seconds", "Start time of the process in seconds since the Unix epoch.", "gauge",
      stat(&SelfStat::start_time_s, false));
  // Read afresh at each gathering, apart from the shared reading, so a failed stat read does not
  // suppress it.
  add("open_fds", "Open file descriptors of the process.", "gauge",
      [pid, proc_root]() -> std::optional<double> {
        Result<int> n = OpenFds(pid, proc_root);
        if (!n.ok()) return std::nullopt;
        return *n;
      });
  add("max_fds", "Largest number of file descriptors the process may open.", "gauge",
      []() -> std::optional<double> {
        Result<int64_t> n = MaxFds();
        if (!n.ok()) return std::nullopt;
        return static_cast<double>(*n);
      });
  metrics::RegisterOrLog(
      registry,
      std::make_shared<FuncCollector>(
          metrics::Opts{"agent", "", "build_info", "Version and commit the agent was built from."},
          "gauge",
          std::vector<std::pair<std::string, std::string>>{{"version", version},
                                                           {"commit", commit}},
          []() -> std::optional<double> { return 1.0; }));
}

}  // namespace agent::collectors
