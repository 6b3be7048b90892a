// Process monitoring on generated proc trees (simulated time) and on this machine's /proc.
#include "collectors/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "collectors/collectors_testing.h"

namespace agent::collectors {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

zantor3lite::MonitorProcess Monitor(const std::string& name, int32_t type) {
  zantor3lite::MonitorProcess mp;
  mp.set_processname(name);
  mp.set_processtype(type);
  return mp;
}

// One process of a generated proc tree.
struct FakeProc {
  int pid = 0;
  std::string cmdline = {};  // NUL-separated, as the kernel writes it
  char state = 'S';
  int ppid = 1;
  uint64_t cpu_ticks = 0;   // utime; stime stays 0
  uint64_t start = 100;     // ticks since boot
  uint64_t rss_pages = 10;  // statm; the stat file's lagging rss field shows a tenth less
  int fds = 3;
  bool vanished = false;        // only the command line is left: the process exited mid-pass
  std::vector<int> tasks = {};  // empty: the pid alone
};

class ProcTree {
 public:
  ProcTree() {
    tree.Write("proc/stat", "cpu  1 2 3 4\nbtime 1600000000\n");
    tree.Write("proc/meminfo", "MemTotal:       1000000 kB\nMemFree:         500000 kB\n");
    tree.Write("proc/sys/kernel/pid_max", "32768\n");
  }
  std::string root() const { return tree.root() + "/proc"; }
  void Add(const FakeProc& p) {
    const std::string dir = "proc/" + std::to_string(p.pid);
    tree.Write(dir + "/cmdline", p.cmdline);
    if (p.vanished) return;
    std::vector<int> tasks = p.tasks.empty() ? std::vector<int>{p.pid} : p.tasks;
    tree.Write(dir + "/stat", std::to_string(p.pid) + " (x) " + std::string(1, p.state) + " " +
                                  std::to_string(p.ppid) + " 1 1 0 -1 0 0 0 0 0 " +
                                  std::to_string(p.cpu_ticks) + " 0 0 0 20 0 " +
                                  std::to_string(tasks.size()) + " 0 " + std::to_string(p.start) +
                                  " 0 " + std::to_string(p.rss_pages * 9 / 10) + "\n");
    tree.Write(dir + "/statm", "5000 " + std::to_string(p.rss_pages) + " 100 10 0 200 0\n");
    std::filesystem::create_directories(tree.root() + "/" + dir + "/fd");
    for (int i = 0; i < p.fds; ++i) tree.Write(dir + "/fd/" + std::to_string(i), "");
    for (int t : tasks)
      std::filesystem::create_directories(tree.root() + "/" + dir + "/task/" + std::to_string(t));
  }
  void Remove(int pid) {
    std::filesystem::remove_all(tree.root() + "/proc/" + std::to_string(pid));
  }
  // Leaves only the given processes.
  void Only(const std::vector<FakeProc>& procs) {
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      std::string n = e.path().filename().string();
      if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0])))
        std::filesystem::remove_all(e.path());
    }
    for (const FakeProc& p : procs) Add(p);
  }
  testing::HostTree tree;
};

TEST(ProcessMatch, ByTypeWithSeparatorsAndEmptyCommandLines) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string name;
    int32_t type;
    Args cmdline;
    bool match;
  };
  const Case cases[] = {
      {"nginx", 1, {"/usr/sbin/nginx", "-g", "daemon off;"}, true},
      {"nginx", 1, {"/usr/sbin/nginx-debug", "-g"}, false},
      {"nginx", 1, {"nginx/"}, true},  // trailing slash removed
      {"/usr/sbin/nginx", 1, {"/usr/sbin/nginx"}, false},
      {"/", 1, {"///"}, true},
      {".", 1, {""}, true},
      {"app.jar", 2, {"java", "-jar", "/opt/app.jar"}, true},
      {"-jar /opt", 2, {"java", "-jar", "/opt/app.jar"}, true},  // across arguments
      {"java", 2, {"java", "-jar", "/opt/app.jar"}, false},      // the command is no argument
      {"app.jar", 2, {"/opt/app.jar"}, false},                   // only the command
      // One rewritten string is split on blanks.
      {"worker:", 1, {"worker: main process"}, true},
      {"main process", 2, {"worker: main process"}, true},
      {"worker: main", 1, {"worker: main process"}, false},
      {"x", 1, {}, false},  // kernel threads and zombies
      {"x", 2, {}, false},
      {"nginx", 3, {"/usr/sbin/nginx"}, false},
      {"nginx", 0, {"/usr/sbin/nginx", "nginx"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesProcess(c.name, c.type, c.cmdline), c.match)
        << c.name << " type " << c.type << " cmdline " << ::testing::PrintToString(c.cmdline);
  }
  EXPECT_EQ(ProcessTypeWord(1), "cmd");
  EXPECT_EQ(ProcessTypeWord(2), "arg");
  EXPECT_EQ(ProcessTypeWord(3), "");
}

