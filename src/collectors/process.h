// Process monitoring: the processes the heartbeat server names for this host (alive, open files,
// run time, CPU, memory), the host's process states and its thread count, and the per-process CPU
// table that the process and agent collectors read.
//
//   ProcessCollectors procs(loop, registry, assignments, {.pool = &pool});
//   auto metrics = [&] { return procs.ProcessMetricsSafe(); };
//   collection.AddCollector(CollectorId::ProcessMetricsSafe, {.async = metrics});
//   auto common = [&] { return procs.UpdateCommonProcessStat(); };
//   collection.SetSampler(collect::Sampler::CommonProcess, common);
//
// The /proc walks of a pass run on the pool (inline without one); their results are turned into
// values on the loop. The CPU samplers pause one second on the loop between their two readings.
// Loop thread only; pool jobs return what they read and the loop stores it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/expiring_map.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"
#include "collectors/assignments.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "sys/process.h"

namespace agent::collectors {

// Match types of a monitored process and their words (the ProcessType table).
inline constexpr int32_t kProcessTypeCmd = 1;  // the name equals the command's base name
inline constexpr int32_t kProcessTypeArg = 2;  // the name occurs in the arguments
// "cmd", "arg", or "" for any other type.
std::string_view ProcessTypeWord(int32_t type);

// Whether a command line matches a monitored name of the given type. An empty command line never
// matches; a single argument holding blanks is split on " " first.
bool MatchesProcess(const std::string& name, int32_t type, const std::vector<std::string>& cmdline);

// One process of a pass's list with its command line (or why it could not be read).
struct ProcCmdline {
  int pid = 0;
  sys::ProcResult<std::vector<std::string>> cmdline;
};

// The command lines of every process under the root; an unreadable root is an error.
Result<std::vector<ProcCmdline>> ReadProcessList(const std::string& proc_root);

// The pids of `procs` whose command lines match `mp`, in list order. A process that exited is
// logged and skipped; any other read error ends the matching and is returned.
Result<std::vector<int>> GetInfoByProcName(const zantor3lite::MonitorProcess& mp,
                                           const std::vector<ProcCmdline>& procs);

// The history of one monitored name: its tag, the pids seen for it and the sleep state that damps
// names which keep spawning new processes.
class ProcHistoryWithName {
 public:
  // Pids seen are kept an hour after they were last seen.
  static constexpr std::chrono::hours kThreadTtl{1};
  // More new pids than this in one collection puts the record to sleep.
  static constexpr int kNewThreadThreshold = 5;
  // For this long after entering sleep, values carry pid -1.
  static constexpr int64_t kSleepTagSeconds = 180;

  ProcHistoryWithName(const zantor3lite::MonitorProcess& mp, Env& env);

  std::string Name;
  int32_t Type = 0;
  std::string Tag;
  ExpiringMap<int, bool> ThreadsMap;
  int64_t sleep_time = 0;  // Unix seconds of the last sleep entry, 0 = never
  int new_thread_num = 0;
  bool status = true;  // true: normal, false: sleeping
  bool new_create = true;

  // Accounts one matching process; `stable` counts known pids while sleeping.
  void SetProcRecord(int& stable, int pid);
  // True (and back to normal) when every matching pid was already known.
  bool IsRecoveryProcState(int stable, int total);

 private:
  Env& env_;
};

// The per-process CPU table: pid -> the percentage of the last one-second measurement, with the
// start time of the process measured, so that a pid reused by another process finds nothing.
// Loop thread only: pool jobs measure and return their figures, the loop stores them.
class ProcessCpuTable {
 public:
  // A pid and the start time (ticks since boot) of the process measured under it.
  using Key = std::pair<int, uint64_t>;

  explicit ProcessCpuTable(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  // Checks every later call against `loop`'s thread (debug builds).
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }

