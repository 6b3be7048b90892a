/*
 * Serves the agent's profiling pages: a timed CPU profile, allocator statistics, the command line
 * and the thread list. AddPprofRoutes binds each page to a function that builds its answer at
 * once, except the CPU profile, a coroutine that starts the profiler, waits on the event loop and
 * then returns the written file. One process-wide Profiler holds the loaded library and the
 * `running` flag, so routers that both carry these routes share a single profile at a time.
 */
#include "http/pprof.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "log/log.h"

namespace agent::http {

namespace {

constexpr int kDefaultSeconds = 30;
// The 400 answer in CpuProfile spells out this limit as 600, so the two have to change together.
constexpr int kMaxSeconds = 600;

// The links are relative: "heap" leads to "/debug/pprof/heap" only because the page's own path
// ends in a slash.
const char* const kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of the agent<br>\n"
    "<a href=\"heap\">heap</a>: statistics of the memory allocator<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile (pprof format); seconds=N<br>\n"
    "<a href=\"threads\">threads</a>: the agent's threads with name and state<br>\n"
    "</body></html>\n";

HttpResponse NotAvailable() { return TextResponse(501, "profile not available in this agent\n"); }

// gperftools' CPU profiler, loaded on first use so that agents that never profile do not carry
// it.
struct Profiler {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  std::string error;
  bool running = false;
};

// Tries the load once per process and keeps the outcome: a later call with another `lib` gets the
// first result, and a failed load stays failed until a restart. A non-empty `error` marks failure.
// The library is not closed, so the two function pointers stay valid.
Profiler& LoadProfiler(const std::string& lib) {
  static Profiler p;
  static bool tried = false;
  if (tried) return p;
  tried = true;
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    p.error = dlerror();
    return p;
  }
  p.start = reinterpret_cast<int (*)(const char*)>(dlsym(h, "ProfilerStart"));
  p.stop = reinterpret_cast<void (*)()>(dlsym(h, "ProfilerStop"));
  if (!p.start || !p.stop) p.error = "profiler symbols missing in " + lib;
  return p;
}

// `opts` is taken by value and so lives in the coroutine frame across the wait; `req` is read only
// before it.
Task<HttpResponse> CpuProfile(EventLoop& loop, PprofOptions opts, const HttpRequest& req) {
  int seconds = kDefaultSeconds;
  std::string s = QueryValue(req, "seconds");
  if (!s.empty()) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    // "12x" stops at 'x' and "abc" at 'a', so both are refused, as are 0 and 601. A number too
    // large for long comes back as LONG_MAX and fails the upper limit, so the cast to int below
    // cannot overflow.
    if (*end != '\0' || v <= 0 || v > kMaxSeconds)
      co_return TextResponse(400, "bad seconds: want a whole number from 1 to 600\n");
    seconds = static_cast<int>(v);
  }
  Profiler& prof = LoadProfiler(opts.profiler_lib);
  if (!prof.error.empty())
    co_return TextResponse(500, "Could not enable CPU profiling: " + prof.error + "\n");
  if (prof.running)
    co_return TextResponse(500, "Could not enable CPU profiling: profiling already in use\n");
  std::string path = opts.tmp_dir + "/agent-cpu-XXXXXX";
  // mkstemp replaces the XXXXXX in `path` with the name it created. The descriptor is not needed,
  // as the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) co_return TextResponse(500, "Could not enable CPU profiling: cannot create file\n");
  close(fd);
  if (!prof.start(path.c_str())) {
    unlink(path.c_str());
    co_return TextResponse(500, "Could not enable CPU profiling: profiler refused to start\n");
  }
  // Set before the wait because the loop handles other requests meanwhile; a second profile
  // request then finds it true and gets a 500. No suspension lies between the test and this line,
  // so a plain bool is enough.
  prof.running = true;
  auto wait = [&loop, seconds](std::function<void(bool)> done) {
    loop.After(std::chrono::seconds(seconds), [done] { done(true); });
  };
  auto pause = AwaitCallback<bool>(wait);
  co_await pause;
  // The profile must be stopped before the file is read, since stopping writes out the remaining
  // samples.
  prof.stop();
  prof.running = false;
  Result<std::string> data = ReadFile(path);
  unlink(path.c_str());
  if (!data.ok()) co_return TextResponse(500, "Could not read the CPU profile\n");
  HttpResponse r;
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  r.body = std::move(*data);
  co_return r;
}

