/*
 * Turns two readings of the processes' tick counters into a table of the busiest ones.
 * SampleCpuTicks reads the counters of the whole host; BusiestProcesses matches the two samples by
 * pid and start time, ranks by the difference, and only then reads status, memory and descriptors,
 * for the few that made the cut. The samples must be passed in the order they were taken, since
 * their time stamps give the interval. A process can be gone by the time its details are read; it
 * becomes a skip and the rest of the table goes on.
 */
#include "sys/top.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <unordered_map>

#include "base/file.h"
#include "sys/meminfo.h"
#include "sys/text.h"

namespace agent::sys {

namespace {

// The width of top's user column; a longer name is cut and marked with "+".
constexpr size_t kUserWidth = 8;

// One decimal, halves away from zero, as top prints it (figures here are far below 2^62).
double OneDecimal(double v) {
  const double scaled = v * 10;
  // The cast drops the fraction, so half a unit is added away from zero first: 0.25 gives 2.5,
  // then 3.0, then 0.3.
  return static_cast<double>(static_cast<int64_t>(scaled + (scaled < 0 ? -0.5 : 0.5))) / 10;
}

}  // namespace

namespace {

// The CPU ticks, start time and name of one stat text; false when it does not parse.
bool ParseTicks(std::string_view text, CpuTicks& out) {
  const size_t open = text.find('(');
  // The name may itself hold spaces and parentheses, so it ends at the last ')': "7 (a) b) S"
  // gives the name "a) b".
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  out.comm.assign(text.data() + open + 1, close - open - 1);
  // After the name: state(0) ... utime(11) stime(12) ... starttime(19).
  uint64_t utime = 0, stime = 0;
  size_t field = 0;
  size_t i = close + 1;
  while (i < text.size() && field <= 19) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j == i) break;
    if (field == 11 || field == 12 || field == 19) {
      auto v = ParseUint64(text.substr(i, j - i));
      if (!v) return false;
      (field == 11 ? utime : field == 12 ? stime : out.start) = *v;
    }
    ++field;
    i = j;
  }
  // Fields 0 to 19 must all have been passed, or the start time was never set.
  if (field <= 19) return false;
  out.ticks = utime + stime;
  return true;
}

}  // namespace

Result<CpuTicksSample> SampleCpuTicks(const std::string& proc_root) {
  // One directory pass and one read of each stat file into a reused buffer: this runs twice per
  // top pass over every process of the host.
  DIR* d = ::opendir(proc_root.c_str());
  if (d == nullptr) return Error{"open " + proc_root + ": " + ErrnoText(errno)};
  CpuTicksSample s;
  std::string path = proc_root + "/";
  const size_t base = path.size();
  char buf[1024];
  for (;;) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    int pid = 0;
    bool digits = true;
    for (const char* c = name; *c != '\0'; ++c) {
      // Stops before pid * 10 + 9 could pass INT_MAX: with a 32-bit int the limit is 214748363,
      // and 2147483639 still fits.
      if (*c < '0' || *c > '9' || pid > (INT_MAX - 9) / 10) {
        digits = false;
        break;
      }
      pid = pid * 10 + (*c - '0');
    }
    if (!digits) continue;
    path.resize(base);
    path += name;
    path += "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // exited: top does not list it either
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    // A process can exit between the open and the read, which then fails or gives nothing.
    if (n <= 0) continue;
    CpuTicks t;
    t.pid = pid;
    if (ParseTicks(std::string_view(buf, static_cast<size_t>(n)), t)) s.procs.push_back(std::move(t));
  }
  ::closedir(d);
  std::sort(s.procs.begin(), s.procs.end(),
            [](const CpuTicks& a, const CpuTicks& b) { return a.pid < b.pid; });
  // Both samples are stamped after their pass, so the interval between them holds the second pass
  // as well as the pause.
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
    // Without a third colon, npos as the length takes the rest of the line as the uid.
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
    // Only the first Uid line counts, whether it parsed or not.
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
  // The map points into first.procs, and busy below into second.procs, so neither vector may
  // change while they are in use.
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
    // Equal start ticks mean the same process. The subtraction is unsigned, so a count that went
    // down gives 0 instead of wrapping.
    if (it != before.end() && it->second->start == t.start)
      delta = t.ticks >= it->second->ticks ? t.ticks - it->second->ticks : 0;
    busy.push_back(Busy{&t, delta});
  }
  // Stable, so equal deltas keep the ascending pid order of the second sample.
  std::stable_sort(busy.begin(), busy.end(),
                   [](const Busy& a, const Busy& b) { return a.delta > b.delta; });
  // The cut comes before the details are read, so a skipped process is not replaced by the next
  // busiest one.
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
    // 15 ticks at 100 per second over 0.15 s give 15 * 100 / (100 * 0.15) = 100, one full CPU.
    double cpu = static_cast<double>(b.delta) * 100 / (static_cast<double>(clk) * secs);
    // A process absent from the first sample brings the ticks of its whole life, which can be more
    // than the CPUs could do in the interval; on four CPUs the cap holds it at 400.
    row.cpu = OneDecimal(std::min(cpu, 100.0 * cpus));
    // Bytes become kB, the unit of MemTotal: 52428800 bytes are 51200 kB, 5.0 percent of 1024000.
    row.mem = OneDecimal(static_cast<double>(*rss) / 1024 * 100 /
                         static_cast<double>(mem->MemTotal));
    row.fds = *fds;
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace agent::sys