TEST(ProcessMatch, ExitedProcessesAreSkippedOtherErrorsEndTheMatching) {
  testing::LogCapture log;
  std::vector<ProcCmdline> procs;
  procs.push_back({5, std::vector<std::string>{"/bin/srv", "-x"}});
  procs.push_back({6, sys::ProcResult<std::vector<std::string>>(
                          Error{"open /proc/6/cmdline: no such file or directory"}, true)});
  procs.push_back({7, std::vector<std::string>{"srv"}});
  auto found = GetInfoByProcName(Monitor("srv", 1), procs);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<int>{5, 7}));
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][getInfoByProcName] failed: open /proc/6/cmdline"), 1);

  procs.push_back({8, sys::ProcResult<std::vector<std::string>>(
                          Error{"open /proc/8/cmdline: permission denied"}, false)});
  auto failed = GetInfoByProcName(Monitor("srv", 1), procs);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("permission denied"), std::string::npos);
}

class ProcessCollectorsTest : public ::testing::Test {
 protected:
  ProcessCollectorsTest() { env.SetNowUnix(1600001000); }
  ProcessCollectors& Make(ProcessOptions opts = {}) {
    opts.proc_root = procs.root();
    opts.clk_tck = 100;
    opts.page_size = 4096;
    if (opts.self_pid == 0) opts.self_pid = 1;
    collectors = std::make_unique<ProcessCollectors>(loop, registry, assignments, opts);
    return *collectors;
  }
  MetricValues Pass() {
    CollectorResult r = testing::AwaitOn(loop, collectors->ProcessMetricsSafe());
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return std::move(*r);
  }
  // Tags of "sys.host.process.alive" in order.
  static std::vector<std::string> AliveTags(const MetricValues& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs)
      if (v->Metric == "sys.host.process.alive") out.push_back(v->Tags);
    return out;
  }
  static std::vector<FakeProc> Srv(std::vector<int> pids) {
    std::vector<FakeProc> out;
    for (int pid : pids)
      out.push_back(FakeProc{.pid = pid, .cmdline = std::string("/usr/bin/srv\0-d\0", 16)});
    return out;
  }

  testing::LogCapture log;
  ProcTree procs;
  metrics::Registry registry;
  Assignments assignments;
  SimEnv env;
  EventLoop loop{env};
  std::unique_ptr<ProcessCollectors> collectors;
};

