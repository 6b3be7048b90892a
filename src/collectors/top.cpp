/*
 * Builds the list of busiest processes from two readings of the process table and turns it into
 * tagged metric values. TopList takes the first reading, sleeps on the collector's scope, takes
 * the second and hands both to BusiestProcesses; these jobs run on the work pool when one is set.
 * Top then writes three values per process under one shared tag. A failed reading, or a Stop
 * during the sleep, ends the run with an error and no partial list.
 */
#include "collectors/top.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "collectors/sockets.h"
#include "log/log.h"
#include "sys/process.h"

namespace agent::collectors {

std::string PostProcessName(uint32_t pid, std::string process, const std::string& proc_root) {
  // Only a trailing "+" costs a file read. For example "systemd-jou+" becomes "systemd-journal" if
  // the status file says so; if the process has already exited, the read fails and the short name
  // is kept.
  if (process.empty() || process.back() != '+') return process;
  sys::ProcResult<sys::ProcessStatus> st = sys::ReadProcessStatus(static_cast<int>(pid), proc_root);
  if (!st.ok()) {
    ERRORF("[sys][postProcessName] read status of pid %d failed, error:%s", pid, st.error());
    return process;
  }
  std::string name = st->Name;
  name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
  return name.empty() ? process : name;
}

std::string TagSafe(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), ',', '_');
  std::replace(out.begin(), out.end(), '=', '_');
  return out;
}

namespace {

// Runs `job` on the pool (inline without one); `lost` when the pool drops it. Callers pass named
// objects only: a temporary in the full expression of a co_await is destroyed twice by g++ 12.
template <class R>
Task<R> OnPool(WorkPool* pool, std::function<R()> job, const R& lost) {
  if (pool == nullptr) co_return job();
  std::optional<R> r = co_await pool->Await<R>(std::move(job));
  // `lost` is held by reference across the wait, so the caller's object must live until this
  // coroutine finishes.
  if (!r) co_return lost;
  co_return std::move(*r);
}

}  // namespace

Task<Result<std::vector<TopUsage>>> SocketPortTopCollector::TopList() {
  using Sample = Result<sys::CpuTicksSample>;
  // The root is captured by copy, so the job touches no collector state while on a pool thread.
  // The same function object serves both readings.
  std::function<Sample()> read = [root = opts_.proc_root] { return sys::SampleCpuTicks(root); };
  const Sample lost = Error{"the process walk did not run"};
  Sample first = co_await OnPool<Sample>(opts_.pool, read, lost);
  if (!first.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopReader, first.error());
    co_return Error{first.error()};
  }
  // Stamped on the loop's clock once the reading is back, as the second one is, so the two times
  // can be compared and include any delay beyond the planned gap.
  first->at = loop_.env().Mono();
  const bool elapsed = co_await scope_.Sleep(sys::kTopSampleGap);
  if (!elapsed) co_return Error{"stopped"};
  Sample second = co_await OnPool<Sample>(opts_.pool, read, lost);
  if (!second.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopReader, second.error());
    co_return Error{second.error()};
  }
  second->at = loop_.env().Mono();
  sys::TopOptions topts;
  topts.proc_root = opts_.proc_root;
  topts.passwd = opts_.passwd;
  topts.clk_tck = opts_.clk_tck;
  topts.page_size = opts_.page_size;
  topts.cpus = opts_.cpus;
  using Table = Result<sys::TopTable>;
  // The samples move into the job, so `first` and `second` must not be used after this point.
  std::function<Table()> figure = [f = std::move(*first), s = std::move(*second), topts] {
    return sys::BusiestProcesses(f, s, topts);
  };
  const Table no_table = Error{"the process walk did not run"};
  Table table = co_await OnPool<Table>(opts_.pool, std::move(figure), no_table);
  if (!table.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopReader, table.error());
    co_return Error{table.error()};
  }
  for (const sys::TopSkip& k : table->skipped)
    ERRORF("[sys][Top] read figures of pid %d failed, error:%s", k.pid, k.error);
  std::vector<TopUsage> list;
  list.reserve(table->rows.size());
  for (sys::TopRow& row : table->rows) {
    TopUsage u;
    u.Pid = static_cast<uint32_t>(row.pid);
    u.Process = std::move(row.command);
    u.User = std::move(row.user);
    u.Cpu = row.cpu;
    u.Mem = row.mem;
    u.File = row.fds;
    list.push_back(std::move(u));
  }
  co_return list;
}

Task<CollectorResult> SocketPortTopCollector::Top() {
  Result<std::vector<TopUsage>> list = co_await TopList();
  if (!list.ok()) {
    ERROR("[funcs][Top] get top5 info failed:", list.error());
    co_return std::nullopt;
  }
  if (list->empty()) co_return std::nullopt;
  const std::string g(kGauge);
  MetricValues out;
  for (const TopUsage& u : *list) {
    // Only the name and user need cleaning, as the pid is digits: pid 42, name "a,b" and user
    // "root" give "pid=42,process=a_b,user=root".
    std::string tag = "pid=" + std::to_string(u.Pid) + ",process=" + TagSafe(u.Process) +
                      ",user=" + TagSafe(u.User);
    out.push_back(NewTaggedValue("sys.host.topprocess.cpu.usage", g, tag, u.Cpu));
    out.push_back(NewTaggedValue("sys.host.topprocess.memory.usage", g, tag, u.Mem));
    // The tag is moved here, so this must stay its last use in the loop.
    out.push_back(NewTaggedValue("sys.host.topprocess.open.file", g, std::move(tag), u.File));
  }
  co_return out;
}

}  // namespace agent::collectors