  // Stores a measurement of the process `pid` started at `start_ticks` (since boot).
  void AddProcessStat(int pid, uint64_t start_ticks, double cpu);
  // The stored percentage of the process that runs under `pid` now (its start time is read from
  // <proc_root>/<pid>/stat); an error, logged, when there is none or it was another process.
  Result<double> GetProcessStat(int pid) const;
  // The same when the caller knows the start time already.
  Result<double> GetProcessStat(int pid, uint64_t start_ticks) const;
  // Drops the entries whose process has exited or whose pid now names another process; returns
  // how many. Reads /proc (blocking): Keys, FindGone on the pool and Drop on the loop do the
  // same without blocking the loop.
  size_t DropGone();
  size_t Size() const;
  // The entries as (pid, start) pairs.
  std::vector<Key> Keys() const;
  // Of `keys`, those whose process has exited or whose pid now names another process. Reads
  // /proc only; safe on any thread.
  static std::vector<Key> FindGone(const std::vector<Key>& keys, const std::string& proc_root);
  // Drops the entries of `gone` still stored with the same start time (one measured again
  // meanwhile stays); returns how many.
  size_t Drop(const std::vector<Key>& gone);

 private:
  struct Entry {
    uint64_t start = 0;
    double cpu = 0;
  };
  std::string proc_root_;
  LoopBound bound_;
  std::unordered_map<int, Entry> GProcessCPUMap;
};

// Finds the updater process: its pid, or an error ("process not exist", "multiple process").
using UpdaterPidFn = std::function<Task<Result<int>>()>;

struct ProcessOptions {
  std::string proc_root = "/proc";
  WorkPool* pool = nullptr;            // where /proc walks run; null: inline
  int self_pid = 0;                    // the agent's pid; 0: getpid()
  UpdaterPidFn updater_pid = nullptr;  // null: the updater is never measured
  int64_t clk_tck = 0;                 // 0: the system's
  int64_t page_size = 0;               // 0: the system's
};

class ProcessCollectors {
 public:
  // Records expire 8 hours after they were last stored.
  static constexpr std::chrono::hours kRecordTtl{8};

  // Registers the gauge "sys_host_process_alive" (labels process, pid) with `registry`.
  ProcessCollectors(EventLoop& loop, metrics::Registry& registry, const Assignments& assignments,
                    ProcessOptions opts = {});
  ProcessCollectors(const ProcessCollectors&) = delete;
  ProcessCollectors& operator=(const ProcessCollectors&) = delete;

  std::shared_ptr<metrics::GaugeVec> ProProcessAlive;

  // Per monitored name: "sys.host.process.alive" and, for every matching process, open files,
  // run time, CPU, memory percent and resident size. Always a list (empty when nothing is
  // monitored or the process list cannot be read). The alive gauge keeps only the series of
  // this collection's matches.
  Task<CollectorResult> ProcessMetricsSafe();
  // The four state counts (R, D, S, Z) of the processes other than kernel threads; no list when
  // the process list cannot be read.
  Task<CollectorResult> ProcessStatus();
  // "sys.host.process.count.percent" and "sys.host.process.count"; no list on failure
  // (pid_max unreadable or 0 included).
  Task<CollectorResult> ProcessPercent();

  // Measures the agent and, when exactly one runs, the updater process over one second and
  // stores both.
  Task<void> UpdateProcessStat();
  // Measures every process whose command line contains a monitored name: all are read, one
  // pause of a second, all are read again.
  Task<void> UpdateCommonProcessStat();

  // The CPU percentage last measured for the process now running under `pid` (100 = one busy
  // CPU), or an error (logged) when it has not been measured.
  Result<double> GetProcessStat(int pid) const { return cpu_.GetProcessStat(pid); }
  ProcessCpuTable& CpuTable() { return cpu_; }

  // The record of a monitored name, if one is stored.
  std::shared_ptr<ProcHistoryWithName> Record(const std::string& name) const;
  // Ends the samplers' pauses (they then stop without storing).
  void Stop();

 private:
  struct Figures;
  struct Walk;
  struct CpuSample;

  template <class R>
  Task<R> OffLoop(std::function<R()> job);
  // The existing record of the name (woken to its next state) or a new one.
  std::shared_ptr<ProcHistoryWithName> GetProcRecordByName(const zantor3lite::MonitorProcess& mp);
  // Two readings of `pids` one second apart, stored in the table.
  Task<void> MeasureCpu(std::vector<int> pids);
  void PurgeExpired();

  EventLoop& loop_;
  Env& env_;
  const Assignments& assignments_;
  ProcessOptions opts_;
  ProcessCpuTable cpu_;
  ExpiringMap<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
  MonoTime last_thread_purge_;
  MonoTime last_record_purge_;
  // Series of the alive gauge set by the last collection, per name.
  std::unordered_map<std::string, std::vector<std::string>> alive_pids_;
  Scope scope_;
};

}  // namespace agent::collectors