TEST_F(ProcessCollectorsTest, FiguresOfMatchingProcesses) {
  procs.Add({.pid = 10,
             .cmdline = std::string("/usr/bin/srv\0-d\0", 16),
             .start = 50000,  // 500 s after boot
             .rss_pages = 250,
             .fds = 4});
  procs.Add({.pid = 11, .cmdline = std::string("/usr/bin/other\0srv\0", 19)});
  procs.Add({.pid = 12, .cmdline = ""});  // kernel thread
  procs.Add({.pid = 13, .cmdline = std::string("/usr/sbin/nginx\0", 16)});
  assignments.SetProcesses({Monitor("srv", 1), Monitor("nothing", 2), Monitor("nginx", 3)});
  auto& pc = Make();
  MetricValues vs = Pass();
  const std::string tag = "process=srv,pid=10,type=cmd";
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.open.file", tag), 4);
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.etime", tag), 500);
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.rss", tag), 250 * 4096);
  // 1 024 000 bytes of 1 000 000 kB.
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.memory.usage", tag), 0.1);
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.alive", tag), 1);
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.alive", "process=srv,type=cmd"), 1);
  // Not measured yet: the CPU value alone is left out.
  EXPECT_EQ(testing::CountTagged(vs, tag), 5u);
  EXPECT_EQ(log.CountAt("ERROR", "collect sys.host.process.cpu.usage failed"), 1);
  // No match, and a type that matches nothing: alive 0 with the name's tag.
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.alive", "process=nothing,type=arg"), 0);
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.alive", "process=nginx,type="), 0);
  EXPECT_EQ(log.Count("get process bytes empty: nothing"), 1);
  EXPECT_EQ(log.CountAt("INFO", "monitorProcess ProcessName: \"srv\" ProcessType: 1"), 1);
  EXPECT_EQ(log.CountAt("INFO",
                        "MonitorProcesses [ProcessName: \"srv\" ProcessType: 1 "
                        "ProcessName: \"nothing\" ProcessType: 2 ProcessName: "
                        "\"nginx\" ProcessType: 3]"),
            1);

  // Measured now: the stored figure is reported.
  pc.CpuTable().AddProcessStat(10, 50000, 12.34);
  vs = Pass();
  EXPECT_EQ(testing::ValueOf(vs, "sys.host.process.cpu.usage", tag), 12.3);
}

// The state sequence of one name over several collections: new, normal, more than five new
// pids (sleep), recovery, the 180 s of pid -1, and the expiry of pids and records.
TEST_F(ProcessCollectorsTest, StateSequenceOverCollections) {
  assignments.SetProcesses({Monitor("srv", 1)});
  Make();
  auto tag = [](int pid) { return "process=srv,pid=" + std::to_string(pid) + ",type=cmd"; };
  struct Step {
    std::vector<int> pids;
    std::chrono::seconds advance;  // before the collection
    std::string first_tag;         // the alive value before this collection's accounting
    int per_process_pid;           // the pid of the per-process tags (-1 or the real one)
    bool sleeping_after;
    int new_after;
  };
  const Step steps[] = {
      // 1 new: ids stored, not counted.
      {{10, 11}, seconds(0), "process=srv,type=cmd", 0, false, 0},
      // 2 normal, nothing new; the first value carries the last tag of the previous collection.
      {{10, 11}, seconds(60), tag(11), 0, false, 0},
      // 3 six new ids are counted.
      {{20, 21, 22, 23, 24, 25}, seconds(60), tag(11), 0, false, 6},
      // 4 more than five: asleep at the start; every id known, so back to normal at the end,
      //   but within 180 s of the sleep every value carries pid -1.
      {{20, 21, 22, 23, 24, 25}, seconds(60), "pid=-1,process=srv,type=cmd", -1, false, 0},
      // 5 still within 180 s of the sleep entry.
      {{20, 21}, seconds(120), tag(-1), -1, false, 0},
      // 6 past 180 s: real ids again.
      {{20, 21}, seconds(61), tag(-1), 0, false, 0},
      // 7 six new ids again, then 8: asleep, and new ids keep it asleep ...
      {{30, 31, 32, 33, 34, 35}, seconds(60), tag(21), 0, false, 6},
      {{40, 41}, seconds(60), "pid=-1,process=srv,type=cmd", -1, true, 6},
      // 9 ... and it enters sleep again at the next collection (sleep time renewed).
      {{40, 41}, seconds(300), "pid=-1,process=srv,type=cmd", -1, false, 0},
  };
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    env.Advance(s.advance);
    procs.Only(Srv(s.pids));
    MetricValues vs = Pass();
    std::vector<std::string> alive = AliveTags(vs);
    ASSERT_EQ(alive.size(), s.pids.size() + 1) << "collection " << n;
    EXPECT_EQ(alive[0], s.first_tag) << "collection " << n;
    for (size_t i = 0; i < s.pids.size(); ++i) {
      int shown = s.per_process_pid == -1 ? -1 : s.pids[i];
      EXPECT_EQ(alive[i + 1], tag(shown)) << "collection " << n;
    }
    auto rec = collectors->Record("srv");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->status, !s.sleeping_after) << "collection " << n;
    EXPECT_EQ(rec->new_thread_num, s.new_after) << "collection " << n;
  }
  EXPECT_EQ(log.Count("thread num more than threshold: 5, process tag be set as -1, name: srv"), 3);
  EXPECT_EQ(log.Count("process recovery from sleep state, Name: srv, stable proc num 6"), 1);
  EXPECT_EQ(log.Count("process recovery from sleep state, Name: srv, stable proc num 2"), 1);

  // Ids not seen for more than an hour count as new again.
  env.Advance(hours(1) + seconds(1));
  procs.Only(Srv({40, 41}));
  (void)Pass();
  EXPECT_EQ(collectors->Record("srv")->new_thread_num, 2);
  // A name that stops matching keeps its record (and tag) up to 8 hours, then starts new.
  procs.Only({});
  env.Advance(hours(7));
  EXPECT_EQ(AliveTags(Pass()), (std::vector<std::string>{tag(41)}));
  env.Advance(hours(1) + seconds(1));
  EXPECT_EQ(AliveTags(Pass()), (std::vector<std::string>{"process=srv,type=cmd"}));
  EXPECT_EQ(collectors->Record("srv"), nullptr);
}

