// The kernel-log watcher's hot paths: matching 20 keywords against kernel messages, the follower
// reading, analysing, matching and recording a large file, and a runaway pattern on a long line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "klog/analysis.h"
#include "klog/follower.h"
#include "klog/keywords.h"
#include "log/log.h"

namespace {

using namespace agent;
using namespace agent::klog;

const char* const kPatterns[20] = {
    "Out of memory: Killed process \\d+",
    "invoked oom-killer",
    "I/O error, dev \\w+, sector \\d+",
    "EXT4-fs error",
    "XFS \\(\\w+\\): Corruption",
    "soft lockup - CPU#\\d+ stuck",
    "blocked for more than \\d+ seconds",
    "Call Trace:",
    "segfault at [0-9a-f]+ ip",
    "Kernel panic",
    "BUG: unable to handle",
    "NMI watchdog",
    "Hardware Error",
    "mce: \\[Hardware Error\\]",
    "EDAC \\w+ MC\\d+: .* error",
    "nf_conntrack: table full, dropping packet",
    "NIC Link is Down",
    "task \\S+:\\d+ blocked",
    "(?i)read-only file system",
    "watchdog: BUG: soft lockup",
};

// Kernel messages as they come: mostly routine, one in a hundred an alarm.
std::vector<std::string> Messages(size_t n) {
  const char* const routine[] = {
      "e1000e: eth0 NIC Link is Up 1000 Mbps Full Duplex, Flow Control: Rx/Tx",
      "usb 1-1: new high-speed USB device number 2 using xhci_hcd",
      "EXT4-fs (sda1): mounted filesystem with ordered data mode. Opts: (null)",
      "IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
      "audit: type=1400 audit(1700000000.123:42): apparmor=\"STATUS\" operation=\"profile_load\"",
      "device veth3f2a1b2 entered promiscuous mode",
      "docker0: port 2(veth3f2a1b2) entered forwarding state",
      "TCP: request_sock_TCP: Possible SYN flooding on port 80. Sending cookies.",
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    if (i % 100 == 99)
      out.push_back("Out of memory: Killed process 4242 (java) total-vm:123456kB");
    else
      out.push_back(routine[i % std::size(routine)]);
  }
  return out;
}

std::vector<KlogConf> Keywords() {
  std::vector<KlogConf> k;
  for (size_t i = 0; i < std::size(kPatterns); ++i)
    k.push_back(KlogConf{static_cast<int64_t>(i), kPatterns[i], "", "k" + std::to_string(i)});
  return k;
}

void BM_Match20Keywords(benchmark::State& state) {
  KeywordSet set(Keywords());
  MatchScratch scratch;
  const std::vector<std::string> msgs = Messages(1000);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += set.FirstMatch(msgs[i], scratch) >= 0;
    if (++i == msgs.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());  // lines
}
BENCHMARK(BM_Match20Keywords);

void BM_AnalyseLine(benchmark::State& state) {
  const LocalDate date = LocalDateAt(1710486062);
  const std::string line =
      "Mar 15 08:01:02 host1 kernel: [ 5387.123456] usb 1-1: new high-speed USB device number 2";
  for (auto _ : state) benchmark::DoNotOptimize(AnalysisKlogString(line, date));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyseLine);

// The follower from the start of a file of 200 000 lines (kernel lines and others, one in a
// hundred an alarm) whose first line is the record: every other line is analysed, every kernel
// line matched, the record written after every read.
void BM_FollowerCatchUp(benchmark::State& state) {
  log::SetLogLevel("INFO");  // the per-match debug line is not what is measured
  char tmpl[] = "/tmp/bench-klog-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/messages", record = dir + "/kernel.record";
  const std::vector<std::string> msgs = Messages(1000);
  const std::string first = "Mar 15 08:00:00 host1 kernel: [    0.000000] Linux version 6.1.0";
  std::string text = first + "\n";
  constexpr int kLines = 200000;
  for (int i = 1; i < kLines; ++i) {
    if (i % 10 == 0)
      text += "Mar 15 08:01:02 host1 sshd[2201]: Accepted publickey for root\n";
    else
      text += "Mar 15 08:01:02 host1 kernel: [ 5387.123456] " + msgs[i % msgs.size()] + "\n";
  }
  (void)WriteFile(path, text);
  KlogConfCache cache;
  zantor3lite::KernelLogConfResponse rsp;
  for (const KlogConf& k : Keywords()) {
    auto* c = rsp.add_klogconfs();
    c->set_name(k.Name);
    c->set_shortname(k.ShortName);
  }
  cache.UpdateKlogConfCache(rsp);
  SimEnv env(WallTime(std::chrono::seconds(1710486062)));
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)WriteFile(record, first);
    KernelLogAlarm alarms;
    FollowerOptions o;
    o.path = path;
    o.record_path = record;
    KernelLogFollower f(o, cache, alarms, env);
    state.ResumeTiming();
    f.Drain();
    lines += f.line_number() - 1;
    if (alarms.Count(kPatterns[0]) == 0) state.SkipWithError("no alarms");
  }
  state.SetItemsProcessed(lines);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FollowerCatchUp)->Unit(benchmark::kMillisecond);

// A runaway pattern (exponential backtracking) on a 64 KiB line: the search gives up at the
// limit instead of running for ever.
void BM_RunawayPatternOnLongLine(benchmark::State& state) {
  log::SetLogLevel("INFO");
  const char* const patterns[] = {"(a+)+$", "(a|aa)+$", "(.*a){12}$"};
  KeywordSet set({KlogConf{1, patterns[state.range(0)], "", "runaway"}});
  MatchScratch scratch;
  const std::string line = std::string(64 * 1024, 'a') + "!";
  MatchOutcome outcome = MatchOutcome::kNoMatch;
  for (auto _ : state) benchmark::DoNotOptimize(outcome = set.Search(0, line, scratch));
  state.SetLabel(std::string(patterns[state.range(0)]) +
                 (outcome == MatchOutcome::kLimit ? " (gave up at the limit)" : " (ended)"));
}
BENCHMARK(BM_RunawayPatternOnLongLine)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
