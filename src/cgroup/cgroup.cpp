/*
 * Caps the CPU and memory use of the running process through control groups and sets the nice
 * value of its threads. SetCGroupSwitch has to run before StartCGroup, because both switches start
 * as false and StartCGroup only writes limits for those that are on. StartCGroup and
 * DeleteCGroupsMountPoint each pause, let FindCgroupsMountPoint work out the layout and the group
 * directories, and then act on those stored paths. The layout picks ApplyV1, which writes limits
 * before joining, or ApplyV2, which has to join first. SelfLimits reaches the system through env_,
 * and failures are logged and cut the sequence short.
 */
#include "cgroup/cgroup.h"

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"

namespace agent::cgroup {

namespace {

// Guards g_release, which all SelfLimits objects in the process share.
std::mutex g_release_mu;
std::string g_release;

void SetReleaseVersion(const std::string& r) {
  std::lock_guard lk(g_release_mu);
  g_release = r;
}

// Mount points in the mounts file escape blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow, the first at most 3 so that the value fits in one byte;
    // anything else is copied unchanged. For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Moves to the last digit; the loop's own increment then steps past it.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/x/cpu/g" gives "/x/cpu".
std::string Parent(const std::string& dir) {
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string NotCgroupFs(const std::string& dir) {
  return dir + " is not on a control-group file system";
}

}  // namespace

// --- CgroupEnv -----------------------------------------------------------------------------

Result<std::string> CgroupEnv::ReadFile(const std::string& path) { return agent::ReadFile(path); }

Status CgroupEnv::MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return Status::Ok();
  const int err = errno;
  // A directory left by an earlier run is reused, while a plain file of that name stays an error.
  // errno was saved above because IsDir may overwrite it.
  if (err == EEXIST && IsDir(path)) return Status::Ok();
  return Error{"mkdir " + path + ": " + ErrnoText(err)};
}

Status CgroupEnv::WriteFile(const std::string& path, const std::string& data) {
  return agent::WriteFile(path, data, 0644);
}

Status CgroupEnv::RemoveDir(const std::string& path) {
  // The kernel lets rmdir remove a group directory although it shows control files, but refuses
  // while the group still holds processes or child groups.
  if (::rmdir(path.c_str()) == 0) return Status::Ok();
  return Error{"remove " + path + ": " + ErrnoText(errno)};
}

bool CgroupEnv::Exists(const std::string& path) { return agent::Exists(path); }

bool CgroupEnv::IsCgroupFs(const std::string& path) { return OnCgroupFs(path); }

Result<std::string> CgroupEnv::KernelRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return Error{"uname: " + ErrnoText(errno)};
  return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}

pid_t CgroupEnv::Pid() { return ::getpid(); }

Result<std::vector<pid_t>> CgroupEnv::Threads() {
  auto names = ListDir(paths_.task_dir);
  if (!names.ok()) return Error{names.error()};
  std::vector<pid_t> out;
  for (const std::string& n : *names) {
    // Entries that are not thread ids are skipped without failing the call. Nine digits at most
    // keep the value, up to 999999999, within the range of pid_t.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    out.push_back(static_cast<pid_t>(std::stol(n)));
  }
  return out;
}

Status CgroupEnv::SetNice(pid_t tid, int nice) {
  // On Linux, PRIO_PROCESS with a thread id changes that one thread only, which is why SetPriority
  // has to walk the whole thread list.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return Status::Ok();
  const int err = errno;
  if (err == ESRCH) return Status::Ok();  // the thread ended meanwhile
  return Error{"setpriority thread " + std::to_string(tid) + ": " + ErrnoText(err)};
}

Result<int64_t> CgroupEnv::ResidentBytes() {
  auto text = ReadFile(paths_.statm);
  if (!text.ok()) return Error{text.error()};
  auto fields = Split(*text, ' ');
  if (fields.size() < 2) return Error{"parse " + paths_.statm + ": too few fields"};
  int64_t pages = 0;
  for (char c : fields[1]) {
    // The size test comes before the multiplication: pages is at most 2^50 at that point, so
    // adding one more digit cannot overflow int64_t.
    if (c < '0' || c > '9' || pages > (int64_t{1} << 50)) {
      return Error{"parse " + paths_.statm + ": bad resident size"};
    }
    pages = pages * 10 + (c - '0');
  }
  // The file counts pages, so 2560 pages of 4096 bytes become 10485760 bytes.
  return pages * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

bool OnCgroupFs(const std::string& path) {
  struct statfs fs {};
  // A path that cannot be examined, for instance because it does not exist, counts as not being on
  // a control-group file system, so callers hold back from changing anything there.
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_type) == CGROUP_SUPER_MAGIC ||
         static_cast<uint64_t>(fs.f_type) == CGROUP2_SUPER_MAGIC;
}

