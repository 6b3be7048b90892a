/*
 * Gathers the agent's own health values: CPU and resident memory of the agent and its updater, the
 * reachability of the download address, the retry counters and the size of the spool directory.
 * GetPid and RecentPid both await the shared walk_, and PidText then turns the list of matches
 * into a single pid or an error. AgentMetrics needs that pid before it can measure the updater, so
 * the updater's values come last and may be missing. A failed measurement is logged and reported
 * as 0, which keeps the rest of the pass going.
 */
#include "collectors/self.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"
#include "log/log.h"
#include "sys/process.h"
#include "sys/text.h"

namespace agent::collectors {

Task<Result<std::string>> GetCmdOutBytes(CommandRunner& runner, std::vector<std::string> argv) {
  // The text for the log is built first, because argv is moved into Execute on the next line.
  const std::string cmd = CommandText(argv);
  Result<CmdResult> r = co_await runner.Execute(std::move(argv), kCmdOutLimit);
  // A timed-out run still arrives as an ok result, so the flag is tested before the exit status.
  // Output gathered up to then is dropped.
  if (r.ok() && r->timed_out) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmd);
    co_return Error{"[sys][getCmdOutBytes] exec cmd timeout, killed."};
  }
  if (!r.ok() || r->exit_status != 0) {
    // r holds an error only when it is not ok; a program that ran and exited with, say, 2 gets the
    // text "exit status 2" instead.
    std::string e = r.ok() ? "exit status " + std::to_string(r->exit_status) : r.error();
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmd, e);
    co_return Error{"[sys][getCmdOutBytes] exec cmd failed, error."};
  }
  co_return std::move(r->out);
}

UpdaterLookup::UpdaterLookup(Env& env, WorkPool* pool, std::string proc_root, int self_pid)
    : walk_(
          env, pool, kShareWindow,
          [root = std::move(proc_root),
           self = self_pid > 0 ? self_pid : static_cast<int>(::getpid())] {
            return sys::FindProcessesByCmdline(kUpdaterPattern, root, self);
          },
          Error{"the process walk did not run"}) {}

namespace {

// Exactly one match counts as an answer: {812} gives "812", while {} and {812, 900} each give an
// error of their own.
Result<std::string> PidText(const Result<std::vector<int>>& found) {
  if (!found.ok()) return Error{"list processes failed: " + found.error()};
  if (found->empty()) return Error{"process not exist"};
  if (found->size() > 1) return Error{"multiple process"};
  return std::to_string(found->front());
}

// std::stoi throws on text that is not a number. That cannot happen with text from PidText, which
// is a printed int, so keep other sources away from here.
Result<int> PidNumber(const Result<std::string>& text) {
  if (!text.ok()) return Error{text.error()};
  return std::stoi(*text);
}

}  // namespace

Task<Result<std::string>> UpdaterLookup::GetPid() {
  Result<std::vector<int>> found = co_await walk_.Get();
  co_return PidText(found);
}

Task<Result<int>> UpdaterLookup::Pid() {
  Result<std::string> text = co_await GetPid();
  co_return PidNumber(text);
}

// The caller's age can only widen the sharing window: 200 ms becomes the 1 s of kShareWindow,
// while 10 s stays 10 s.
Task<Result<int>> UpdaterLookup::RecentPid(std::chrono::nanoseconds max_age) {
  Result<std::vector<int>> found =
      co_await walk_.GetWithin(std::max<std::chrono::nanoseconds>(max_age, kShareWindow));
  co_return PidNumber(PidText(found));
}

Result<int32_t> GetMemUsage(int pid, const std::string& proc_root) {
  sys::ProcResult<sys::ProcessStatus> st = sys::ReadProcessStatus(pid, proc_root);
  if (!st.ok()) return Error{st.error()};
  // Kernel threads have no VmRSS line in their status file, so a missing value is an error and not
  // a size of 0.
  if (!st->HasVmRss) return Error{"no resident size for pid " + std::to_string(pid)};
  // KiB to bytes to whole MiB: 20000 KiB is 20480000 bytes, and the shift by 20 gives 19.
  return static_cast<int32_t>((st->VmRssKiB * 1024) >> 20);
}

