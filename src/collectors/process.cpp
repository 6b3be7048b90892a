/*
 * Turns readings of the process tree under proc_root into metric values and keeps a table of CPU
 * percentages per process. ProcessMetricsSafe, ProcessStatus and ProcessPercent pass their
 * blocking reads to OffLoop as a job and build the values afterwards from what the job returned.
 * The CPU share that ProcessMetricsSafe reports is not measured there: UpdateProcessStat and
 * UpdateCommonProcessStat fill the table through MeasureCpu, so a process has no CPU value until
 * one of them has sampled it. For a monitored name that had matches, a ProcHistoryWithName carries
 * the known pids and the sleep state from one pass to the next. Jobs work on copies or shared
 * snapshots and leave changes of member state to the loop.
 */
#include "collectors/process.h"

#include <unistd.h>

#include <map>
#include <set>

#include "base/text.h"
#include "log/log.h"
#include "messages/text_form.h"
#include "metrics/catalog.h"
#include "sys/meminfo.h"

namespace agent::collectors {

namespace {

// Both periods are checked only when ProcessMetricsSafe calls PurgeExpired, so a purge happens on
// the first pass after the period has run out, not on a timer.
constexpr std::chrono::hours kThreadPurgePeriod{2};
constexpr std::chrono::hours kRecordPurgePeriod{24};
constexpr std::chrono::seconds kCpuSampleGap{1};

// The last element of a path, as the base name of a command: trailing slashes removed, "." for
// an empty text, "/" for a text of slashes only.
std::string_view BaseName(std::string_view s) {
  if (s.empty()) return ".";
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "/";
  // Trailing slashes are gone by now, so "/usr/sbin/nginx/" gives "nginx"; a text without a slash
  // is returned whole.
  size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return s;
}

// One monitored process in the one-line text form of the protocol messages.
std::string MonitorProcessText(const zantor3lite::MonitorProcess& mp) {
  // The message is wrapped in a response because the text form then prints it as a named field;
  // the field name and the closing brace are cut off below. If the output does not have that
  // shape, the whole text is returned uncut.
  zantor3lite::MonitorItemsResponse wrap;
  *wrap.add_monitorprocesses() = mp;
  std::string t = TextForm(wrap);
  const std::string_view open = "MonitorProcesses {";
  if (t.rfind(open, 0) == 0 && t.size() >= open.size() + 1 && t.back() == '}') {
    t = t.substr(open.size(), t.size() - open.size() - 1);
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
  }
  return t;
}

// PidTag("nginx", 42, kProcessTypeCmd) gives "process=nginx,pid=42,type=cmd".
std::string PidTag(const std::string& name, int pid, int32_t type) {
  return log::Format("process=%s,pid=%d,type=%s", name, pid, ProcessTypeWord(type));
}

// The tag of a name without a process: "process=<name>,type=<word>".
std::string NameTag(const std::string& name, int32_t type) {
  return log::Format("process=%s,type=%s", name, ProcessTypeWord(type));
}

// A plain substring test that ignores the match type, unlike MatchesProcess. An empty monitored
// name is found in any text.
bool ContainsAnyName(const std::string& text, const MonitorProcessList& list) {
  for (const auto& mp : list) {
    if (text.find(mp.processname()) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view ProcessTypeWord(int32_t type) {
  switch (type) {
    case kProcessTypeCmd:
      return "cmd";
    case kProcessTypeArg:
      return "arg";
    default:
      return "";
  }
}

// The recursion goes one level deep, since the pieces of a split on blanks hold no blanks
// themselves. {"/usr/bin/java -jar app.jar"} becomes three arguments and then matches the name
// "java" as cmd or "app.jar" as arg. A title such as {"nginx: worker process"} has the base name
// "nginx:", which does not equal "nginx".
bool MatchesProcess(const std::string& name, int32_t type,
                    const std::vector<std::string>& cmdline) {
  if (cmdline.empty()) return false;
  if (cmdline.size() == 1 && cmdline[0].find(' ') != std::string::npos) {
    // A process that rewrote its command line into one string.
    return MatchesProcess(name, type, Split(cmdline[0], ' '));
  }
  if (type == kProcessTypeCmd) return BaseName(cmdline[0]) == name;
  if (type == kProcessTypeArg) {
    if (cmdline.size() < 2) return false;
    // The arguments are searched as one joined text, so a name may span two of them: "-jar
    // app.jar" is found. The command itself is left out of the search.
    return Join(cmdline, " ", 1).find(name) != std::string::npos;
  }
  return false;
}

Result<std::vector<ProcCmdline>> ReadProcessList(const std::string& proc_root) {
  auto pids = sys::ListPids(proc_root);
  if (!pids) return Error{pids.error()};
  std::vector<ProcCmdline> out;
  out.reserve(pids->size());
  // A command line that cannot be read stays in its entry as an error; only a failure to list the
  // pids fails the whole call. The decision what to do with such an entry is left to the users of
  // the list.
  for (int pid : *pids) out.push_back(ProcCmdline{pid, sys::ReadCmdline(pid, proc_root)});
  return out;
}

Result<std::vector<int>> GetInfoByProcName(const zantor3lite::MonitorProcess& mp,
                                           const std::vector<ProcCmdline>& procs) {
  const std::string& name = mp.processname();
  const int32_t type = mp.processtype();
  const bool debug = log::Enabled(log::kDebug);
  std::vector<int> out;
  for (const ProcCmdline& p : procs) {
    if (!p.cmdline.ok()) {
      // The pids found so far are discarded here, so the caller sees either a complete match list
      // or an error and cannot take a partial list for the whole.
      if (!p.cmdline.gone()) return Error{p.cmdline.error()};
      ERRORF("[funcs][getInfoByProcName] failed: %s\n", p.cmdline.error());
      continue;
    }
    const std::vector<std::string>& args = *p.cmdline;
    // Besides having nothing to match, an empty command line would make the shown[0] of the debug
    // output below invalid.
    if (args.empty()) continue;
    if (debug) {
      // Splits the same way as MatchesProcess so that the log shows the arguments actually
      // compared; the matching itself uses the unsplit args.
      std::vector<std::string> shown =
          args.size() == 1 && args[0].find(' ') != std::string::npos ? Split(args[0], ' ') : args;
      DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", p.pid, BracketList(shown),
             shown[0], BracketList(shown, 1));
      if (type == kProcessTypeCmd) {
        DEBUG("getInfoByProcName cmd target", BaseName(shown[0]));
      } else if (type == kProcessTypeArg && shown.size() > 1) {
        DEBUG("getInfoByProcName arg target", Join(shown, " ", 1));
      }
    }
    if (MatchesProcess(name, type, args)) out.push_back(p.pid);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ProcHistoryWithName

ProcHistoryWithName::ProcHistoryWithName(const zantor3lite::MonitorProcess& mp, Env& env)
    : Name(mp.processname()),
      Type(mp.processtype()),
      Tag(NameTag(Name, Type)),
      ThreadsMap(kThreadTtl, env),
      env_(env) {}

// Called once per matching process in a pass. While the record is normal, pids not seen before add
// to new_thread_num, which is cleared only by IsRecoveryProcState; while it sleeps, known pids add
// to `stable`. The first pass of a new record counts neither, because every pid is unknown then
// and a name with many processes would go straight to sleep.
void ProcHistoryWithName::SetProcRecord(int& stable, int pid) {
  if (status) Tag = PidTag(Name, pid, Type);
  if (!new_create) {
    // Must be looked up before the Set below, which makes the pid known.
    const bool known = ThreadsMap.Get(pid).has_value();
    if (status && !known) ++new_thread_num;
    if (!status && known) ++stable;
  }
  ThreadsMap.Set(pid, true);
  // This comes last so that it overrides the pid tag set above. A record that has just recovered
  // therefore still reports pid -1 until kSleepTagSeconds have passed since sleep_time; a sleeping
  // record past that time keeps the -1 tag because only a normal record gets a new pid tag.
  if (env_.NowUnix() - sleep_time < kSleepTagSeconds) Tag = PidTag(Name, -1, Type);
}

// `stable` stays 0 for a normal record, so only a sleeping one can pass this test. With 3 matches
// of which 2 were known, it sleeps on, but the third pid is now remembered, and the same three
// pids in the next pass wake it.
bool ProcHistoryWithName::IsRecoveryProcState(int stable, int total) {
  // A pass that accounted no process is no evidence of a stable name.
  if (total == 0 || stable != total) return false;
  status = true;
  new_thread_num = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// ProcessCpuTable

void ProcessCpuTable::AddProcessStat(int pid, uint64_t start_ticks, double cpu) {
  bound_.AssertOnLoop("ProcessCpuTable");
  // There is one entry per pid, so a new measurement replaces the old one even if that belonged to
  // an earlier process with the same pid.
  GProcessCPUMap[pid] = Entry{start_ticks, cpu};
}

Result<double> ProcessCpuTable::GetProcessStat(int pid, uint64_t start_ticks) const {
  bound_.AssertOnLoop("ProcessCpuTable");
  auto it = GProcessCPUMap.find(pid);
  // The start time tells processes with the same pid apart: an entry stored for pid 42 with start
  // 1000 is not returned for a process 42 that started at 5000.
  if (it != GProcessCPUMap.end() && it->second.start == start_ticks) return it->second.cpu;
  ERRORF("[funcs][GetProcessStat] Pid is not existed.\n");
  return Error{"[GetProcessStat] GProcessCPUMap no this pid"};
}

Result<double> ProcessCpuTable::GetProcessStat(int pid) const {
  auto st = sys::ReadProcessStat(pid, proc_root_);
  // Any read failure, not only an exited process, ends in the same error as a missing entry.
  if (!st) {
    ERRORF("[funcs][GetProcessStat] Pid is not existed.\n");
    return Error{"[GetProcessStat] GProcessCPUMap no this pid"};
  }
  return GetProcessStat(pid, st->StartTime);
}

// The copy lets a pool job check the processes without touching the map, which belongs to the
// loop.
std::vector<ProcessCpuTable::Key> ProcessCpuTable::Keys() const {
  bound_.AssertOnLoop("ProcessCpuTable");
  std::vector<Key> out;
  out.reserve(GProcessCPUMap.size());
  for (const auto& [pid, e] : GProcessCPUMap) out.emplace_back(pid, e.start);
  return out;
}

std::vector<ProcessCpuTable::Key> ProcessCpuTable::FindGone(const std::vector<Key>& keys,
                                                            const std::string& proc_root) {
  std::vector<Key> gone;
  for (const auto& [pid, start] : keys) {
    auto st = sys::ReadProcessStat(pid, proc_root);
    // A readable stat means gone if its start time differs. A failed read counts as gone only when
    // the process has exited; on other errors the entry is kept, since nothing shows that the
    // process ended.
    if (st.ok() ? st->StartTime != start : st.gone()) gone.emplace_back(pid, start);
  }
  return gone;
}

size_t ProcessCpuTable::Drop(const std::vector<Key>& gone) {
  bound_.AssertOnLoop("ProcessCpuTable");
  size_t dropped = 0;
  for (const auto& [pid, start] : gone) {
    auto it = GProcessCPUMap.find(pid);
    // Measured again meanwhile: keep the new entry.
    if (it == GProcessCPUMap.end() || it->second.start != start) continue;
    GProcessCPUMap.erase(it);
    ++dropped;
  }
  return dropped;
}

// Runs all three steps on the calling thread, which must be the loop.
size_t ProcessCpuTable::DropGone() { return Drop(FindGone(Keys(), proc_root_)); }

size_t ProcessCpuTable::Size() const {
  bound_.AssertOnLoop("ProcessCpuTable");
  return GProcessCPUMap.size();
}

// ---------------------------------------------------------------------------------------------
// ProcessCollectors

// The figures of one matching process.
struct ProcessCollectors::Figures {
  int pid = 0;
  // The figures start as errors, so one that was not filled in reads as a failure instead of a
  // zero.
  sys::ProcResult<int> fds = Error{""};
  sys::ProcResult<sys::ProcessStat> stat = Error{""};
  sys::ProcResult<uint64_t> rss = Error{""};  // bytes, from statm
};

// What one ProcessMetricsSafe pass reads from /proc.
struct ProcessCollectors::Walk {
  // When this is set, the other members were not filled in and must not be used.
  std::optional<std::string> list_error;
  // Per entry of the monitored list: the figures of its matches, or why matching failed.
  struct Matches {
    std::optional<std::string> error;
    std::vector<Figures> figures;
  };
  // Parallel to the monitored list: names[i] belongs to entry i, including entries whose matching
  // failed.
  std::vector<Matches> names;
  // Read once per pass and shared by all processes of it; an error here costs only the values that
  // depend on it.
  Result<int64_t> boot = Error{""};
  Result<sys::Mem> mem = Error{""};
};

// One reading of a process's CPU time.
struct ProcessCollectors::CpuSample {
  int pid = 0;
  sys::ProcResult<sys::ProcessStat> stat = Error{""};
  // Taken right after this process was read, so the time between two samples is that of the
  // process itself and not of the whole walk.
  MonoTime at;
};

// The loop, the registry's environment of use and the assignments are held by reference or used
// here directly, so `loop` and `assignments` must outlive this object. cpu_ and ProcessDataMap are
// built from opts_ and env_, which is why those two are declared before them. Both purge clocks
// start now, so the first purge comes one full period after construction.
ProcessCollectors::ProcessCollectors(EventLoop& loop, metrics::Registry& registry,
                                     const Assignments& assignments, ProcessOptions opts)
    : ProProcessAlive(metrics::HostGaugeVec(registry, "process_alive", "", {"process", "pid"})),
      loop_(loop),
      env_(loop.env()),
      assignments_(assignments),
      opts_(std::move(opts)),
      cpu_(opts_.proc_root),
      ProcessDataMap(kRecordTtl, env_),
      last_thread_purge_(env_.Mono()),
      last_record_purge_(env_.Mono()),
      scope_(loop) {
  cpu_.BindLoop(loop);
  // From here on the three options hold usable values; the later code reads them without testing
  // for 0 again.
  if (opts_.self_pid <= 0) opts_.self_pid = static_cast<int>(::getpid());
  if (opts_.clk_tck <= 0) opts_.clk_tck = sys::ClockTicks();
  if (opts_.page_size <= 0) opts_.page_size = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

void ProcessCollectors::Stop() { scope_.Stop(); }

// Without a pool the job runs right here and blocks the loop for its duration. With one, the
// coroutine waits for the result, and other work can change the members meanwhile, so callers must
// not rely on member state read before the wait.
template <class R>
Task<R> ProcessCollectors::OffLoop(std::function<R()> job) {
  if (!opts_.pool) co_return job();
  std::optional<R> r = co_await opts_.pool->Await<R>(std::move(job));
  co_return std::move(*r);
}

std::shared_ptr<ProcHistoryWithName> ProcessCollectors::Record(const std::string& name) const {
  auto r = ProcessDataMap.Get(name);
  return r ? *r : nullptr;
}

std::shared_ptr<ProcHistoryWithName> ProcessCollectors::GetProcRecordByName(
    const zantor3lite::MonitorProcess& mp) {
  auto found = ProcessDataMap.Get(mp.processname());
  // A new record is not stored here; ProcessMetricsSafe stores it once a match has been accounted.
  if (!found) return std::make_shared<ProcHistoryWithName>(mp, env_);
  std::shared_ptr<ProcHistoryWithName> rec = *found;
  rec->new_create = false;
  // Five new pids leave the record normal, the sixth puts it to sleep when the next pass fetches
  // it. new_thread_num is not cleared here, so this branch runs again on each later pass until
  // recovery and renews sleep_time; the 180 seconds of pid -1 thus count from the last such pass.
  if (rec->new_thread_num > ProcHistoryWithName::kNewThreadThreshold) {
    rec->Tag = log::Format("pid=%d,process=%s,type=%s", -1, rec->Name, ProcessTypeWord(rec->Type));
    rec->status = false;
    rec->sleep_time = env_.NowUnix();
    INFOF(
        "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
        "-1, name: %s\n",
        ProcHistoryWithName::kNewThreadThreshold, rec->Name);
  }
  return rec;
}

// Must run on the loop, since it changes the records in place. The records are shared pointers, so
// purging through the items also reaches the stored ones.
void ProcessCollectors::PurgeExpired() {
  MonoTime now = env_.Mono();
  if (now - last_thread_purge_ >= kThreadPurgePeriod) {
    last_thread_purge_ = now;
    for (auto& [name, rec] : ProcessDataMap.Items()) rec->ThreadsMap.Purge();
  }
  if (now - last_record_purge_ >= kRecordPurgePeriod) {
    last_record_purge_ = now;
    ProcessDataMap.Purge();
  }
}

Task<CollectorResult> ProcessCollectors::ProcessMetricsSafe() {
  INFOF("[ProcessMetricsSafe] start");
  // The snapshot is held across the wait, so the indexes of walk.names still fit this list even if
  // new assignments arrive during the walk.
  std::shared_ptr<const MonitorProcessList> list = assignments_.Processes();
  std::function<Walk()> job = [root = opts_.proc_root, list, page = opts_.page_size] {
    Walk w;
    if (list->empty()) {
      // Nothing to match: the command lines are not needed.
      auto pids = sys::ListPids(root);
      if (!pids) w.list_error = pids.error();
      return w;
    }
    auto procs = ReadProcessList(root);
    if (!procs) {
      w.list_error = procs.error();
      return w;
    }
    w.boot = sys::BootTime(root);
    w.mem = sys::MemInfo(root);
    w.names.reserve(list->size());
    for (const auto& mp : *list) {
      auto pids = GetInfoByProcName(mp, *procs);
      // Added before the error check so that a failed name also takes its slot and later names
      // keep their index.
      Walk::Matches& m = w.names.emplace_back();
      if (!pids) {
        m.error = pids.error();
        continue;
      }
      m.figures.reserve(pids->size());
      for (int pid : *pids) {
        m.figures.push_back(Figures{pid, sys::CountOpenFds(pid, root),
                                    sys::ReadProcessStat(pid, root),
                                    sys::ReadResidentBytes(pid, root, page)});
      }
    }
    return w;
  };
  Walk walk = co_await OffLoop<Walk>(std::move(job));

  MetricValues out;
  // Returns before the purge, the histories and the gauge cleanup, so a failed listing changes
  // none of them.
  if (walk.list_error) {
    ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", *walk.list_error);
    co_return out;
  }
  if (log::Enabled(log::kInfo)) {
    std::string all(1, '[');
    for (const auto& mp : *list) {
      if (all.size() > 1) all += ' ';
      all += MonitorProcessText(mp);
    }
    all += ']';
    INFO("MonitorProcesses", all);
    for (const auto& mp : *list) INFO("monitorProcess", MonitorProcessText(mp));
  }
  PurgeExpired();

  const std::string g(kGauge);
  const int64_t now = env_.NowUnix();
  auto failed = [](const std::string& metric, const std::string& err) {
    ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", metric, err);
  };
  // Alive series set by this collection, per name; names whose matching failed keep theirs.
  std::map<std::string, std::set<std::string>> alive;
  for (size_t i = 0; i < list->size(); ++i) {
    const zantor3lite::MonitorProcess& mp = (*list)[i];
    const std::string& name = mp.processname();
    // Fetched before the error check, so the step into sleep is taken even in a pass whose
    // matching failed.
    std::shared_ptr<ProcHistoryWithName> rec = GetProcRecordByName(mp);
    const Walk::Matches& m = walk.names[i];
    if (m.error) {
      ERRORF("[funcs][getInfoByProcName] failed: %s\n", *m.error);
      continue;
    }
    // Matches that exited before their figures were read count as no match: a pass that read
    // no process says nothing about it (and is no stable pass of a sleeping record).
    std::vector<const Figures*> matched;
    for (const Figures& f : m.figures) {
      if (f.stat.gone()) {
        DEBUGF("[funcs][ProcessMetricsSafe] process %d of %s exited meanwhile", f.pid, name);
        continue;
      }
      matched.push_back(&f);
    }
    // Creating the set, even an empty one, marks the name as matched without error for the cleanup
    // below. Two list entries with the same name share it, so their series are joined.
    std::set<std::string>& series = alive[name];
    if (matched.empty()) {
      // Every match vanished: alive 0 under the name's own tag, never a sleeping record's pid -1.
      const std::string tag = m.figures.empty() ? rec->Tag : NameTag(name, mp.processtype());
      out.push_back(NewTaggedValue(catalog::ProcAlive.Name, g, tag, 0));
      ProProcessAlive->Set({name, ""}, 0);
      series.insert("");
      INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", name);
      // Skips the store at the end of the loop: an existing record's lifetime is not renewed by a
      // pass without matches, and a new record is dropped.
      continue;
    }
    // One value for the name itself, made before the pids are accounted, so it carries the tag the
    // record had on entry.
    out.push_back(NewTaggedValue(catalog::ProcAlive.Name, g, rec->Tag, 1));
    int stable = 0;
    int total = 0;
    for (const Figures* fp : matched) {
      const Figures& f = *fp;
      // Must come before the tag is used, as it may rewrite rec->Tag for this pid. For a sleeping
      // record the values of all its processes carry the same pid -1 tag.
      rec->SetProcRecord(stable, f.pid);
      const std::string pid_str = std::to_string(f.pid);
      const std::string& tag = rec->Tag;
      if (f.fds.ok()) {
        out.push_back(
            NewTaggedValue(catalog::ProcOpenFile.Name, g, tag, static_cast<double>(*f.fds)));
      } else {
        failed(catalog::ProcOpenFile.Name, f.fds.error());
      }
      if (!f.stat.ok()) {
        for (const auto* m : {&catalog::ProcETime, &catalog::ProcCpuUsage}) {
          failed(m->Name, f.stat.error());
        }
      } else {
        // The run time needs the boot time as well as the start ticks. Created at 1699999400500 ms
        // and read at 1700000000 s, a process gives 1700000000 - 1699999400 = 600 seconds.
        auto created = walk.boot.ok()
                           ? sys::CreateTimeMs(f.stat->StartTime, *walk.boot, opts_.clk_tck)
                           : Result<int64_t>(Error{walk.boot.error()});
        if (created.ok()) {
          out.push_back(NewTaggedValue(catalog::ProcETime.Name, g, tag,
                                       static_cast<double>(now - *created / 1000)));
        } else {
          failed(catalog::ProcETime.Name, created.error());
        }
        // Looked up with the start time from this walk, so a percentage stored for an earlier
        // process with the same pid is not reported.
        auto cpu = cpu_.GetProcessStat(f.pid, f.stat->StartTime);
        if (cpu.ok()) {
          out.push_back(NewTaggedValue(catalog::ProcCpuUsage.Name, g, tag, *cpu));
        } else {
          failed(catalog::ProcCpuUsage.Name, cpu.error());
        }
      }
      if (!f.rss.ok()) {
        for (const auto* m : {&catalog::ProcMemUsage, &catalog::ProcMemRss}) {
          failed(m->Name, f.rss.error());
        }
      } else {
        const double rss = static_cast<double>(*f.rss);
        if (!walk.mem.ok()) {
          failed(catalog::ProcMemUsage.Name, walk.mem.error());
        } else if (walk.mem->MemTotal == 0) {
          failed(catalog::ProcMemUsage.Name, "total memory is 0");
        } else {
          // The resident size is in bytes and MemTotal in KiB, hence the factor 1024. 2147483648
          // bytes of 8388608 KiB give 25 percent.
          out.push_back(
              NewTaggedValue(catalog::ProcMemUsage.Name, g, tag,
                             rss * 100 / (static_cast<double>(walk.mem->MemTotal) * 1024)));
        }
        out.push_back(NewTaggedValue(catalog::ProcMemRss.Name, g, tag, rss));
      }
      out.push_back(NewTaggedValue(catalog::ProcAlive.Name, g, tag, 1));
      // The gauge keeps the real pid even while the tags of a sleeping name say -1.
      ProProcessAlive->Set({name, pid_str}, 1);
      series.insert(pid_str);
      ++total;
    }
    // Tested only after all matches were accounted, because `stable` and `total` are complete only
    // then.
    if (rec->IsRecoveryProcState(stable, total)) {
      INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          name, stable, rec->sleep_time);
    }
    // Stores a new record and starts the kRecordTtl of an existing one afresh.
    ProcessDataMap.Set(name, rec);
  }

  // Series of pids that no longer match, and of names no longer monitored, go.
  std::set<std::string> listed;
  for (const auto& mp : *list) listed.insert(mp.processname());
  // If a name showed pids 10 and 11 and now matches only 11, the series of 10 is deleted. The
  // empty pid of an alive value 0 is handled the same way and goes once a process matches again.
  // The entry is erased here in either case and written anew below for names matched in this pass.
  for (auto it = alive_pids_.begin(); it != alive_pids_.end();) {
    auto now_set = alive.find(it->first);
    const bool unlisted = listed.count(it->first) == 0;
    if (now_set == alive.end() && !unlisted) {
      ++it;  // matching failed this time: keep what was shown
      continue;
    }
    for (const std::string& pid : it->second) {
      if (now_set == alive.end() || now_set->second.count(pid) == 0) {
        ProProcessAlive->Delete({it->first, pid});
      }
    }
    it = alive_pids_.erase(it);
  }
  for (auto& [name, pids] : alive) {
    alive_pids_[name] = std::vector<std::string>(pids.begin(), pids.end());
  }
  INFOF("[ProcessMetricsSafe] end");
  co_return out;
}

// Counts by state letter in the job and reports afterwards; single unreadable processes are logged
// and left out of the counts, while a failed listing gives no result.
Task<CollectorResult> ProcessCollectors::ProcessStatus() {
  struct Counts {
    std::optional<std::string> list_error;
    std::map<char, int> by_state;
    std::vector<int> kernel;
    std::vector<std::string> errors;
  };
  std::function<Counts()> job = [root = opts_.proc_root] {
    Counts c;
    auto pids = sys::ListPids(root);
    if (!pids) {
      c.list_error = pids.error();
      return c;
    }
    for (int pid : *pids) {
      auto st = sys::ReadProcessStat(pid, root);
      if (!st) {
        if (!st.gone()) c.errors.push_back(st.error());
        continue;  // exited during the walk
      }
      // On Linux pid 2 is the parent of the kernel threads. Pid 2 itself has another parent and is
      // therefore counted with the rest.
      if (st->Ppid == 2) {
        c.kernel.push_back(pid);
        continue;
      }
      c.by_state[st->State]++;
    }
    return c;
  };
  Counts c = co_await OffLoop<Counts>(std::move(job));
  if (c.list_error) {
    ERRORF("[ProcessStatus] get all process info failed, err: %s", *c.list_error);
    co_return std::nullopt;
  }
  if (log::Enabled(log::kDebug)) {
    for (int pid : c.kernel)
      DEBUGF("[processStatus] kernel process %s", "{\"pid\":" + std::to_string(pid) + "}");
  }
  for (const std::string& e : c.errors)
    ERRORF("[processStatus] get process status failed, err: %s", e);
  const std::string g(kGauge);
  MetricValues out;
  // Going through a fixed table instead of by_state gives a value of 0 for a state no process is
  // in, and leaves out other state letters.
  const std::pair<char, const catalog::Metric*> letters[] = {{'R', &catalog::ProcCountStatusR},
                                                             {'D', &catalog::ProcCountStatusD},
                                                             {'S', &catalog::ProcCountStatusS},
                                                             {'Z', &catalog::ProcCountStatusZ}};
  for (const auto& [letter, metric] : letters) {
    auto it = c.by_state.find(letter);
    out.push_back(NewTaggedValue(metric->Name, g, "", it == c.by_state.end() ? 0 : it->second));
  }
  co_return out;
}

Task<CollectorResult> ProcessCollectors::ProcessPercent() {
  std::function<Result<sys::ThreadCount>()> job = [root = opts_.proc_root] {
    return sys::ProcessPercentThread(root);
  };
  // Both values come from this one reading, so they belong together and are missing together.
  Result<sys::ThreadCount> r = co_await OffLoop<Result<sys::ThreadCount>>(std::move(job));
  if (!r) {
    ERROR("[funcs][ProcessPercent] get process percent failed:", r.error());
    co_return std::nullopt;
  }
  const std::string g(kGauge);
  MetricValues out;
  out.push_back(NewTaggedValue(catalog::ProcCountUsedPercent.Name, g, "", r->UsedPercent));
  out.push_back(NewTaggedValue(catalog::ProcTotalCount.Name, g, "", r->Count));
  co_return out;
}

Task<void> ProcessCollectors::MeasureCpu(std::vector<int> pids) {
  const std::string root = opts_.proc_root;
  Env* env = &env_;
  // Used for both readings, so both go through the pids in the same order and can be paired by
  // index.
  std::function<std::vector<CpuSample>()> read = [root, pids, env] {
    std::vector<CpuSample> out;
    out.reserve(pids.size());
    for (int pid : pids) {
      auto st = sys::ReadProcessStat(pid, root);
      out.push_back(CpuSample{pid, std::move(st), env->Mono()});
    }
    return out;
  };
  std::vector<CpuSample> first;
  // Without pids there is nothing to sample or wait for, but the rest still runs and clears exited
  // processes from the table.
  if (!pids.empty()) {
    std::vector<CpuSample> taken = co_await OffLoop<std::vector<CpuSample>>(read);
    first = std::move(taken);
    bool elapsed = co_await scope_.Sleep(kCpuSampleGap);
    // A stopped scope ends the pause early; a percentage over such a short gap is not computed and
    // the table stays as it was.
    if (!elapsed) co_return;
  }
  // The second reading, the percentages and the check for exited processes run on the pool;
  // the table is changed here, on the loop.
  struct Measured {
    std::vector<std::pair<ProcessCpuTable::Key, double>> cpu;
    std::vector<ProcessCpuTable::Key> gone;
  };
  const int64_t clk = opts_.clk_tck;
  // The keys are copied here, on the loop, before the job starts on the pool.
  std::function<Measured()> finish = [read, first = std::move(first), clk, root,
                                      stored = cpu_.Keys()] {
    Measured out;
    std::vector<CpuSample> second = read();
    for (size_t i = 0; i < first.size() && i < second.size(); ++i) {
      const CpuSample& a = first[i];
      const CpuSample& b = second[i];
      if (a.stat.gone() || b.stat.gone()) continue;  // exited: nothing to keep
      if (!a.stat.ok()) {
        ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", a.stat.error());
        continue;
      }
      if (!b.stat.ok()) {
        ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", b.stat.error());
        continue;
      }
      if (a.stat->StartTime != b.stat->StartTime) continue;  // the pid was reused meanwhile
      // The measured gap is used instead of the nominal second, since the pause and the walks can
      // take longer.
      const double secs = std::chrono::duration<double>(b.at - a.at).count();
      if (secs <= 0) continue;
      const uint64_t t0 = a.stat->Utime + a.stat->Stime;
      const uint64_t t1 = b.stat->Utime + b.stat->Stime;
      // Ticks divided by clk are CPU seconds: 50 ticks at 100 per second over 1.0 s give 50
      // percent, and two fully busy CPUs give 200. The comparison comes first because t1 - t0 is
      // unsigned and would wrap to a huge number if the sum went down.
      double cpu =
          t1 > t0 ? static_cast<double>(t1 - t0) / static_cast<double>(clk) / secs * 100 : 0.0;
      if (cpu < 0) cpu = 0;
      out.cpu.push_back({{b.pid, b.stat->StartTime}, cpu});
    }
    out.gone = ProcessCpuTable::FindGone(stored, root);
    return out;
  };
  Measured m = co_await OffLoop<Measured>(std::move(finish));
  // If pid 42 was reused, the new measurement replaces the old entry under its new start time, and
  // Drop, given the old start time, then leaves it in place.
  for (const auto& [key, cpu] : m.cpu) cpu_.AddProcessStat(key.first, key.second, cpu);
  cpu_.Drop(m.gone);
}

Task<void> ProcessCollectors::UpdateProcessStat() {
  std::vector<int> pids{opts_.self_pid};
  if (opts_.updater_pid) {
    // The copy lives in this coroutine's frame, so the callable exists for as long as the task it
    // returned is running.
    UpdaterPidFn find = opts_.updater_pid;
    Result<int> updater = co_await find();
    if (updater.ok()) {
      pids.push_back(*updater);
    } else {
      // A missing updater is a normal case: the agent is still measured on its own.
      DEBUG("[funcs][UpdateProcessStat] no updater process:", updater.error());
    }
  }
  co_await MeasureCpu(std::move(pids));
}

// Selects more than ProcessMetricsSafe may report, because the names are searched in the whole
// command line whatever their type: with "nginx" monitored as cmd, "vim /etc/nginx/nginx.conf" is
// measured too.
Task<void> ProcessCollectors::UpdateCommonProcessStat() {
  std::shared_ptr<const MonitorProcessList> list = assignments_.Processes();
  std::function<std::vector<int>()> find = [root = opts_.proc_root, list] {
    std::vector<int> pids;
    if (list->empty()) return pids;
    auto procs = ReadProcessList(root);
    if (!procs) {
      ERROR("[funcs][UpdateCommonProcessStat] list processes failed:", procs.error());
      // An empty pid list still goes to MeasureCpu, which then only drops exited processes from
      // the table.
      return pids;
    }
    for (const ProcCmdline& p : *procs) {
      if (!p.cmdline.ok() || p.cmdline->empty()) continue;
      if (ContainsAnyName(Join(*p.cmdline, " "), *list)) pids.push_back(p.pid);
    }
    return pids;
  };
  std::vector<int> pids = co_await OffLoop<std::vector<int>>(std::move(find));
  co_await MeasureCpu(std::move(pids));
}

}  // namespace agent::collectors