TEST_F(ProcessCollectorsTest, APassWhoseOnlyMatchVanishedIsNoStablePass) {
  assignments.SetProcesses({Monitor("srv", 1)});
  Make();
  for (std::vector<int> pids : {std::vector<int>{1}, {10, 11, 12, 13, 14, 15}, {20}}) {
    procs.Only(Srv(pids));
    (void)Pass();
    env.Advance(seconds(60));
  }
  ASSERT_FALSE(collectors->Record("srv")->status) << "asleep: six new ids, then a new one";
  // The only match exits between the listing and its figures.
  std::vector<FakeProc> gone = Srv({20});
  gone[0].vanished = true;
  procs.Only(gone);
  MetricValues vs = Pass();
  ASSERT_EQ(vs.size(), 1u);
  EXPECT_EQ(vs[0]->Metric, "sys.host.process.alive");
  EXPECT_EQ(vs[0]->Tags, "process=srv,type=cmd");
  EXPECT_EQ(vs[0]->Value, 0);
  EXPECT_FALSE(collectors->Record("srv")->status) << "still asleep";
  EXPECT_EQ(log.Count("process recovery from sleep state"), 0);
  EXPECT_EQ(log.Count("get process bytes empty: srv"), 1);
  // The next pass with the known id is a stable one.
  env.Advance(seconds(60));
  procs.Only(Srv({20}));
  (void)Pass();
  EXPECT_TRUE(collectors->Record("srv")->status);
  EXPECT_EQ(log.Count("process recovery from sleep state, Name: srv, stable proc num 1"), 1);
}

TEST_F(ProcessCollectorsTest, AliveSeriesOfPidsThatNoLongerMatchAreDeleted) {
  assignments.SetProcesses({Monitor("srv", 1)});
  auto& pc = Make();
  auto series = [&] {
    std::set<std::string> out;
    for (const auto& f : registry.Gather()) {
      if (f.name != "sys_host_process_alive") continue;
      for (const auto& s : f.samples) {
        std::string pid, process;
        for (const auto& [k, v] : s.labels) (k == "pid" ? pid : process) = v;
        out.insert(process + "/" + pid + "=" + std::to_string(static_cast<int>(s.value)));
      }
    }
    return out;
  };
  using Set = std::set<std::string>;
  procs.Only(Srv({10, 11}));
  (void)Pass();
  EXPECT_EQ(series(), (Set{"srv/10=1", "srv/11=1"}));
  procs.Only(Srv({11, 12}));
  (void)Pass();
  EXPECT_EQ(series(), (Set{"srv/11=1", "srv/12=1"}));
  procs.Only({});
  (void)Pass();
  EXPECT_EQ(series(), (Set{"srv/=0"}));
  procs.Only(Srv({13}));
  (void)Pass();
  EXPECT_EQ(series(), (Set{"srv/13=1"}));
  // A name no longer monitored loses its series.
  assignments.SetProcesses({Monitor("web", 2)});
  (void)Pass();
  EXPECT_EQ(series(), (Set{"web/=0"}));
  EXPECT_EQ(pc.ProProcessAlive->Size(), 1u);
}