// Sums the length of the files (st_size), not the blocks they occupy, so a sparse file counts in
// full and a file with two hard links under the directory counts twice.
Result<uint64_t> DirBytes(const std::string& dir) {
  // Depth first without recursion; symbolic links are neither counted nor followed.
  std::vector<std::string> pending{dir};
  uint64_t total = 0;
  while (!pending.empty()) {
    // The path is moved out before pop_back destroys its slot. It has to be a separate string, as
    // the push_back below may reallocate the vector.
    const std::string cur = std::move(pending.back());
    pending.pop_back();
    int err = 0;
    Result<std::vector<std::string>> names = ListDir(cur, &err);
    if (!names.ok()) return Error{"read dir " + dir + ": " + std::strerror(err)};
    for (const std::string& name : *names) {
      std::string path = cur + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // removed meanwhile: counts as gone
      // lstat reports a link as a link, so one that points to a parent directory matches neither
      // branch and cannot send the walk in circles.
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(path));
      } else if (S_ISREG(st.st_mode)) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

SelfCollector::SelfCollector(ConfigHolder& config, UpdaterLookup& updater, ProcessCpuFn process_cpu,
                             CheckAddrFn check_addr, const int64_t& retry,
                             const int64_t& gray_retry, SelfOptions opts)
    : config_(config),
      updater_(updater),
      process_cpu_(std::move(process_cpu)),
      check_addr_(std::move(check_addr)),
      retry_(retry),
      gray_retry_(gray_retry),
      opts_(std::move(opts)) {
  // Settled once here, so that the CPU lookup and the status read in AgentMetrics use the same
  // pid.
  if (opts_.pid <= 0) opts_.pid = static_cast<int>(::getpid());
}

Task<CollectorResult> SelfCollector::AgentMetrics() {
  const std::string g(kGauge);
  double cpu = 0;
  // An empty process_cpu_ is turned into an error, so it takes the same path as a process without
  // a stored measurement: a log entry and a value of 0.
  Result<double> c = process_cpu_ ? process_cpu_(opts_.pid) : Result<double>(Error{"no table"});
  if (c.ok()) {
    cpu = *c;
  } else {
    ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", c.error());
  }
  Result<int32_t> m = GetMemUsage(opts_.pid, opts_.proc_root);
  if (!m.ok()) ERROR("[funcs][AgentMetrics] get agent memory failed:", m.error());
  MetricValues out;
  out.push_back(NewTaggedValue("sys.host.agent.alive", g, "", 1));
  out.push_back(NewTaggedValue("sys.host.agent.cpu.usage", g, "", cpu));
  out.push_back(NewTaggedValue("sys.host.agent.memory.used", g, "", m.ok() ? *m : 0));

  // The agent's three values are already in the list, so each early return below still delivers
  // them and only leaves out the updater's two.
  Result<std::string> upid = co_await updater_.GetPid();
  if (!upid.ok()) {
    ERROR("[funcs][AgentMetrics] get agent update pid failed:", upid.error());
    co_return out;
  }
  // Parsed as 64 bits and checked against INT32_MAX before the casts to int below, so a too large
  // number is rejected rather than cut.
  std::optional<int64_t> pid = sys::ParseInt64(*upid);
  if (!pid || *pid <= 0 || *pid > INT32_MAX) {
    ERROR("[funcs][AgentMetrics] get agent update pid failed:", "bad pid " + *upid);
    co_return out;
  }
  double ucpu = 0;
  Result<double> uc =
      process_cpu_ ? process_cpu_(static_cast<int>(*pid)) : Result<double>(Error{"no table"});
  if (uc.ok()) {
    ucpu = *uc;
  } else {
    ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", uc.error());
  }
  Result<int32_t> um = GetMemUsage(static_cast<int>(*pid), opts_.proc_root);
  if (!um.ok()) ERROR("[funcs][AgentMetrics] get agent update memory failed:", um.error());
  out.push_back(NewTaggedValue("sys.host.agentupdate.cpu.usage", g, "", ucpu));
  out.push_back(NewTaggedValue("sys.host.agentupdate.memory.used", g, "", um.ok() ? *um : 0));
  co_return out;
}

Task<bool> SelfCollector::CheckAddr(std::string whole_path) {
  // Without a check function the address counts as unreachable, which AgentAddrResolution reports
  // as 1.
  if (!check_addr_) co_return false;
  bool ok = co_await check_addr_(std::move(whole_path));
  co_return ok;
}

Task<CollectorResult> SelfCollector::AgentAddrResolution() {
  // The address is copied out of the configuration before the wait, so the check works on a string
  // of its own.
  std::string url = config_.Get()->Plugin.Wget;
  bool ok = co_await CheckAddr(std::move(url));
  MetricValues out;
  // The value is a failure flag: 0 means that the address answered.
  out.push_back(
      NewTaggedValue("sys.host.agent.addr.resolution", std::string(kGauge), "", ok ? 0 : 1));
  co_return out;
}

// Reads through the references at the time of the call, so the counters must outlive this object.
// Nothing is reset.
CollectorResult SelfCollector::AgentRetry() const {
  const std::string g(kGauge);
  MetricValues out;
  out.push_back(NewTaggedValue("sys.host.agent.retry", g, "", static_cast<double>(retry_)));
  out.push_back(
      NewTaggedValue("sys.host.agent.gray.retry", g, "", static_cast<double>(gray_retry_)));
  return out;
}

Task<CollectorResult> SelfCollector::FilledDataMetrics() {
  const std::string dir = config_.Get()->Resender.Datadir;
  double volume = 0;
  // An unset or missing directory is a normal state: volume stays 0 and nothing is logged.
  if (!dir.empty() && IsDir(dir)) {
    Result<uint64_t> bytes = Error{"not measured"};
    if (opts_.pool != nullptr) {
      // The job captures its own copy of the path because it runs on a pool thread. An empty
      // optional from Await means that it gave no result, which becomes an error below.
      std::function<Result<uint64_t>()> job = [dir] { return DirBytes(dir); };
      std::optional<Result<uint64_t>> r = co_await opts_.pool->Await<Result<uint64_t>>(job);
      bytes = r ? std::move(*r) : Result<uint64_t>(Error{"the walk did not run"});
    } else {
      bytes = DirBytes(dir);
    }
    if (bytes.ok()) {
      // Rounded down to whole MiB: 1500000 bytes give 1, 900000 give 0.
      volume = static_cast<double>(*bytes >> 20);
    } else {
      ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", bytes.error());
    }
  }
  MetricValues out;
  out.push_back(NewTaggedValue("sys.host.filled.data.volume", std::string(kGauge), "", volume));
  co_return out;
}

}  // namespace agent::collectors
