#include "sys/top.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/file.h"
#include "sys/meminfo.h"
#include "sys/text.h"

namespace agent::sys {

namespace {

// The width of top's user column; a longer name is cut and marked with "+".
constexpr size_t kUserWidth = 8;

double OneDecimal(double v) { return std::round(v * 10) / 10; }

}  // namespace

Result<CpuTicksSample> SampleCpuTicks(const std::string& proc_root) {
  auto pids = ListPids(proc_root);
  if (!pids) return Error{pids.error()};
  CpuTicksSample s;
  s.procs.reserve(pids->size());
  for (int pid : *pids) {
    auto st = ReadProcessStat(pid, proc_root);
    if (!st) continue;  // exited (or unreadable): top does not list it either
    s.procs.push_back(CpuTicks{pid, st->Utime + st->Stime, st->StartTime, std::move(st->Comm)});
  }
  s.at = std::chrono::steady_clock::now();
  return s;
}

std::string TopUserName(uint32_t uid, std::string_view passwd_text) {
  std::string name;
  ForEachLine(passwd_text, [&](std::string_view line) {
    if (!name.empty()) return;
    // name:password:uid:...
    size_t a = line.find(':');
    if (a == std::string_view::npos || a == 0) return;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    size_t c = line.find(':', b + 1);
    std::string_view id = line.substr(b + 1, c == std::string_view::npos ? c : c - b - 1);
    auto v = ParseUint64(id);
    if (v && *v == uid) name = std::string(line.substr(0, a));
  });
  if (name.empty()) return std::to_string(uid);
  if (name.size() > kUserWidth) name = name.substr(0, kUserWidth - 1) + "+";
  return name;
}

Result<uint32_t> ParseEffectiveUid(std::string_view status_text) {
  std::optional<Result<uint32_t>> found;
  ForEachLine(status_text, [&](std::string_view line) {
    if (found || line.rfind("Uid:", 0) != 0) return;
    std::vector<std::string_view> f = Fields(line.substr(4));
    auto v = f.size() >= 2 ? ParseUint64(f[1]) : std::nullopt;
    if (v && *v <= UINT32_MAX) {
      found.emplace(static_cast<uint32_t>(*v));
    } else {
      found.emplace(Error{"status Uid: " + std::string(Trim(line.substr(4)))});
    }
  });
  if (!found) return Error{"status without a Uid line"};
  return *std::move(found);
}

Result<TopTable> BusiestProcesses(const CpuTicksSample& first, const CpuTicksSample& second,
                                  const TopOptions& opts, size_t max) {
  const int64_t clk = opts.clk_tck > 0 ? opts.clk_tck : ClockTicks();
  const int64_t page = opts.page_size > 0 ? opts.page_size : ::sysconf(_SC_PAGESIZE);
  const int cpus =
      opts.cpus > 0 ? opts.cpus : std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  const double secs = std::chrono::duration<double>(second.at - first.at).count();
  if (clk <= 0) return Error{"clock-tick rate is " + std::to_string(clk)};
  if (secs <= 0) return Error{"the two readings are not apart in time"};

  // CPU ticks of each process over the interval; a process that was not there at the first
  // reading (or whose pid now names another process) counts all its ticks, as top does.
  std::unordered_map<int, const CpuTicks*> before;
  before.reserve(first.procs.size());
  for (const CpuTicks& t : first.procs) before.emplace(t.pid, &t);
  struct Busy {
    const CpuTicks* proc;
    uint64_t delta;
  };
  std::vector<Busy> busy;
  busy.reserve(second.procs.size());
  for (const CpuTicks& t : second.procs) {
    if (t.comm == "top") continue;
    auto it = before.find(t.pid);
    uint64_t delta = t.ticks;
    if (it != before.end() && it->second->start == t.start)
      delta = t.ticks >= it->second->ticks ? t.ticks - it->second->ticks : 0;
    busy.push_back(Busy{&t, delta});
  }
  std::stable_sort(busy.begin(), busy.end(),
                   [](const Busy& a, const Busy& b) { return a.delta > b.delta; });
  if (busy.size() > max) busy.resize(max);

  Result<Mem> mem = MemInfo(opts.proc_root);
  if (!mem) return Error{mem.error()};
  if (mem->MemTotal == 0) return Error{"MemTotal is 0"};
  std::string passwd;
  std::string passwd_error = ReadFileInto(opts.passwd, passwd);
  (void)passwd_error;  // without the file every user shows as its number, as top shows it

  TopTable table;
  for (const Busy& b : busy) {
    const int pid = b.proc->pid;
    auto status_text = ReadProcessFile(pid, "status", opts.proc_root);
    if (!status_text) {
      table.skipped.push_back(TopSkip{pid, status_text.error()});
      continue;
    }
    auto status = ParseProcessStatus(*status_text);
    auto uid = ParseEffectiveUid(*status_text);
    if (!status || !uid) {
      table.skipped.push_back(TopSkip{pid, !status ? status.error() : uid.error()});
      continue;
    }
    auto rss = ReadResidentBytes(pid, opts.proc_root, page);
    if (!rss) {
      table.skipped.push_back(TopSkip{pid, rss.error()});
      continue;
    }
    auto fds = CountOpenFds(pid, opts.proc_root);
    if (!fds) {
      table.skipped.push_back(TopSkip{pid, fds.error()});
      continue;
    }
    TopRow row;
    row.pid = pid;
    row.user = TopUserName(*uid, passwd);
    row.command = status->Name.empty() ? b.proc->comm : status->Name;
    double cpu = static_cast<double>(b.delta) * 100 / (static_cast<double>(clk) * secs);
    row.cpu = OneDecimal(std::min(cpu, 100.0 * cpus));
    row.mem = OneDecimal(static_cast<double>(*rss) / 1024 * 100 /
                         static_cast<double>(mem->MemTotal));
    row.fds = *fds;
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace agent::sys