TEST_F(ProcessCollectorsTest, AnUnreadableProcessListGivesAnEmptyList) {
  assignments.SetProcesses({Monitor("srv", 1)});
  ProcessOptions o;
  Make(o);
  std::filesystem::remove_all(procs.root());
  CollectorResult r = testing::AwaitOn(loop, collectors->ProcessMetricsSafe());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(log.CountAt("ERROR", "[ProcessMetricsSafe] get all process info failed, err:"), 1);
  EXPECT_FALSE(testing::AwaitOn(loop, collectors->ProcessStatus()).has_value());
  EXPECT_EQ(log.CountAt("ERROR", "[ProcessStatus] get all process info failed, err:"), 1);
}

TEST_F(ProcessCollectorsTest, StatusCountsStatesAndSkipsKernelThreadsAndExitedProcesses) {
  procs.Add({.pid = 1, .state = 'S', .ppid = 0});
  procs.Add({.pid = 2, .state = 'S', .ppid = 0});  // kthreadd itself is no child of 2
  procs.Add({.pid = 3, .state = 'R', .ppid = 2});  // kernel thread
  procs.Add({.pid = 4, .state = 'I', .ppid = 2});
  procs.Add({.pid = 10, .state = 'R'});
  procs.Add({.pid = 11, .state = 'D'});
  procs.Add({.pid = 12, .state = 'Z'});
  procs.Add({.pid = 13, .state = 'T'});  // counted, not sent
  procs.tree.Write("proc/14/README", "listed, but exited during the walk");
  procs.tree.Write("proc/15/stat", "15 (bad) S\n");  // unreadable figures: logged, skipped
  Make();
  CollectorResult r = testing::AwaitOn(loop, collectors->ProcessStatus());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count.status.r", ""), 1);
  EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count.status.d", ""), 1);
  EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count.status.s", ""), 2);
  EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count.status.z", ""), 1);
  EXPECT_EQ(log.CountAt("DEBUG", "[processStatus] kernel process"), 2);
  EXPECT_EQ(log.CountAt("ERROR", "[processStatus] get process status failed, err:"), 1);

  // Only sleeping processes: R, D and Z are sent as 0.
  procs.Only({{.pid = 20, .state = 'S'}, {.pid = 21, .state = 'S'}});
  r = testing::AwaitOn(loop, collectors->ProcessStatus());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count.status.s", ""), 2);
  for (const char* m : {"sys.host.process.count.status.r", "sys.host.process.count.status.d",
                        "sys.host.process.count.status.z"}) {
    EXPECT_EQ(testing::ValueOf(*r, m, ""), 0) << m;
  }
}

TEST_F(ProcessCollectorsTest, ThreadCountAndItsShareOfPidMax) {
  procs.Add({.pid = 1, .tasks = {1}});
  procs.Add({.pid = 7, .tasks = {7, 8, 9}});
  procs.tree.Write("proc/30/README", "exited: no task directory");
  Make();
  struct Case {
    std::optional<std::string> pid_max;  // nullopt: the file is missing
    std::optional<double> percent;       // nullopt: no list
  };
  const Case cases[] = {
      {"400\n", 1.0},  // 4 of 400
      {"4194304", 0.0},
      {"3", 133.3},
      {"0\n", std::nullopt},
      {"-5", std::nullopt},
      {"many", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string desc = c.pid_max ? "\"" + *c.pid_max + "\"" : "missing";
    if (c.pid_max) {
      procs.tree.Write("proc/sys/kernel/pid_max", *c.pid_max);
    } else {
      procs.tree.Remove("proc/sys/kernel/pid_max");
    }
    CollectorResult r = testing::AwaitOn(loop, collectors->ProcessPercent());
    ASSERT_EQ(r.has_value(), c.percent.has_value()) << desc;
    if (!r) continue;
    EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count", ""), 4) << desc;
    EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.count.percent", ""), *c.percent) << desc;
  }
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][ProcessPercent] get process percent failed:"), 5);
}

