// Every /proc and /sys text parser of src/sys, one per value of the first input byte (the rest is
// the file's text): /proc/stat, meminfo, loadavg, diskstats and the kernel release, net/dev,
// mounts, a process's stat, status and cmdline, pid_max, the boot time and creation times, and
// the number readers they share.
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "sys/diskstats.h"
#include "sys/fs_usage.h"
#include "sys/loadavg.h"
#include "sys/meminfo.h"
#include "sys/mounts.h"
#include "sys/netdev.h"
#include "sys/proc_stat.h"
#include "sys/process.h"
#include "sys/text.h"

namespace sys = agent::sys;

namespace {

constexpr const char* kNoSysRoot = "/nonexistent/fuzz-sys";  // link speeds: never readable

// The filter is built on the first call and shared by later inputs, so the patterns are compiled
// once per process. It is never deleted, so no destructor runs at exit.
const sys::MountFilter& Filter() {
  static const sys::MountFilter* f = [] {
    auto* m = new sys::MountFilter;
    m->file_system.white = sys::RegexpList({"^ext[234]$", "^xfs$", "tmpfs"});
    m->mount_device.white = sys::RegexpList({"^/dev/"});
    m->mount_point.black = sys::RegexpList({"^/var/lib/docker", "^/run/user"});
    return m;
  }();
  return *f;
}

// Parses the text as a mount table through the fixed filter and checks the entries that come back;
// a text that yields no entry passes.
void Mounts(std::string_view text) {
  std::vector<sys::MountEntry> got = sys::ParseMounts(text, Filter());
  std::set<std::string> devs;
  for (const sys::MountEntry& e : got) {
    FUZZ_CHECK(e.ReadOnly == "0" || e.ReadOnly == "1");
    // A /dev device is reported once.
    if (e.Device.starts_with("/dev")) FUZZ_CHECK(devs.insert(e.Device).second);
  }
}

// The kernel release is chosen apart from the text, so the same statistics can be read under
// different kernel versions. The caller passes the first byte divided by 14: byte 4 gives 0 and
// "3.10.0-957.el7.x86_64", byte 60 gives 4 and "bogus".
void DiskStats(std::string_view text, uint8_t pick) {
  static const char* kReleases[] = {"3.10.0-957.el7.x86_64", "4.19.0-21-amd64", "5.10.0-21-amd64",
                                    "6.1.0-13-cloud-amd64", "bogus"};
  const char* release = kReleases[pick % 5];
  auto got = sys::ParseDiskStats(text, release, std::chrono::system_clock::time_point{});
  if (got.ok()) {
    // A device with no reads must have been dropped by the parser, so a zero here is a failure.
    for (const sys::DiskStats& d : *got) FUZZ_CHECK(d.ReadRequests != 0);
  }
  (void)sys::GeneKernelVersion(text, text);
}

// With prefixes, each reported interface must start with one of them; without, the list is empty
// and names are not checked.
void NetDev(std::string_view text, bool prefixed) {
  static const std::vector<std::string> kNone;
  static const std::vector<std::string> kPrefixes = {"eth", "en", "bond"};
  const auto& prefixes = prefixed ? kPrefixes : kNone;
  for (const sys::NetIf& n : sys::ParseNetDev(text, prefixes, kNoSysRoot, {})) {
    if (prefixed) {
      bool ok = false;
      for (const auto& p : prefixes) ok = ok || n.Iface.starts_with(p);
      FUZZ_CHECK(ok);
    }
    FUZZ_CHECK(n.InPercent == 0 && n.OutPercent == 0);  // no link speed known
  }
}

// The command name must stand in the text between parentheses exactly as parsed, whatever spaces
// or parentheses it holds itself.
void ProcessStat(std::string_view text) {
  auto st = sys::ParseProcessStat(text);
  if (!st.ok()) return;
  FUZZ_CHECK(text.find("(" + st->Comm + ")") != std::string_view::npos);
  // A fixed boot time leaves the parsed StartTime as the one varying operand of CreateTimeMs.
  auto boot = sys::ParseBootTime("btime 1700000000\n");
  FUZZ_CHECK(boot.ok());
  (void)sys::CreateTimeMs(st->StartTime, *boot, 100);
}

// Splitting must lose nothing but trailing NULs: "a\0\0b\0" has the body "a\0\0b", so the empty
// argument in the middle must come back for the joined text to match.
void Cmdline(std::string_view text) {
  std::vector<std::string> args = sys::ParseCmdline(text);
  std::string_view body = text;
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += '\0';
    joined += args[i];
  }
  FUZZ_CHECK(joined == body);
}

