// Resource self-limits: the agent lowers the scheduling priority of all its threads and caps its
// own CPU and memory use through control groups.
//
// On hosts with version 1 hierarchies the agent makes the directories "zantor3_agent" under the
// cpu and memory hierarchies, writes the quota and the limit there and joins both. On hosts that
// only have the unified (version 2) hierarchy it makes one leaf "zantor3_agent" below its own
// group, joins it first, then enables the cpu and memory controllers in the parent and writes
// "cpu.max" and "memory.max" into the leaf.
//
// Every system access goes through CgroupEnv, so tests run the whole sequence on fixture trees
// and never touch the real control groups or the priority of the process running them:
//
//   cgroup::CgroupEnv env;                      // the real paths
//   cgroup::SelfLimits limits(env);
//   limits.SetCGroupSwitch(cfg->Limit);         // early in start-up
//   co_await limits.DeleteCGroupsMountPoint(scope);
//   co_await limits.StartCGroup(scope, cfg->Limit, mem_total_kb);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "config/config.h"

namespace agent::cgroup {

// Name of the agent's own group directory in every hierarchy.
inline constexpr const char* kGroupName = "zantor3_agent";
// The CPU period written to version 1 groups and used in "cpu.max", microseconds.
inline constexpr int64_t kCpuPeriodUs = 100000;
// The nice value the agent takes.
inline constexpr int kAgentNice = -5;
// A host with more memory than this (in kB) gets the fixed limit kBigHostLimitBytes.
inline constexpr int64_t kBigHostMemKb = 133169152;
inline constexpr int64_t kBigHostLimitBytes = 1073741824;
// A memory limit must leave at least this much above the agent's resident size.
inline constexpr int64_t kMemoryMarginBytes = 32 << 20;
// The "cpu" setting is clamped to this many percent of one CPU (10000 CPUs) before conversion.
inline constexpr double kMaxCpuPercent = 1e6;

// The system paths the self-limits read. Defaults are the real ones.
struct CgroupPaths {
  std::string mounts = "/proc/self/mounts";
  std::string self_cgroup = "/proc/self/cgroup";  // the "0::" line names the unified group
  std::string task_dir = "/proc/self/task";       // one entry per thread
  std::string statm = "/proc/self/statm";         // resident size, second field, in pages
};

// The seam between the self-limits and the system. The base class does the real thing on the
// paths it was given; tests override what they must not do for real (the file-system check,
// the priority setter, the kernel release, the process id).
class CgroupEnv {
 public:
  explicit CgroupEnv(CgroupPaths paths = {}) : paths_(std::move(paths)) {}
  virtual ~CgroupEnv() = default;

  const CgroupPaths& paths() const { return paths_; }

  virtual Result<std::string> ReadFile(const std::string& path);
  // Creates one directory (its parent must exist), permission bits 0777 before the umask;
  // success when it already exists as a directory.
  virtual Status MakeDir(const std::string& path);
  // Creates or empties the file (0644 before the umask) and writes `data`.
  virtual Status WriteFile(const std::string& path, const std::string& data);
  // Removes an empty directory.
  virtual Status RemoveDir(const std::string& path);
  virtual bool Exists(const std::string& path);
  // Whether `path` lies on a control-group file system (statfs magic of version 1 or 2).
  virtual bool IsCgroupFs(const std::string& path);
  // The kernel release (uname), at most 65 bytes.
  virtual Result<std::string> KernelRelease();
  virtual pid_t Pid();
  // Thread ids of the process, from the task directory.
  virtual Result<std::vector<pid_t>> Threads();
  // Sets the nice value of one thread.
  virtual Status SetNice(pid_t tid, int nice);
  // The process's resident size in bytes, from the statm file.
  virtual Result<int64_t> ResidentBytes();

 private:
  CgroupPaths paths_;
};

// statfs check used by CgroupEnv::IsCgroupFs.
bool OnCgroupFs(const std::string& path);

// The CPU quota in microseconds per 100000-microsecond period for the "cpu" setting (percent of
// one CPU): its integer part (below 1, or not a number, counts as 1; above kMaxCpuPercent counts
// as kMaxCpuPercent) times 1000.
int64_t CpuQuota(double cpu);

// The memory limit in bytes: "memory" MiB (below 1 counts as 1); on a host with more than
// kBigHostMemKb kB of memory the fixed kBigHostLimitBytes. mem_total_kb 0 means unknown.
int64_t MemoryLimit(int32_t memory_mib, int64_t mem_total_kb);

// The process-wide kernel release recorded by SetCGroupSwitch (empty before, or when it could not
// be read). Thread-safe.
std::string ReleaseVersion();

enum class Layout { kNone, kV1, kV2 };

class SelfLimits {
 public:
  explicit SelfLimits(CgroupEnv& env) : env_(env) {}

  // Sets the two switches from the "limit" section and records the kernel release; on a "2.6"
  // kernel both switches go off. Prints whether control groups are on.
  void SetCGroupSwitch(const LimitConfig& limit);

  // Waits two seconds on `scope`, then removes the agent's group directories left from an
  // earlier run (only on a control-group file system). A stopped scope ends it early.
  Task<void> DeleteCGroupsMountPoint(Scope& scope);

  // Waits two seconds on `scope`, sets the nice value of every thread, then (when a switch is on)
  // writes the limits and joins the groups. mem_total_kb is the host's total memory, 0 when
  // unknown.
  Task<void> StartCGroup(Scope& scope, const LimitConfig& limit, int64_t mem_total_kb);

  // Finds the hierarchy: version 1 when any is mounted, else version 2. Sets the directories.
  Status FindCgroupsMountPoint();
  // Nice value of every thread; one result line.
  Status SetPriority(int nice);

  bool CGroupCpuSwitch() const { return cpu_switch_; }
  bool CGroupMemSwitch() const { return mem_switch_; }
  Layout layout() const { return layout_; }
  const std::string& CGroupDir() const { return dir_; }
  const std::string& CGroupDirCpu() const { return dir_cpu_; }
  const std::string& CGroupDirMem() const { return dir_mem_; }

 private:
  Status FindV2(const std::string& mount_point);
  Status CheckOnCgroupFs(const std::string& dir);
  Status MakeGroupDir(const std::string& dir);
  void RemoveFile(const std::string& path);
  // An error (logged) when `limit` would not leave the agent its resident size plus the margin.
  Status CheckMemoryLimit(int64_t limit);
  Status LimitCpu(const std::string& dir, int64_t quota);
  Status LimitMem(const std::string& dir, int64_t bytes);
  void AddTask(pid_t pid, bool cpu, bool mem);
  void ApplyV1(int64_t quota, int64_t mem_limit, bool cpu, bool mem);
  void ApplyV2(int64_t quota, int64_t mem_limit, bool cpu, bool mem);

  CgroupEnv& env_;
  bool cpu_switch_ = false;
  bool mem_switch_ = false;
  Layout layout_ = Layout::kNone;
  std::string dir_;
  std::string dir_cpu_;
  std::string dir_mem_;
  std::string v2_parent_;  // the group whose subtree_control enables the controllers
};

}  // namespace agent::cgroup