TEST_F(ProcessCollectorsTest, CpuTableAnswersOnlyForTheSameProcess) {
  procs.Add({.pid = 10, .start = 500});
  procs.Add({.pid = 11, .start = 600});
  auto& pc = Make();
  ProcessCpuTable& t = pc.CpuTable();
  t.AddProcessStat(10, 500, 25.5);
  t.AddProcessStat(11, 600, 3);
  t.AddProcessStat(12, 700, 9);  // exited since
  ASSERT_TRUE(pc.GetProcessStat(10).ok());
  EXPECT_EQ(*pc.GetProcessStat(10), 25.5);
  // Pid 11 now names another process.
  procs.Add({.pid = 11, .start = 900});
  auto reused = pc.GetProcessStat(11);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error(), "[GetProcessStat] GProcessCPUMap no this pid");
  EXPECT_FALSE(pc.GetProcessStat(12).ok());
  EXPECT_FALSE(pc.GetProcessStat(99).ok());
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][GetProcessStat] Pid is not existed."), 3);
  EXPECT_EQ(t.DropGone(), 2u);
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(*pc.GetProcessStat(10), 25.5);
}

// The common-process sampler reads every candidate, pauses once, and reads them again.
TEST_F(ProcessCollectorsTest, CommonSamplerMeasuresAllCandidatesOverOneSharedPause) {
  std::vector<FakeProc> ps = {
      {.pid = 10, .cmdline = std::string("/usr/bin/srv\0", 13), .cpu_ticks = 1000},
      {.pid = 11, .cmdline = std::string("python\0/opt/app.py\0", 20), .cpu_ticks = 5000},
      {.pid = 12, .cmdline = std::string("/bin/bash\0", 10), .cpu_ticks = 100},  // no candidate
      {.pid = 13, .cmdline = std::string("srv-helper\0", 11), .cpu_ticks = 7},   // exits
  };
  for (const auto& p : ps) procs.Add(p);
  assignments.SetProcesses({Monitor("srv", 1), Monitor("app.py", 2)});
  auto& pc = Make();
  pc.CpuTable().AddProcessStat(77, 1, 50);  // a process gone long ago
  const MonoTime t0 = env.Mono();
  testing::StartedVoid run(loop, pc.UpdateCommonProcessStat());
  loop.RunFor(milliseconds(999));
  ASSERT_FALSE(run.done());
  // During the pause: 150 and 20 ticks of 100 per second.
  ps[0].cpu_ticks += 150;
  ps[1].cpu_ticks += 20;
  ps[2].cpu_ticks += 100;
  for (int i : {0, 1, 2}) procs.Add(ps[i]);
  procs.Remove(13);
  loop.RunFor(milliseconds(1));
  ASSERT_TRUE(run.done());
  EXPECT_EQ(env.Mono() - t0, seconds(1));
  EXPECT_EQ(*pc.GetProcessStat(10), 150.0);  // more than one busy CPU
  EXPECT_EQ(*pc.GetProcessStat(11), 20.0);
  EXPECT_FALSE(pc.GetProcessStat(12).ok());
  EXPECT_EQ(pc.CpuTable().Size(), 2u) << "not measured: 12; exited: 13, 77";
}

TEST_F(ProcessCollectorsTest, AgentSamplerMeasuresTheAgentAndTheUpdater) {
  procs.Add({.pid = 5, .cpu_ticks = 10});
  procs.Add({.pid = 6, .cpu_ticks = 10});
  Result<int> updater = Error{"process not exist"};
  ProcessOptions o;
  o.self_pid = 5;
  o.updater_pid = [&]() -> Task<Result<int>> { co_return updater; };
  auto& pc = Make(o);
  for (int round = 0; round < 2; ++round) {
    testing::StartedVoid run(loop, pc.UpdateProcessStat());
    procs.Add({.pid = 5, .cpu_ticks = 10 + 5 * (round + 1u)});
    procs.Add({.pid = 6, .cpu_ticks = 10 + 30 * (round + 1u)});
    loop.RunFor(seconds(1));
    ASSERT_TRUE(run.done());
    EXPECT_EQ(*pc.GetProcessStat(5), 5.0);
    EXPECT_EQ(pc.GetProcessStat(6).ok(), round == 1) << round;
    if (round == 1) {
      EXPECT_EQ(*pc.GetProcessStat(6), 30.0);
    }
    updater = 6;
  }
}