// --- Formulas ------------------------------------------------------------------------------

int64_t CpuQuota(double cpu) {
  // Not-a-number has to be replaced before the cast below, since converting it to an integer is
  // undefined. The upper clamp likewise keeps the cast and the product in range.
  if (std::isnan(cpu) || cpu < 1) cpu = 1;
  if (cpu > kMaxCpuPercent) cpu = kMaxCpuPercent;
  const auto whole = static_cast<int64_t>(cpu);
  // The fraction is already gone here: 25.9 becomes 25, and 25 * 100000 / 100 gives 25000
  // microseconds per period.
  return whole * kCpuPeriodUs / 100;
}

int64_t MemoryLimit(int32_t memory_mib, int64_t mem_total_kb) {
  // The host size overrides the setting, but only above the threshold: a host with exactly
  // kBigHostMemKb still uses memory_mib, and so does an unknown size of 0.
  if (mem_total_kb > kBigHostMemKb) return kBigHostLimitBytes;
  // Widened before multiplying, because 2048 MiB is already 2147483648 bytes, one more than
  // int32_t can hold.
  return static_cast<int64_t>(memory_mib < 1 ? 1 : memory_mib) * 1048576;
}

std::string ReleaseVersion() {
  std::lock_guard lk(g_release_mu);
  return g_release;
}

// --- SelfLimits ----------------------------------------------------------------------------

void SelfLimits::SetCGroupSwitch(const LimitConfig& limit) {
  cpu_switch_ = !limit.CpuDisable;
  mem_switch_ = !limit.MemoryDisable;
  Result<std::string> release = env_.KernelRelease();
  // Without a release the switches keep their configured values, so limits are still attempted
  // later.
  if (!release.ok()) {
    ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", release.error());
    return;
  }
  SetReleaseVersion(*release);
  // A release such as "2.6.32" turns both limits off whatever the configuration asks for.
  if (release->size() > 2 && release->starts_with("2.6")) {
    cpu_switch_ = false;
    mem_switch_ = false;
    PLOGF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", *release);
  } else {
    PLOGF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", *release);
  }
}

// The first version 1 line settles the layout at once, while a version 2 mount is only remembered,
// since a version 1 line may still follow it. On failure the directories and layout_ keep their
// earlier values.
Status SelfLimits::FindCgroupsMountPoint() {
  const std::string& mounts = env_.paths().mounts;
  Result<std::string> text = env_.ReadFile(mounts);
  if (!text.ok()) {
    ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.error());
    return Error{text.error()};
  }
  std::string v2_mount;
  bool have_v2 = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    const std::vector<std::string> f = Split(text->substr(start, nl - start), ' ');
    start = nl + 1;
    // The mount point is the second field and the file-system type the third, so a shorter line
    // cannot be judged.
    if (f.size() < 3) continue;
    if (f[2] == "cgroup") {
      const std::string mount_point = UnescapeMount(f[1]);
      size_t slash = mount_point.rfind('/');
      // Dropping the last component gives the directory that holds the separate hierarchies: a
      // mount at "/sys/fs/cgroup/cpuset" leads to "/sys/fs/cgroup/cpu/zantor3_agent" for the CPU
      // group.
      dir_ = slash == std::string::npos ? std::string() : mount_point.substr(0, slash);
      dir_cpu_ = dir_ + "/cpu/" + kGroupName;
      dir_mem_ = dir_ + "/memory/" + kGroupName;
      layout_ = Layout::kV1;
      return Status::Ok();
    }
    if (f[2] == "cgroup2" && !have_v2) {
      have_v2 = true;
      v2_mount = UnescapeMount(f[1]);
    }
  }
  if (have_v2) return FindV2(v2_mount);
  return Error{"cgroup is not mount"};
}

