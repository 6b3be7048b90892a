// The profiling pages under "/debug/pprof/": an index, a CPU profile that pprof reads
// ("profile?seconds=N", gperftools' profiler, loaded when first used), the allocator's
// statistics ("heap"), the command line ("cmdline"), the agent's threads with name and state
// ("threads"); the other named profiles answer 501. All answer on the loopback listener only.
#pragma once

#include <string>

#include "base/event_loop.h"
#include "http/router.h"

namespace agent::http {

struct PprofOptions {
  std::string proc_root = "/proc";
  std::string tmp_dir = "/tmp";  // where a CPU profile is written while it runs
  std::string profiler_lib = "libprofiler.so.0";
};

void AddPprofRoutes(Router& router, EventLoop& loop, PprofOptions opts = {});

}  // namespace agent::http
