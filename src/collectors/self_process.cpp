/*
 * Turns a process's files under the proc root into CPU time, block-I/O wait, memory sizes and
 * start time. The shorter ReadSelfStat looks up the boot time and passes it to the longer one,
 * which reads the stat file once and parses that text twice: ParseProcessStat for the times,
 * TailFields with FieldU64 for fields picked by number. Any failed read ends in an error, never in
 * a half-filled SelfStat. MaxFds stands apart: it takes no pid and asks about the calling process.
 */
#include "collectors/self_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "sys/process.h"

namespace agent::collectors {

namespace {

// Blank-separated fields after the name's closing parenthesis; [0] is field 3 (state).
std::vector<std::string_view> TailFields(std::string_view text) {
  std::vector<std::string_view> out;
  // The name may itself hold blanks and parentheses, so the last one is searched for: "7 (a) b) S
  // 1" gives "S" and "1".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

uint64_t FieldU64(const std::vector<std::string_view>& f, size_t stat_field) {
  // Field numbers count from 1 and f starts at field 3, so field 23 is f[20]. A stat_field below 3
  // would wrap around; a line that is too short yields 0.
  size_t idx = stat_field - 3;
  if (idx >= f.size()) return 0;
  uint64_t v = 0;
  // from_chars leaves v untouched when it finds no number or one that does not fit, so such a
  // field reads as 0.
  std::from_chars(f[idx].data(), f[idx].data() + f[idx].size(), v);
  return v;
}

}  // namespace

Result<SelfStat> ReadSelfStat(int pid, const std::string& proc_root) {
  Result<int64_t> boot = sys::BootTime(proc_root);
  if (!boot.ok()) return Error{boot.error()};
  return ReadSelfStat(pid, proc_root, *boot);
}

Result<SelfStat> ReadSelfStat(int pid, const std::string& proc_root, int64_t boot_time_s) {
  Result<std::string> text = ReadFile(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return Error{text.error()};
  Result<sys::ProcessStat> st = sys::ParseProcessStat(*text);
  if (!st.ok()) return Error{st.error()};
  const double tck = static_cast<double>(sys::ClockTicks());
  // Checked before the divisions below, which turn ticks into seconds.
  if (tck <= 0) return Error{"clock tick rate unknown"};
  std::vector<std::string_view> f = TailFields(*text);
  SelfStat s;
  s.cpu_seconds = static_cast<double>(st->Utime + st->Stime) / tck;
  s.blkio_seconds = static_cast<double>(FieldU64(f, 42)) / tck;
  // The resident size from statm: the stat file's rss field trails the kernel's exact count.
  sys::ProcResult<uint64_t> rss = sys::ReadResidentBytes(pid, proc_root);
  if (!rss.ok()) return Error{rss.error()};
  s.rss_bytes = *rss;
  s.vsize_bytes = FieldU64(f, 23);
  // StartTime counts ticks since boot: with a boot time of 1000 and 100 ticks a second, 250 ticks
  // give 1002.5.
  s.start_time_s = static_cast<double>(boot_time_s) + static_cast<double>(st->StartTime) / tck;
  return s;
}

Result<int> OpenFds(int pid, const std::string& proc_root) {
  sys::ProcResult<int> n = sys::CountOpenFds(pid, proc_root);
  if (!n.ok()) return Error{n.error()};
  return *n;
}

Result<int64_t> MaxFds() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return Error{"getrlimit failed"};
  return static_cast<int64_t>(rl.rlim_cur);
}

}  // namespace agent::collectors
