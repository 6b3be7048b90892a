#include "sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <optional>

#include "base/file.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {

namespace {

bool IsGoneErrno(int err) { return err == ENOENT || err == ESRCH; }

// "op path: reason"; a vanished process always reads "no such file or directory".
Error ProcError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + ErrnoText(IsGoneErrno(err) ? ENOENT : err)};
}

std::string PidPath(const std::string& proc_root, int pid, const char* rel) {
  return proc_root + "/" + std::to_string(pid) + "/" + rel;
}

// Appends the whole text of a process's file to `out`; 0 or the error number. The kernel makes
// these files (stat, status, statm, cmdline) whole at the first read and hands out as much as
// the buffer takes, so a read that returns less than asked for was the last one: the read that
// would only confirm the end is left out (a walk of every process does one read fewer each).
int ReadProcText(int fd, std::string& out) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<size_t>(r));
    if (static_cast<size_t>(r) < sizeof buf) return 0;
  }
}

// Reads a whole file; a failure says whether the process is gone.
ProcResult<std::string> ReadProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return {ProcError("open", path, err), IsGoneErrno(err)};
  }
  std::string out;
  if (int err = ReadProcText(fd.get(), out)) {
    return {ProcError("read", path, err), IsGoneErrno(err)};
  }
  return out;
}

// A pid or task id: digits only, positive, within int.
bool ParseId(std::string_view s, int& id) {
  if (s.empty() || !DigitsOnly(s)) return false;
  auto v = ParseUint64(s);
  if (!v || *v == 0 || *v > static_cast<uint64_t>(INT_MAX)) return false;
  id = static_cast<int>(*v);
  return true;
}

// Calls `each` with the name of every entry of a directory ("." and ".." left out).
template <class Each>
ProcResult<bool> ForEachEntry(const std::string& path, Each each) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    int err = errno;
    return {ProcError("open", path, err), IsGoneErrno(err)};
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return {ProcError("readdir", path, err), IsGoneErrno(err)};
      return true;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") each(name);
  }
}

// Numeric entries of a directory, ascending.
ProcResult<std::vector<int>> NumericEntries(const std::string& path) {
  std::vector<int> ids;
  auto walked = ForEachEntry(path, [&](std::string_view name) {
    int id = 0;
    if (ParseId(name, id)) ids.push_back(id);
  });
  if (!walked) return {Error{walked.error()}, walked.gone()};
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Result<ProcessStat> ParseProcessStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error{"stat line without a name in parentheses"};
  }
  ProcessStat st;
  std::string_view pid = Trim(text.substr(0, open));
  if (!ParseId(pid, st.Pid))
    return Error{"stat line with a bad pid: " + NumError(pid, DigitsOnly(pid))};
  st.Comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: state(0) ppid(1) ... utime(11) stime(12) ... num_threads(17)
  // itrealvalue(18) starttime(19) vsize(20) rss(21).
  std::vector<std::string_view> f = Fields(text.substr(close + 1));
  if (f.size() < 22) {
    return Error{"stat line with " + std::to_string(f.size()) + " fields after the name, want 22"};
  }
  if (f[0].size() != 1) return Error{"stat line with a bad state: \"" + std::string(f[0]) + "\""};
  st.State = f[0][0];
  struct U64 {
    size_t i;
    uint64_t* out;
  };
  for (const U64& u :
       {U64{11, &st.Utime}, U64{12, &st.Stime}, U64{19, &st.StartTime}, U64{21, &st.RssPages}}) {
    auto v = ParseUint64(f[u.i]);
    if (!v) return Error{"stat line: " + NumError(f[u.i], DigitsOnly(f[u.i]))};
    *u.out = *v;
  }
  auto ppid = ParseInt64(f[1]);
  if (!ppid || *ppid < 0 || *ppid > INT_MAX) return Error{"stat line: " + NumError(f[1], !!ppid)};
  st.Ppid = static_cast<int>(*ppid);
  auto threads = ParseInt64(f[17]);
  if (!threads) return Error{"stat line: " + NumError(f[17], DigitsOnly(f[17]))};
  st.NumThreads = *threads;
  return st;
}