void Numbers(std::string_view text) {
  if (auto u = sys::ParseUint64(text)) {
    FUZZ_CHECK(sys::ParseUint64(std::to_string(*u)) == u);
  }
  if (auto i = sys::ParseInt64(text)) {
    FUZZ_CHECK(sys::ParseInt64(std::to_string(*i)) == i);
  }
  (void)sys::ParseDouble(text);
  // Nineteen digits fit in 64 unsigned bits, as 9999999999999999999 is below 18446744073709551615;
  // twenty may not, so longer texts are left out.
  if (sys::DigitsOnly(text) && !text.empty() && text.size() <= 19) {
    FUZZ_CHECK(sys::ParseUint64(text).has_value());
  }
  for (std::string_view f : sys::Fields(text)) {
    // Fields are views, so each must lie inside the input's own memory.
    FUZZ_CHECK(!f.empty() && fuzz::Within(f, text));
  }
  std::string_view t = sys::Trim(text);
  FUZZ_CHECK(fuzz::Within(t, text));
}

// Takes three raw 8-byte numbers, then boot-time text. They are copied with memcpy because the
// input has no promised alignment, and zero or negative values go through as they are.
void CreateTime(const uint8_t* data, size_t size) {
  if (size < 24) return;
  uint64_t ticks;
  int64_t boot, tck;
  std::memcpy(&ticks, data, 8);
  std::memcpy(&boot, data + 8, 8);
  std::memcpy(&tck, data + 16, 8);
  (void)sys::CreateTimeMs(ticks, boot, tck);
  auto bt = sys::ParseBootTime(fuzz::Text(data + 24, size - 24));
  if (bt.ok()) (void)sys::CreateTimeMs(ticks, *bt, 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text = fuzz::Text(data + 1, size - 1);
  // The remainder picks the parser, while cases 4 and 5 draw a second choice from the same byte.
  // Byte 5 runs NetDev without prefixes; byte 131 also leaves 5 but has the top bit set, so it
  // runs with them.
  switch (pick % 14) {
    case 0:
      (void)sys::ParseProcStat(text);
      break;
    case 1: {
      sys::ProcStat ps;
      sys::ParseLine(text, ps);
      break;
    }
    case 2:
      (void)sys::ParseMemInfo(text);
      break;
    case 3:
      (void)sys::ParseLoadAvg(text);
      break;
    case 4:
      DiskStats(text, pick / 14);
      break;
    case 5:
      NetDev(text, pick & 0x80);
      break;
    case 6:
      Mounts(text);
      break;
    case 7:
      ProcessStat(text);
      break;
    case 8:
      (void)sys::ParseProcessStatus(text);
      break;
    case 9:
      Cmdline(text);
      break;
    case 10: {
      auto pm = sys::ParsePidMax(text);
      if (pm.ok()) FUZZ_CHECK(*pm > 0);
      break;
    }
    case 11:
      (void)sys::ParseBootTime(text);
      break;
    case 12:
      CreateTime(data + 1, size - 1);
      break;
    case 13: {
      Numbers(text);
      sys::FsStats st{};
      // A short input leaves st all zero, which also exercises a file system of size zero.
      if (size >= 1 + sizeof st) std::memcpy(&st, data + 1, sizeof st);
      (void)sys::MakeDeviceUsage("/dev/sda1", "/", std::string(text.substr(0, 8)), st);
      break;
    }
  }
  return 0;
}
