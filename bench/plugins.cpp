// Plugins: the cost of one run over spawning the script directly, and one synchronisation cycle
// with 200 assigned plugins and 500 entries in the plugin directory.
#include "plugins/plugins.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "base/cmd.h"
#include "base/file.h"
#include "base/md5.h"
#include "log/log.h"

namespace agent::plugins {
namespace {

// Drops whatever a plugin run delivers, so no sending cost enters the measured time. StringUpdate
// answers Ok, so the caller sees an accepted send.
class NullSender : public PluginSender {
 public:
  Task<void> Deliver(std::vector<MetricValue>) override { co_return; }
  Task<Status> StringUpdate(std::vector<StringValue>) override { co_return Status::Ok(); }
};

// Fills the HbsApi parameter of Plugins. The benchmarks hand their reply straight to Apply, and a
// call that did arrive here would get an error, not an empty reply that could pass for "nothing
// assigned".
class NoHbs : public HbsApi {
 public:
  Task<Result<zantor3lite::MonitorItemsResponse>> MinePlugins(std::string) override {
    co_return Error{"unused"};
  }
  Task<Result<zantor3lite::HeartbeatAliveResponse>> MineHeartbeatAlive(int64_t,
                                                                       std::string) override {
    co_return Error{"unused"};
  }
  Task<Result<zantor3lite::KernelLogConfResponse>> MineKernelLogKeywords(std::string) override {
    co_return Error{"unused"};
  }
  Task<Status> ReportVersion(std::string, std::string) override { co_return Error{"unused"}; }
};

// Returns the new directory's path, or an empty string if it could not be created.
std::string TempDir(const char* tag) {
  // Must be a writable std::string: mkdtemp replaces the XXXXXX in place, and the same buffer is
  // then returned.
  std::string t =
      (std::filesystem::temp_directory_path() / (std::string("bench-") + tag + "-XXXXXX")).string();
  return ::mkdtemp(t.data()) ? t : "";
}

GlobalConfig Config(const std::string& dir) {
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.2";
  cfg.Plugin.Dir = dir;
  return cfg;
}

// Runs one task to its end on the loop, for at most 30 seconds, and discards its result. Callers
// that care about success have to look elsewhere, as BM_PluginRun does with the failure map.
template <class T>
void Drive(EventLoop& loop, Task<T> task) {
  Scope scope(loop);
  bool done = false;
  // The lambda captures nothing: the task and the flag pointer are parameters, so they are kept in
  // the coroutine frame and do not depend on the closure object.
  auto wrap = [](Task<T> t, bool* d) -> Task<void> {
    co_await t;
    *d = true;
  };
  scope.Spawn(wrap(std::move(task), &done));
  loop.RunUntil([&] { return done; }, std::chrono::seconds(30));
}

// Prints an empty JSON array: valid output that carries no metrics, which leaves mainly the cost
// of the run itself.
const char* kScript = "#!/bin/sh\necho '[]'\n";

// The script spawned directly (no shell in between), its output read, its exit reaped.
void BM_SpawnScriptDirectly(benchmark::State& state) {
  const std::string dir = TempDir("spawn");
  const std::string path = dir + "/empty.sh";
  (void)WriteFile(path, kScript, 0755);
  EventLoop loop;
  for (auto _ : state) {
    // Built anew for each iteration because the spec is moved into RunCommand.
    CommandSpec cmd;
    cmd.argv = {path};
    cmd.program = path;
    cmd.limit = std::chrono::seconds(30);
    Drive(loop, RunCommand(loop, std::move(cmd)));
  }
  std::filesystem::remove_all(dir);
}
// Wall time, since much of the work happens in the child process and the CPU time of this thread
// would miss it.
BENCHMARK(BM_SpawnScriptDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole plugin run of the same script: digest check, run, decode, timeout point, figures.
void BM_PluginRun(benchmark::State& state) {
  log::SetLogLevel("ERROR");
  const std::string dir = TempDir("run");
  (void)WriteFile(dir + "/empty.sh", kScript, 0755);
  EventLoop loop;
  ConfigHolder config(Config(dir));
  fetch::ProcessFetcher fetcher(loop);
  NullSender sender;
  PluginStats stats;
  PluginRunner runner(loop, config, fetcher, sender, stats);
  MonitorItem item;
  item.set_scriptname("empty.sh");
  // Taken from the same constant that was written to empty.sh, so the digest matches the file.
  // Changing one without the other would make the digest check fail.
  item.set_scriptmd5(Md5Hex(kScript));
  item.set_metricname("bench.empty");
  item.set_frequency(60);
  for (auto _ : state) Drive(loop, runner.PluginRun(item));
  // Drive drops the results, so a failed run shows up only here, once the loop has ended.
  if (!stats.GetFailedNumMap().empty()) state.SkipWithError("a run failed");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PluginRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 plugins of 2 or 3 scripts each (500 files), all in the directory.
zantor3lite::MonitorItemsResponse Assignment(const std::string& dir, bool make_files) {
  zantor3lite::MonitorItemsResponse r;
  int file = 0;
  for (int i = 0; i < 200; ++i) {
    // 100 plugins of 3 scripts and 100 of 2 give 300 + 200 = 500 files. The counter runs on across
    // plugins, so names are unique: plugin 0 has files 0 to 2, plugin 100 starts at file 300.
    const int files = i < 100 ? 3 : 2;
    std::string names, sums;
    for (int f = 0; f < files; ++f, ++file) {
      const std::string name = "plugin_" + std::to_string(file) + ".sh";
      if (make_files) (void)WriteFile(dir + "/" + name, "x");
      if (f) {
        names += ',';
        sums += ',';
      }
      names += name;
      // The two lists stay parallel, the n-th digest belonging to the n-th name. The digest is
      // that of the name, not of the content "x".
      sums += Md5Hex(name);
    }
    MonitorItem* m = r.add_monitoritems();
    m->set_scriptname(names);
    m->set_scriptmd5(sums);
    m->set_frequency(60);
  }
  return r;
}

// A cycle with nothing to change: 500 entries listed and matched, 200 keys already scheduled.
void BM_SyncSteady(benchmark::State& state) {
  log::SetLogLevel("ERROR");
  const std::string dir = TempDir("sync");
  const auto reply = Assignment(dir, true);
  // Schedulers get a simulated environment, and this function never runs the loop itself.
  SimEnv env;
  EventLoop loop(env);
  ConfigHolder config(Config(dir));
  fetch::ProcessFetcher fetcher(loop);
  NullSender sender;
  PluginStats stats;
  PluginRunner runner(loop, config, fetcher, sender, stats);
  NoHbs hbs;
  Assignments assignments;
  Plugins plugins(loop, config, hbs, assignments, runner, nullptr);
  // The first call does the setup outside the timing, so that the loop below measures repeats of
  // the same reply.
  plugins.Apply(reply);
  for (auto _ : state) plugins.Apply(reply);
  if (plugins.schedulers().size() != 200 || ListDir(dir)->size() != 500)
    state.SkipWithError("unexpected state");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncSteady)->Unit(benchmark::kMillisecond);

// The first cycle: 200 schedulers started, 300 stray entries removed from the 500.
void BM_SyncFresh(benchmark::State& state) {
  log::SetLogLevel("ERROR");
  const std::string dir = TempDir("fresh");
  const auto full = Assignment(dir, false);
  // 200 of the 500 files stay: the first script of each plugin.
  zantor3lite::MonitorItemsResponse reply = full;
  // Every name list holds at least two scripts, so a comma is found:
  // "plugin_0.sh,plugin_1.sh,plugin_2.sh" becomes "plugin_0.sh". The digest is replaced too, to
  // keep one digest per name.
  for (auto& m : *reply.mutable_monitoritems()) {
    const std::string first = m.scriptname().substr(0, m.scriptname().find(','));
    m.set_scriptname(first);
    m.set_scriptmd5(Md5Hex(first));
  }
  SimEnv env;
  EventLoop loop(env);
  ConfigHolder config(Config(dir));
  fetch::ProcessFetcher fetcher(loop);
  NullSender sender;
  PluginStats stats;
  PluginRunner runner(loop, config, fetcher, sender, stats);
  NoHbs hbs;
  Assignments assignments;
  for (auto _ : state) {
    state.PauseTiming();
    // Apply removes 300 files, so the full set is written again before each iteration. The
    // returned reply is not needed.
    Assignment(dir, true);
    auto plugins = std::make_unique<Plugins>(loop, config, hbs, assignments, runner, nullptr);
    // The removal lines go to standard output: keep them out of the report.
    std::fflush(stdout);
    // Redirects the descriptor itself, which catches both stdio and iostream output. The flush
    // before it keeps earlier report text from ending up in /dev/null.
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    state.ResumeTiming();
    plugins->Apply(reply);
    state.PauseTiming();
    // Flushed while descriptor 1 still points to /dev/null; otherwise buffered removal lines would
    // appear in the report once it is restored.
    std::cout.flush();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    if (plugins->schedulers().size() != 200 || ListDir(dir)->size() != 200)
      state.SkipWithError("unexpected state");
    // Destroyed while the clock is stopped, so tearing down 200 schedulers is not counted.
    plugins.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncFresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::plugins

BENCHMARK_MAIN();