// With the readings on the pool, the figures still land in the table (stored on the loop: the
// loop-thread checks of debug builds catch a pool job that writes the table itself), and an
// entry of an exited process is dropped.
TEST_F(ProcessCollectorsTest, SamplerOnThePoolStoresItsFiguresOnTheLoop) {
  procs.Add({.pid = 5, .cpu_ticks = 10});
  WorkPool pool(loop, 1);
  ProcessOptions o;
  o.self_pid = 5;
  o.pool = &pool;
  auto& pc = Make(o);
  pc.CpuTable().AddProcessStat(77, 1, 50);  // a process gone long ago
  testing::StartedVoid run(loop, pc.UpdateProcessStat());
  loop.RunFor(milliseconds(500));  // the first reading is taken
  ASSERT_FALSE(run.done());
  procs.Add({.pid = 5, .cpu_ticks = 40});
  loop.RunFor(milliseconds(500));
  ASSERT_TRUE(run.done());
  ASSERT_TRUE(pc.GetProcessStat(5).ok());
  EXPECT_EQ(*pc.GetProcessStat(5), 30.0);
  EXPECT_EQ(pc.CpuTable().Size(), 1u) << "77 dropped";
}

// This machine's /proc through the pool: the shape of the values, not the values.
TEST(RealProcesses, CollectorsOnThisMachine) {
  testing::LogCapture log;
  metrics::Registry registry;
  Assignments assignments;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  assignments.SetProcesses({Monitor(self, 1)});
  SimEnv env(std::chrono::system_clock::now());
  EventLoop loop(env);
  WorkPool pool(loop, 1);
  ProcessCollectors pc(loop, registry, assignments, {.pool = &pool});
  testing::AwaitOn(loop, pc.UpdateProcessStat());
  ASSERT_TRUE(pc.GetProcessStat(static_cast<int>(::getpid())).ok());

  CollectorResult r = testing::AwaitOn(loop, pc.ProcessMetricsSafe());
  ASSERT_TRUE(r.has_value());
  const std::string tag = "process=" + self + ",pid=" + std::to_string(::getpid()) + ",type=cmd";
  EXPECT_GE(testing::ValueOf(*r, "sys.host.process.open.file", tag), 3);
  EXPECT_GE(testing::ValueOf(*r, "sys.host.process.etime", tag), 0);
  EXPECT_GE(testing::ValueOf(*r, "sys.host.process.cpu.usage", tag), 0);
  EXPECT_GT(testing::ValueOf(*r, "sys.host.process.rss", tag), 0);
  EXPECT_GE(testing::ValueOf(*r, "sys.host.process.memory.usage", tag), 0);
  EXPECT_EQ(testing::ValueOf(*r, "sys.host.process.alive", tag), 1);

  CollectorResult st = testing::AwaitOn(loop, pc.ProcessStatus());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->size(), 4u);
  EXPECT_GE(testing::ValueOf(*st, "sys.host.process.count.status.r", "") +
                testing::ValueOf(*st, "sys.host.process.count.status.s", ""),
            1)
      << "this process runs or sleeps";
  CollectorResult pct = testing::AwaitOn(loop, pc.ProcessPercent());
  ASSERT_TRUE(pct.has_value());
  EXPECT_GE(testing::ValueOf(*pct, "sys.host.process.count", ""), 2) << "this test's threads";
  EXPECT_GT(testing::ValueOf(*pct, "sys.host.process.count.percent", ""), 0);
  // Other processes of this name (another run of these tests) may have no CPU figure yet, and
  // processes that exit during the walk (parallel tests) are skipped with their line; every other
  // figure of every process is readable here.
  EXPECT_EQ(log.CountAt("ERROR", ""),
            log.CountAt("ERROR", "GetProcessStat") + log.CountAt("ERROR", "cpu.usage failed") +
                log.CountAt("ERROR", "/cmdline: no such file or directory"))
      << log.Text();
}

}  // namespace
}  // namespace agent::collectors