HttpResponse Heap() {
  std::string out;
  struct mallinfo2 mi = mallinfo2();
  // Nine numbers of up to 20 digits and about 105 characters of labels make some 285 bytes, so 512
  // cannot cut the text short.
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "# mallinfo2\narena %zu\nordblks %zu\nsmblks %zu\nhblks %zu\nhblkhd %zu\n"
                "fsmblks %zu\nuordblks %zu\nfordblks %zu\nkeepcost %zu\n\n# malloc_info\n",
                mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.fsmblks, mi.uordblks,
                mi.fordblks, mi.keepcost);
  out += buf;
  char* xml = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&xml, &len);
  if (f) {
    malloc_info(0, f);
    // `xml` and `len` are settled once the stream is closed, so they are read after fclose; the
    // buffer then belongs to this function and is freed here.
    std::fclose(f);
    out.append(xml, len);
    std::free(xml);
  }
  return TextResponse(200, std::move(out));
}

HttpResponse Cmdline(const std::string& proc_root) {
  Result<std::string> text = ReadFile(proc_root + "/self/cmdline");
  if (!text.ok()) return TextResponse(500, text.error() + "\n");
  // The kernel ends each argument with a NUL. Just the trailing ones are dropped, so those between
  // the arguments remain in the answer.
  std::string s = std::move(*text);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return TextResponse(200, std::move(s));
}

HttpResponse Threads(const std::string& proc_root) {
  const std::string dir = proc_root + "/self/task";
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) return TextResponse(500, names.error() + "\n");
  std::string out = "tid\tname\tstate\n";
  int count = 0;
  for (const std::string& tid : *names) {
    Result<std::string> comm = ReadFile(dir + "/" + tid + "/comm");
    Result<std::string> stat = ReadFile(dir + "/" + tid + "/stat");
    if (!comm.ok() || !stat.ok()) continue;  // ended meanwhile
    std::string name = *comm;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    char state = '?';
    // A thread name may itself contain ')', so the last one ends the name. In "42 (io) 1) S 1" it
    // is at index 9, and the state 'S' stands two further on, at 11.
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size()) state = (*stat)[close + 2];
    out += tid + "\t" + name + "\t" + state + "\n";
    ++count;
  }
  // Put in front after the loop, because threads that ended during the listing are not counted.
  out = "threads: " + std::to_string(count) + "\n" + out;
  return TextResponse(200, std::move(out));
}

}  // namespace

// The profile route keeps a reference to `loop`, which must therefore outlive the router; the
// options it needs are copied into the handlers.
void AddPprofRoutes(Router& router, EventLoop& loop, PprofOptions opts) {
  const Access lo = Access::kLoopbackOnly;
  router.AddRoute(
      "GET", "/debug/pprof/",
      [](const HttpRequest&) -> Task<HttpResponse> {
        HttpResponse r = TextResponse(200, kIndex);
        r.content_type = "text/html; charset=utf-8";
        co_return r;
      },
      lo);
  router.AddRoute(
      "GET", "/debug/pprof/profile",
      [&loop, opts](const HttpRequest& req) { return CpuProfile(loop, opts, req); }, lo);
  router.AddRoute(
      "GET", "/debug/pprof/heap", [](const HttpRequest&) { return Ready(Heap()); }, lo);
  router.AddRoute(
      "GET", "/debug/pprof/cmdline",
      [root = opts.proc_root](const HttpRequest&) { return Ready(Cmdline(root)); }, lo);
  router.AddRoute(
      "GET", "/debug/pprof/threads",
      [root = opts.proc_root](const HttpRequest&) { return Ready(Threads(root)); }, lo);
  // Known pprof pages without an implementation here answer 501 rather than being left
  // unregistered. "symbol" is bound for POST as well, since pprof clients use both methods on it.
  for (const char* name : {"block", "threadcreate", "symbol", "trace", "mutex"}) {
    router.AddRoute(
        "GET", std::string("/debug/pprof/") + name,
        [](const HttpRequest&) { return Ready(NotAvailable()); }, lo);
  }
  router.AddRoute(
      "POST", "/debug/pprof/symbol", [](const HttpRequest&) { return Ready(NotAvailable()); }, lo);
}

}  // namespace agent::http