// Combines the mount point with the process's own group to name the leaf. Members are assigned
// only after all checks have passed, so an error leaves no half-set layout.
Status SelfLimits::FindV2(const std::string& mount_point) {
  const std::string& self = env_.paths().self_cgroup;
  Result<std::string> text = env_.ReadFile(self);
  if (!text.ok()) return Error{text.error()};
  std::string path;
  bool found = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(start, nl - start);
    start = nl + 1;
    // The unified hierarchy has id 0 and an empty controller list; the other lines belong to
    // version 1 hierarchies.
    if (line.starts_with("0::")) {
      path = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found) return Error{"no unified group in " + self};
  // The path is appended to the mount point as plain text, so it has to begin with a slash.
  if (path.empty() || path.front() != '/') return Error{"bad unified group \"" + path + "\""};
  // A group outside this namespace's view reads "/.."; nothing is done there.
  if (path == "/.." || path.find("/../") != std::string::npos || path.ends_with("/..") ||
      path.find("/./") != std::string::npos) {
    return Error{"unified group \"" + path + "\" is outside the agent's view"};
  }
  std::string root = mount_point;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The two special cases avoid a doubled or trailing slash. Otherwise "/sys/fs/cgroup" and
  // "/system.slice/a.service" are simply joined.
  const std::string own = path == "/" ? root : (root == "/" ? path : root + path);
  std::string leaf;
  // Without this case, each restart from inside the leaf would nest another group one level
  // deeper. The slash in the suffix makes the whole last component match, and the mount root is
  // excluded because its parent lies outside the hierarchy.
  if (own.size() > std::strlen(kGroupName) && own.ends_with(std::string("/") + kGroupName) &&
      own != root) {
    leaf = own;  // already in the agent's leaf (started from an agent that had joined it)
  } else {
    leaf = own + "/" + kGroupName;
  }
  dir_ = root;
  // One group carries both limits in this layout, so the two paths are equal.
  dir_cpu_ = leaf;
  dir_mem_ = leaf;
  v2_parent_ = Parent(leaf);
  layout_ = Layout::kV2;
  return Status::Ok();
}

Status SelfLimits::CheckOnCgroupFs(const std::string& dir) {
  if (!env_.IsCgroupFs(dir)) return Error{NotCgroupFs(dir)};
  return Status::Ok();
}

Status SelfLimits::MakeGroupDir(const std::string& dir) {
  // Only the group's own directory is made, inside an existing control-group hierarchy.
  if (Status st = CheckOnCgroupFs(Parent(dir)); !st.ok()) return st;
  return env_.MakeDir(dir);
}

// A missing directory is normal and passes silently. Other failures are reported but not returned,
// so the caller carries on with its next directory.
void SelfLimits::RemoveFile(const std::string& path) {
  if (!env_.Exists(path)) return;
  Status st = CheckOnCgroupFs(path);
  if (st.ok()) st = env_.RemoveDir(path);
  if (!st.ok()) {
    ERRORF("[cgroup][removeFile]  remove file err: %v\n", st.error());
    PrintOut(log::Format("[cgroup] remove file err: %v\n", st.error()));
    return;
  }
  PLOGF("[cgroup][removeFile] remove file: %s\n", path);
}

Task<void> SelfLimits::DeleteCGroupsMountPoint(Scope& scope) {
  const bool waited = co_await scope.Sleep(std::chrono::seconds(2));
  if (!waited) co_return;
  // The switches are not consulted, so groups left from a run with limits are removed even if the
  // limits have since been turned off.
  Status st = FindCgroupsMountPoint();
  if (!st.ok()) {
    ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", st.error());
    co_return;
  }
  RemoveFile(dir_cpu_);
  // The version 2 leaf is named by both paths and must be tried only once. If this process still
  // sits in it, the kernel refuses the removal and RemoveFile logs that.
  if (dir_mem_ != dir_cpu_) RemoveFile(dir_mem_);
}

Status SelfLimits::SetPriority(int nice) {
  Status result;
  Result<std::vector<pid_t>> tids = env_.Threads();
  if (!tids.ok()) {
    result = Error{tids.error()};
  } else if (tids->empty()) {
    // A running process has at least one thread, so an empty list means that the directory was not
    // read properly.
    result = Error{"no threads listed in " + env_.paths().task_dir};
  } else {
    for (pid_t tid : *tids) {
      Status st = env_.SetNice(tid, nice);
      // Keeps the first error but goes on, so one refused thread does not leave the others
      // unchanged.
      if (!st.ok() && result.ok()) result = st;
    }
  }
  if (result.ok()) {
    INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
  } else {
    ERRORF("[cgroup][SetPriority] set nice error:%v\n", result.error());
  }
  return result;
}