Result<ProcessStatus> ParseProcessStatus(std::string_view text) {
  ProcessStatus st;
  bool has_name = false;
  std::string bad;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "Name") {
      // The kernel writes one tab before the name; the name itself may hold blanks.
      if (!value.empty() && value.front() == '\t') {
        value.remove_prefix(1);
      } else {
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      }
      st.Name = std::string(value);
      has_name = true;
    } else if (key == "State") {
      value = Trim(value);
      if (!value.empty()) st.State = value.front();
    } else if (key == "VmRSS") {
      std::vector<std::string_view> f = Fields(value);
      auto v = f.empty() ? std::nullopt : ParseUint64(f[0]);
      if (!v) {
        bad = "status VmRSS: " + NumError(Trim(value), false);
        return;
      }
      st.VmRssKiB = *v;
      st.HasVmRss = true;
    }
  });
  if (!bad.empty()) return Error{std::move(bad)};
  if (!has_name) return Error{"status without a Name line"};
  if (st.State == 0) return Error{"status without a State"};
  return st;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> args;
  if (text.empty()) return args;
  size_t pos = 0;
  for (;;) {
    size_t nul = text.find('\0', pos);
    if (nul == std::string_view::npos) {
      args.emplace_back(text.substr(pos));
      return args;
    }
    args.emplace_back(text.substr(pos, nul - pos));
    pos = nul + 1;
  }
}

Result<uint64_t> ParseStatmResident(std::string_view text) {
  std::vector<std::string_view> f = Fields(text);
  if (f.size() < 2) return Error{"statm with " + std::to_string(f.size()) + " fields, want 2"};
  auto v = ParseUint64(f[1]);
  if (!v) return Error{"statm resident: " + NumError(f[1], DigitsOnly(f[1]))};
  return *v;
}

Result<int64_t> ParsePidMax(std::string_view text) {
  std::string_view t = Trim(text);
  auto v = ParseInt64(t);
  if (!v) return Error{"pid_max: " + NumError(t, DigitsOnly(t))};
  if (*v <= 0) return Error{"pid_max is " + std::to_string(*v) + ", want a positive number"};
  return *v;
}

Result<int64_t> ParseBootTime(std::string_view text) {
  std::optional<Result<int64_t>> found;
  ForEachLine(text, [&](std::string_view line) {
    if (found) return;
    std::vector<std::string_view> f = Fields(line);
    if (f.size() != 2 || f[0] != "btime") return;
    auto v = ParseInt64(f[1]);
    if (v && *v > 0) {
      found.emplace(*v);
    } else {
      found.emplace(Error{"btime: " + NumError(f[1], DigitsOnly(f[1]))});
    }
  });
  if (!found) return Error{"no btime line"};
  return *std::move(found);
}

Result<int64_t> CreateTimeMs(uint64_t start_ticks, int64_t boot_time_s, int64_t clk_tck) {
  if (clk_tck <= 0) return Error{"clock-tick rate is " + std::to_string(clk_tck)};
  // Seconds and the remainder apart, in 128 bits: no tick count or boot time overflows.
  auto ticks = static_cast<unsigned __int128>(clk_tck);
  const __int128 ms = static_cast<__int128>(boot_time_s) * 1000 +
                      static_cast<__int128>(start_ticks / ticks * 1000) +
                      static_cast<__int128>(start_ticks % ticks * 1000 / ticks);
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min())
    return Error{"creation time out of range"};
  return static_cast<int64_t>(ms);
}

int64_t ClockTicks() { return static_cast<int64_t>(::sysconf(_SC_CLK_TCK)); }

Result<std::vector<int>> ListPids(const std::string& proc_root) {
  auto ids = NumericEntries(proc_root);
  if (!ids) return Error{ids.error()};
  return std::move(ids).value();
}

ProcResult<std::string> ReadProcessFile(int pid, const char* name, const std::string& proc_root) {
  return ReadProcFile(PidPath(proc_root, pid, name));
}

ProcResult<std::vector<std::string>> ReadCmdline(int pid, const std::string& proc_root) {
  auto text = ReadProcFile(PidPath(proc_root, pid, "cmdline"));
  if (!text) return {Error{text.error()}, text.gone()};
  return ParseCmdline(*text);
}

ProcResult<ProcessStat> ReadProcessStat(int pid, const std::string& proc_root) {
  std::string path = PidPath(proc_root, pid, "stat");
  auto text = ReadProcFile(path);
  if (!text) return {Error{text.error()}, text.gone()};
  auto st = ParseProcessStat(*text);
  if (!st) return Error{path + ": " + st.error()};
  return std::move(st).value();
}

ProcResult<ProcessStatus> ReadProcessStatus(int pid, const std::string& proc_root) {
  std::string path = PidPath(proc_root, pid, "status");
  auto text = ReadProcFile(path);
  if (!text) return {Error{text.error()}, text.gone()};
  auto st = ParseProcessStatus(*text);
  if (!st) return Error{path + ": " + st.error()};
  return std::move(st).value();
}

