// The agent's entry point: command line, start-up in its fixed order, and the stop signal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/agent.h"
#include "app/cli.h"
#include "config/config.h"
#include "log/log.h"

using namespace agent;

namespace {

std::string WorkingDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Stop signals are taken by the main flow only; every thread started later inherits the mask.
  BlockStopSignals();

  std::vector<std::string> args(argv, argv + argc);
  const std::string default_config = DefaultConfigPath(args.empty() ? "agent" : args[0], WorkingDir());
  Options opt;
  std::string usage;
  switch (ParseCommandLine(args, default_config, opt, usage)) {
    case ParseOutcome::kHelp:
      std::cerr << usage;
      return 0;
    case ParseOutcome::kError:
      std::cerr << usage;
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  if (opt.version) {
    std::cout << kVersion << std::endl;
    return 0;
  }

  ConfigHolder config;
  if (opt.upload) {
    LoadConfig(config, opt.config, false);
    return OneShotUpload(config.Get()->Http.ListenPort, opt.data);
  }

  LoadConfig(config, opt.config, true);
  // The access token is a setting only; the binary carries no key of its own.
  if (config.Get()->Transfer.Token.empty()) {
    PLOG("[WARN][config][LoadConfig] transfer token is not configured, transfer requests carry an empty token");
  }
  {
    const LogConfig& l = config.Get()->Log;
    log::InitLogger(l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Loglevel);
  }

  Agent app(config);
  app.InitNameService();
  if (!HasLocalAddress(config.Get()->Ip)) {
    PLOG("[INFO][main][main] ip is not configured,resolve it");
  }
  app.StartConnectionCaches();
  app.StartSendPipeline();
  app.BuildCollection();
  app.StartReplayers();
  app.StartHeartbeat();
  app.StartLogCleaner();
  app.Collect();
  app.TotalMemoryKb();

  std::cout << EnvOrEmpty("http_proxy") << "\n" << EnvOrEmpty("https_proxy") << "\n";
  std::cout << "[main] start agent success" << std::endl;
  INFOF("[main] start agent success");

  CatchFatalInfo(config.Get()->Log.Logdir);

  const std::string sig = WaitForStop();
  PLOGF("[main] stop begin.Signal: %v\n", sig);
  INFOF("[main] stop agent.Signal: %v\n", sig);
  PLOG("[main] stopping agent ok");
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The started tasks end with the process; there is no orderly teardown.
  std::_Exit(0);
}