Status SelfLimits::CheckMemoryLimit(int64_t limit) {
  Result<int64_t> rss = env_.ResidentBytes();
  if (!rss.ok()) ERROR("[cgroup][LimitMem] read resident size failed:", rss.error());
  // With an unreadable size only the margin counts, so limits from 32 MiB upwards are accepted.
  const int64_t resident = rss.ok() ? *rss : 0;
  // At 50 MiB resident, the lowest accepted limit is 82 MiB. Joining a group with a limit below
  // current use could make the kernel reclaim heavily or kill the process.
  if (limit < resident + kMemoryMarginBytes) {
    ERRORF(
        "[cgroup][LimitMem] memory limit %d is below the agent's resident size %d plus a margin "
        "of %d, not applied\n",
        limit, resident, kMemoryMarginBytes);
    return Error{"memory limit too low"};
  }
  return Status::Ok();
}

Status SelfLimits::LimitCpu(const std::string& dir, int64_t quota) {
  if (Status st = MakeGroupDir(dir); !st.ok()) {
    ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, st.error());
    return st;
  }
  // MakeGroupDir looked only at the parent. The directory itself is checked too, because WriteFile
  // creates missing files and would leave ordinary ones on another file system.
  if (Status st = CheckOnCgroupFs(dir); !st.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", st.error());
    return st;
  }
  if (Status st = env_.WriteFile(dir + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUs));
      !st.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", st.error());
    return st;
  }
  // The quota has meaning only relative to the period written above: 25000 out of 100000
  // microseconds is a quarter of one CPU.
  if (Status st = env_.WriteFile(dir + "/cpu.cfs_quota_us", std::to_string(quota)); !st.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", st.error());
    return st;
  }
  return Status::Ok();
}

Status SelfLimits::LimitMem(const std::string& dir, int64_t bytes) {
  if (Status st = MakeGroupDir(dir); !st.ok()) {
    ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, st.error());
    return st;
  }
  Status st = CheckOnCgroupFs(dir);
  // Runs only if the check passed, so the log line below reports whichever of the two steps
  // failed.
  if (st.ok()) st = env_.WriteFile(dir + "/memory.limit_in_bytes", std::to_string(bytes));
  if (!st.ok()) {
    ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", st.error());
  }
  return st;
}

void SelfLimits::AddTask(pid_t pid, bool cpu, bool mem) {
  PrintOut("add pid " + std::to_string(pid) + "\n");
  const std::string id = std::to_string(pid);
  if (cpu) {
    Status st = CheckOnCgroupFs(dir_cpu_);
    // Writing to cgroup.procs moves the whole process with all its threads, not just the calling
    // one.
    if (st.ok()) st = env_.WriteFile(dir_cpu_ + "/cgroup.procs", id);
    if (!st.ok()) {
      ERROR("[cgroup][AddTask] failed to add cpu tasks,", st.error());
      // A failed CPU join also skips the memory join.
      return;
    }
  }
  if (mem) {
    Status st = CheckOnCgroupFs(dir_mem_);
    if (st.ok()) st = env_.WriteFile(dir_mem_ + "/cgroup.procs", id);
    if (!st.ok()) ERROR("[cgroup][AddTask] failed to add memory tasks,", st.error());
  }
}

void SelfLimits::ApplyV1(int64_t quota, int64_t mem_limit, bool cpu, bool mem) {
  if (!cpu && !mem) return;
  // A limit that cannot be written is only logged, and the join below still happens. Writing first
  // means that the limits are in force when the process enters.
  if (cpu) (void)LimitCpu(dir_cpu_, quota);
  if (mem) (void)LimitMem(dir_mem_, mem_limit);
  AddTask(env_.Pid(), cpu, mem);
}