ProcResult<uint64_t> ReadResidentBytes(int pid, const std::string& proc_root, int64_t page_size) {
  std::string path = PidPath(proc_root, pid, "statm");
  auto text = ReadProcFile(path);
  if (!text) return {Error{text.error()}, text.gone()};
  auto pages = ParseStatmResident(*text);
  if (!pages) return Error{path + ": " + pages.error()};
  if (page_size <= 0) page_size = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
  return *pages * static_cast<uint64_t>(page_size);
}

ProcResult<int> CountOpenFds(int pid, const std::string& proc_root) {
  int n = 0;
  auto walked = ForEachEntry(PidPath(proc_root, pid, "fd"), [&](std::string_view) { ++n; });
  if (!walked) return {Error{walked.error()}, walked.gone()};
  return n;
}

ProcResult<std::vector<int>> TaskIds(int pid, const std::string& proc_root) {
  return NumericEntries(PidPath(proc_root, pid, "task"));
}

Result<int64_t> PidMax(const std::string& proc_root) {
  std::string path = proc_root + "/sys/kernel/pid_max";
  std::string text;
  std::string err = ReadFileInto(path, text);
  if (!err.empty()) return Error{std::move(err)};
  auto v = ParsePidMax(text);
  if (!v) return Error{path + ": " + v.error()};
  return *v;
}

Result<int64_t> BootTime(const std::string& proc_root) {
  std::string path = proc_root + "/stat";
  std::string text;
  std::string err = ReadFileInto(path, text);
  if (!err.empty()) return Error{std::move(err)};
  auto v = ParseBootTime(text);
  if (!v) return Error{path + ": " + v.error()};
  return *v;
}

namespace {
constexpr size_t kMaxCommBytes = 15;  // TASK_COMM_LEN less the terminating zero
}  // namespace

Result<std::vector<int>> FindProcessesByCmdline(std::string_view pattern,
                                                const std::string& proc_root, int exclude) {
  auto pids = ListPids(proc_root);
  if (!pids) return Error{pids.error()};
  std::vector<int> found;
  std::string text;
  for (int pid : *pids) {
    if (pid == exclude) continue;
    std::string path = PidPath(proc_root, pid, "cmdline");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;  // exited, or not ours to read: pgrep skips it as well
    text.clear();
    if (ReadProcText(fd.get(), text) != 0) continue;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.empty()) {
      // A process without a command line is matched by its name, which the kernel keeps to 15
      // bytes: a longer pattern cannot be in it, and the stat file need not be read.
      if (pattern.size() > kMaxCommBytes) continue;
      auto st = ReadProcessStat(pid, proc_root);
      if (!st) continue;
      text = std::move(st->Comm);
    } else {
      std::replace(text.begin(), text.end(), '\0', ' ');
    }
    if (text.find(pattern) != std::string::npos) found.push_back(pid);
  }
  return found;
}

Result<ThreadCount> ProcessPercentThread(const std::string& proc_root) {
  auto pid_max = PidMax(proc_root);
  if (!pid_max) return Error{pid_max.error()};
  auto pids = ListPids(proc_root);
  if (!pids) {
    ERRORF("[sys][ProcessPercentThread] read file %s/ error", proc_root);
    return Error{pids.error()};
  }
  // The stat file of a process carries its thread count (the entries of its task directory):
  // one small read per process in place of listing a directory.
  int64_t threads = 0;
  for (int pid : *pids) {
    auto st = ReadProcessStat(pid, proc_root);
    if (!st) {
      if (st.gone()) continue;  // exited during the walk
      ERRORF("[sys][ProcessPercentThread] read file %s error", PidPath(proc_root, pid, "stat"));
      return Error{st.error()};
    }
    if (st->NumThreads > 0) threads += st->NumThreads;
  }
  ThreadCount out;
  out.Count = static_cast<double>(threads);
  out.UsedPercent = out.Count * 100 / static_cast<double>(*pid_max);
  return out;
}

ProcResult<int64_t> ProcessCreateTimeMs(int pid, const std::string& proc_root, int64_t clk_tck) {
  auto st = ReadProcessStat(pid, proc_root);
  if (!st) return {Error{st.error()}, st.gone()};
  auto boot = BootTime(proc_root);
  if (!boot) return Error{boot.error()};
  auto ms = CreateTimeMs(st->StartTime, *boot, clk_tck);
  if (!ms) return Error{ms.error()};
  return *ms;
}

}  // namespace agent::sys
