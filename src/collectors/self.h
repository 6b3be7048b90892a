// The agent's own figures: liveness, CPU and memory of the agent and of its updater process, the
// reachability of the plugin download address, the transfer retry counters and the amount of data
// waiting in the spool directory. Also two helpers the process collectors share: running a
// command for its output, and finding the updater process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"
#include "collectors/commands.h"
#include "collectors/shared_run.h"
#include "config/config.h"
#include "metrics/metric.h"

namespace agent::collectors {

// The CPU use of a process in percent of one CPU (100 = one busy CPU), from the per-process CPU
// table; an error when no measurement is stored for it.
using ProcessCpuFn = std::function<Result<double>(int pid)>;
// Whether an HTTP GET of the address gets any answer (whatever its status) within 5 s.
using CheckAddrFn = std::function<Task<bool>(std::string url)>;

// What finds the updater process: the command lines that contain this text.
inline constexpr std::string_view kUpdaterPattern = "agent-update/bin/agent-update";
inline constexpr auto kCmdOutLimit = std::chrono::seconds(3);

// Runs the program (no shell) under a 3-second limit and returns its standard output. A time-out
// ("[sys][getCmdOutBytes] exec cmd timeout, killed.") and a failure or non-zero exit
// ("[sys][getCmdOutBytes] exec cmd failed, error.") are errors, each logged with the command.
Task<Result<std::string>> GetCmdOutBytes(CommandRunner& runner, std::vector<std::string> argv);

// Finds the updater process in process, as `pgrep -f agent-update/bin/agent-update` would: one
// walk of <proc_root>/*/cmdline (the agent itself left out), run on the pool. Callers within a
// second of a walk's start (the agent sampler and AgentMetrics fall on the same grid second)
// share its result, also while it runs. Loop thread only.
class UpdaterLookup {
 public:
  static constexpr std::chrono::seconds kShareWindow{1};

  // `self_pid` 0: getpid(). `pool` null: the walk runs inline.
  UpdaterLookup(Env& env, WorkPool* pool, std::string proc_root = "/proc", int self_pid = 0);
  UpdaterLookup(const UpdaterLookup&) = delete;
  UpdaterLookup& operator=(const UpdaterLookup&) = delete;

  // The updater's process id as decimal text: "process not exist" when none runs, "multiple
  // process" when more than one does; an unreadable process list is an error of its own.
  Task<Result<std::string>> GetPid();
  // The same as a number.
  Task<Result<int>> Pid();
  // The number from the latest walk when it started within `max_age` (or is going on), else from
  // a fresh walk. For the sampler that measures the updater's CPU for AgentMetrics: AgentMetrics
  // walks at every pass, and the sampler, on a cadence of its own as long, takes that walk's
  // answer instead of walking again.
  Task<Result<int>> RecentPid(std::chrono::nanoseconds max_age);
  // Walks started so far.
  int Walks() const { return walk_.Runs(); }

 private:
  SharedRun<Result<std::vector<int>>> walk_;
};

// Resident size of process `pid` in whole mebibytes (rounded down), from
// <proc_root>/<pid>/status.
Result<int32_t> GetMemUsage(int pid, const std::string& proc_root = "/proc");

// Bytes of the regular files under `dir`, recursively; links are not followed and files that
// vanish during the walk are skipped. An unreadable directory is an error.
Result<uint64_t> DirBytes(const std::string& dir);

struct SelfOptions {
  std::string proc_root = "/proc";
  int pid = 0;               // the agent's own pid; 0: getpid()
  WorkPool* pool = nullptr;  // where the spool directory is walked; null: inline
};

class SelfCollector {
 public:
  // `retry` and `gray_retry`: the transfer retry counters (main and gray cluster), read only.
  SelfCollector(ConfigHolder& config, UpdaterLookup& updater, ProcessCpuFn process_cpu,
                CheckAddrFn check_addr, const int64_t& retry, const int64_t& gray_retry,
                SelfOptions opts = {});

  // "sys.host.agent.alive" 1, "...agent.cpu.usage", "...agent.memory.used" (MiB), and when exactly
  // one updater runs "sys.host.agentupdate.cpu.usage" and "...agentupdate.memory.used".
  // Failures are logged and read as 0 (or leave the updater's values out).
  Task<CollectorResult> AgentMetrics();
  // Whether the plugin download address ("wget" of "plugin") answers.
  Task<bool> CheckAddr(std::string whole_path);
  // "sys.host.agent.addr.resolution": 0 when the plugin download address answers, 1 when not.
  Task<CollectorResult> AgentAddrResolution();
  // "sys.host.agent.retry" and "sys.host.agent.gray.retry": the counters as they stand.
  CollectorResult AgentRetry() const;
  // "sys.host.filled.data.volume": whole mebibytes in the spool directory ("datadir" of
  // "resend"); 0 when it does not exist or cannot be measured (logged).
  Task<CollectorResult> FilledDataMetrics();

 private:
  ConfigHolder& config_;
  UpdaterLookup& updater_;
  ProcessCpuFn process_cpu_;
  CheckAddrFn check_addr_;
  const int64_t& retry_;
  const int64_t& gray_retry_;
  SelfOptions opts_;
};

}  // namespace agent::collectors