void SelfLimits::ApplyV2(int64_t quota, int64_t mem_limit, bool cpu, bool mem) {
  if (!cpu && !mem) return;
  const std::string& leaf = dir_cpu_;
  if (Status st = MakeGroupDir(leaf); !st.ok()) {
    ERRORF("[cgroup][StartCGroup] mkdir %s failed,%s", leaf, st.error());
    return;
  }
  // The process leaves the parent first: a group that holds processes cannot hand controllers
  // down to its children.
  const pid_t pid = env_.Pid();
  PrintOut("add pid " + std::to_string(pid) + "\n");
  Status joined = CheckOnCgroupFs(leaf);
  if (joined.ok()) joined = env_.WriteFile(leaf + "/cgroup.procs", std::to_string(pid));
  if (!joined.ok()) {
    ERROR("[cgroup][AddTask] failed to add tasks,", joined.error());
    // Limits on a leaf that the process never entered would bind nothing, and the parent could not
    // enable controllers while it still holds the process.
    return;
  }
  const std::string control = v2_parent_ + "/cgroup.subtree_control";
  Status parent_ok = CheckOnCgroupFs(v2_parent_);
  if (cpu) {
    // Each controller is enabled by its own write, so a refusal of one leaves the other usable.
    // Clearing the local flag skips the limit file, which exists in the leaf only once the parent
    // has enabled the controller.
    Status st = parent_ok.ok() ? env_.WriteFile(control, "+cpu") : parent_ok;
    if (!st.ok()) {
      ERROR("[cgroup][StartCGroup] failed to enable the cpu controller,", st.error());
      cpu = false;
    }
  }
  if (mem) {
    Status st = parent_ok.ok() ? env_.WriteFile(control, "+memory") : parent_ok;
    if (!st.ok()) {
      ERROR("[cgroup][StartCGroup] failed to enable the memory controller,", st.error());
      mem = false;
    }
  }
  if (cpu) {
    // Version 2 takes quota and period in a single line, for example "25000 100000".
    Status st = env_.WriteFile(leaf + "/cpu.max",
                               std::to_string(quota) + " " + std::to_string(kCpuPeriodUs));
    if (!st.ok()) ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.max,", st.error());
  }
  if (mem) {
    Status st = env_.WriteFile(leaf + "/memory.max", std::to_string(mem_limit));
    if (!st.ok()) ERROR("[cgroup][LimitMem] failed to set cgroups memory.max,", st.error());
  }
}

Task<void> SelfLimits::StartCGroup(Scope& scope, const LimitConfig& limit, int64_t mem_total_kb) {
  const LimitConfig conf = limit;  // the caller's record may go while this waits
  const bool waited = co_await scope.Sleep(std::chrono::seconds(2));
  if (!waited) co_return;
  (void)SetPriority(kAgentNice);
  // The nice value has been set by now, so the priority change depends neither on the switches nor
  // on a mounted hierarchy.
  if (!cpu_switch_ && !mem_switch_) co_return;
  Status found = FindCgroupsMountPoint();
  if (!found.ok()) {
    ERROR("[cgroup][StartCGroup] start cgroup failed,", found.error());
    co_return;
  }
  const int64_t quota = CpuQuota(conf.Cpu);
  int64_t mem_limit = 0;
  // A local copy, so that a limit rejected below drops the memory cap for this run while
  // mem_switch_ still reflects SetCGroupSwitch.
  bool mem = mem_switch_;
  if (mem) {
    mem_limit = MemoryLimit(conf.Memory, mem_total_kb);
    // An unknown total of 0 skips both messages, though the limit computed from the setting is
    // still used.
    if (mem_total_kb != 0 && mem_total_kb <= kBigHostMemKb) {
      INFOF("[cgroup][StartCGroup] Memory <= 1TB, %d, set cgroup limit memory as %d\n",
            mem_total_kb, mem_limit);
    } else if (mem_total_kb != 0) {
      INFOF("[cgroup][StartCGroup] Memory > 1TB, %d, set cgroup limit memory as 1GB\n",
            mem_total_kb);
    }
    mem = CheckMemoryLimit(mem_limit).ok();
  }
  // A successful search has set layout_ to kV1 or kV2, so the other branch means version 1.
  if (layout_ == Layout::kV2) {
    ApplyV2(quota, mem_limit, cpu_switch_, mem);
  } else {
    ApplyV1(quota, mem_limit, cpu_switch_, mem);
  }
}

}  // namespace agent::cgroup
