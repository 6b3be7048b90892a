// The agent's entry point: command line, start-up in its fixed order, and the stop signal.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/agent.h"
#include "app/cli.h"
#include "base/event_loop.h"
#include "base/file.h"
#include "base/memory.h"
#include "base/pool.h"
#include "base/task.h"
#include "config/config.h"
#include "fetch/fetcher.h"
#include "http/server.h"
#include "log/log.h"

using namespace agent;

namespace {

std::string WorkingDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void ReportTaskFailure(const char* what) {
  ERRORF("[main] a task ended by an exception: %s", std::string(what));
}

// System paths the agent reads and writes may be pointed elsewhere through the environment (the
// end-to-end tests use fixtures); AGENT_SELF_LIMITS=off leaves priority and control groups alone;
// AGENT_REPLAY_PAUSE shortens the spool replay's pacing.
AgentOptions OptionsFromEnvironment() {
  AgentOptions opts;
  auto set = [](const char* name, std::string& to) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') to = v;
  };
  set("AGENT_SSHD_CONFIG", opts.local_ip.sshd_config);
  set("AGENT_CGROUP_MOUNTS", opts.cgroup.mounts);
  set("AGENT_CGROUP_SELF", opts.cgroup.self_cgroup);
  set("AGENT_TASK_DIR", opts.cgroup.task_dir);
  if (const char* v = std::getenv("AGENT_SELF_LIMITS"); v != nullptr && std::string(v) == "off") {
    opts.self_limits = false;
  }
  // AGENT_REPLAY_PAUSE: bound of the spool replay's random pauses in seconds (33 when unset);
  // 1 makes replay go on without pauses.
  if (const char* v = std::getenv("AGENT_REPLAY_PAUSE"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long bound = std::strtol(v, &end, 10);
    if (*end == '\0' && bound >= 1 && bound <= 3600) opts.replay.pause_bound = bound;
  }
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  // The download helper mode: the agent runs itself as a short-lived child for each HTTP request,
  // so the daemon never loads an HTTP client.
  if (argc > 1 && std::string(argv[1]) == fetch::kFetchFlag)
    return fetch::FetchMain(std::vector<std::string>(argv, argv + argc));

  // One malloc arena for the loop, the logger and the small pool: a second arena would keep pages
  // of its own resident for threads that allocate little; large buffers go in mappings of their
  // own, given back when freed.
  mallopt(M_ARENA_MAX, 1);
  TuneAllocator();
  pthread_setname_np(pthread_self(), "agent");

  std::vector<std::string> args(argv, argv + argc);
  const std::string default_config =
      DefaultConfigPath(args.empty() ? "agent" : args[0], WorkingDir());
  Options opt;
  std::string usage;
  switch (ParseCommandLine(args, default_config, opt, usage)) {
    case ParseOutcome::kHelp:
      PrintErr(usage);
      return 0;
    case ParseOutcome::kError:
      PrintErr(usage);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  if (opt.version) {
    PrintOut(std::string(kVersion) + "\n");
    return 0;
  }

  ConfigHolder config;
  if (opt.upload) {
    if (Status st = LoadConfig(config, opt.config, false); !st.ok()) {
      PLOG(st.error());
      return 1;
    }
    return OneShotUpload(config.Get()->Http.ListenPort, opt.data);
  }

  // The stop signals are taken by the loop: they are blocked here, before any thread exists, so
  // every thread started later inherits the mask.
  EventLoop loop;
  if (!loop.ok()) {
    PLOG("[main] cannot create the event loop");
    return 1;
  }
  int stop_signal = 0;
  if (Status st = loop.HandleSignals({SIGINT, SIGTERM, SIGQUIT},
                                     [&](int sig) {
                                       if (stop_signal != 0) return;  // the first one counts
                                       stop_signal = sig;
                                       loop.Stop();
                                     });
      !st.ok()) {
    PLOG("[main] cannot handle the stop signals:", st.error());
    return 1;
  }

  if (Status st = LoadConfig(config, opt.config, true); !st.ok()) {
    PLOG(st.error());
    return 1;
  }
  {
    const LogConfig& l = config.Get()->Log;
    if (Status st = log::InitLogger(l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Loglevel);
        !st.ok()) {
      std::printf("Init Logger fail: %s\n", st.error().c_str());
      std::fflush(stdout);
      return 255;
    }
  }
  SetTaskErrorReporter(&ReportTaskFailure);

  // Every descriptor the system allows: the HTTP listeners size their connection limits from it.
  http::RaiseDescriptorLimit();
  WorkPool pool(loop, 2, "agent-pool");
  Agent app(loop, pool, config, OptionsFromEnvironment());
  Scope main_scope(loop);
  main_scope.Spawn(app.Start());
  loop.Run();                  // until a stop signal
  if (app.exit_code() != 0) {  // a start-up step failed for good (reported)
    log::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(app.exit_code());
  }

  // Nothing collected is lost: the queue and the batch in flight go to the spool first.
  app.Stop();
  const std::string sig = SignalName(stop_signal);
  PLOGF("[main] stop begin.Signal: %v\n", sig);
  INFOF("[main] stop agent.Signal: %v\n", sig);
  PLOG("[main] stopping agent ok");
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Whatever still runs on other threads ends with the process.
  std::_Exit(0);
}
