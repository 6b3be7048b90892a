/*
 * Turns the kernel's interface table into one record per active interface. NetIfs reads the text
 * and ParseNetDev filters and converts each line, calling LinkSpeed for the lines it keeps. A
 * failed read of the table is an error, whereas a failed speed lookup only leaves the percentages
 * at 0.
 */
#include "sys/netdev.h"

#include "base/file.h"
#include "sys/text.h"

namespace agent::sys {

int64_t LinkSpeed(const std::string& sys_root, std::string_view iface) {
  // Interface names never hold '/', and "." or ".." would leave the class directory.
  if (iface.empty() || iface == "." || iface == ".." || iface.find('/') != std::string_view::npos)
    return 0;
  std::string text;
  std::string path = sys_root + "/class/net/";
  path += iface;
  path += "/speed";
  if (!ReadFileInto(path, text).empty()) return 0;
  auto v = ParseInt64(Trim(text));
  if (!v || *v < 0) return 0;
  return *v;
}

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& only_prefix,
                               const std::string& sys_root,
                               std::chrono::system_clock::time_point ts) {
  std::vector<NetIf> out;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Names may be padded with blanks for alignment, which would defeat the prefix test and the
    // sysfs path.
    std::string_view name = Trim(line.substr(0, colon));
    if (!only_prefix.empty()) {
      bool ok = false;
      for (const auto& p : only_prefix) {
        // substr stops at the end of the name, so a name shorter than the prefix simply compares
        // unequal.
        if (name.substr(0, p.size()) == p) {
          ok = true;
          break;
        }
      }
      if (!ok) return;
    }
    // Splitting starts after the colon because the first counter may follow it without a blank.
    FieldsInto(line.substr(colon + 1), f);
    if (f.size() != 16) return;
    // Received and sent packets, compared as text before any number is parsed or the speed file
    // opened.
    if (f[1] == "0" && f[9] == "0") return;
    NetIf n;
    n.Iface = std::string(name);
    // Follows the column order of the text, eight receive counters and then eight transmit ones;
    // moving an entry would silently put counts in the wrong field.
    int64_t* cols[] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                       &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                       &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                       &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) *cols[i] = ParseInt64(f[i]).value_or(0);
    auto sum = [](int64_t a, int64_t b) {  // wraps instead of overflowing
      return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    n.TotalBytes = sum(n.InBytes, n.OutBytes);
    n.TotalPackages = sum(n.InPackages, n.OutPackages);
    n.TotalErrors = sum(n.InErrors, n.OutErrors);
    n.TotalDropped = sum(n.InDropped, n.OutDropped);
    int64_t speed = LinkSpeed(sys_root, name);
    if (speed > 0) {
      // Mb/s to bits per second. At 1000 Mb/s, 250000000 received bytes are 2e9 bits against 1e9,
      // so InPercent is 200: values above 100 are normal for a growing counter.
      double capacity = static_cast<double>(speed) * 1000000.0;
      n.InPercent = 100.0 * (static_cast<double>(n.InBytes) * 8) / capacity;
      n.OutPercent = 100.0 * (static_cast<double>(n.OutBytes) * 8) / capacity;
    }
    n.TS = ts;
    out.push_back(std::move(n));
  });
  return out;
}

Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& only_prefix,
                                  const std::string& proc_root, const std::string& sys_root,
                                  std::chrono::system_clock::time_point now) {
  std::string text;
  std::string err = ReadFileInto(proc_root + "/net/dev", text);
  if (!err.empty()) return Error{std::move(err)};
  return ParseNetDev(text, only_prefix, sys_root, now);
}

}  // namespace agent::sys
