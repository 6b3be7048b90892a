/*
 * Reads the kernel's disk statistics text and turns it into DiskStats records. ListDiskStats
 * obtains the text through a KeptFile and passes it to ParseDiskStats, which uses the kernel
 * release to decide how many fields a line must have. Lines with an unexpected layout are skipped,
 * whereas a malformed number fails the whole reading.
 */
#include "sys/diskstats.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {

// Newer kernels append columns, so the expected count follows the version: 4.17 needs 14 fields,
// 4.18 and 5.4 need 18, and 5.5 or later needs 20.
bool KernelVersion::Compare(size_t size) const {
  bool ok;
  if (Major < 4 || (Major == 4 && Minor < 18))
    ok = size == 14;
  else if (Major == 4 || (Major == 5 && Minor < 5))
    ok = size == 18;
  else
    ok = size == 20;
  if (!ok) {
    ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d",
           std::to_string(Major) + "." + std::to_string(Minor), size);
  }
  return ok;
}

// Only the first two dot-separated parts must be numbers: "4.18.0-305" yields 4 and 18, while "6"
// fails for lack of a minor part. `v` serves only as the text for error messages.
Result<KernelVersion> GeneKernelVersion(std::string_view release, std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = release.find('.', start);
    parts.push_back(release.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) {
    ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
           std::string(v));
    return Error{"InValid kernel version: " + std::string(v)};
  }
  auto major = ParseInt64(parts[0]);
  if (!major)
    return Error{"parse major version: " + std::string(v) +
                 " failed, err: " + NumError(parts[0], DigitsOnly(parts[0]))};
  auto minor = ParseInt64(parts[1]);
  if (!minor)
    return Error{"parse minor version: " + std::string(v) +
                 " failed, err: " + NumError(parts[1], DigitsOnly(parts[1]))};
  return KernelVersion{*major, *minor};
}

bool CheckKernelRelease(std::string_view release, size_t size) {
  auto kv = GeneKernelVersion(release, release);
  if (!kv.ok()) return false;
  return kv->Compare(size);
}

std::string KernelRelease() {
  struct utsname u;
  if (::uname(&u) != 0) {
    ERRORF("[sys][KernelRelease] uname failed: %s\n", std::strerror(errno));
    return "";
  }
  return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              std::chrono::system_clock::time_point ts) {
  // The release is the same for every line: parse it once per reading.
  auto kv = GeneKernelVersion(release, release);
  std::vector<DiskStats> out;
  std::vector<std::string_view> f;
  std::string err;
  ForEachLine(text, [&](std::string_view line) {
    // The callback cannot end the walk, so after the first error the remaining lines are passed
    // over.
    if (!err.empty()) return;
    FieldsInto(line, f);
    if (f.size() < 4) return;
    if (f[3].find_first_not_of('0') == std::string_view::npos) return;  // no read completed
    // An unparsable release therefore gives an empty list, not an error.
    if (!kv.ok() || !kv->Compare(f.size())) return;
    DiskStats d;
    auto major = ParseInt64(f[0]);
    auto minor = ParseInt64(f[1]);
    if (!major || !minor) {
      std::string_view bad = major ? f[1] : f[0];
      err = "diskstats device number: " + NumError(bad, DigitsOnly(bad));
      return;
    }
    d.Major = *major;
    d.Minor = *minor;
    d.Device = std::string(f[2]);
    uint64_t* cols[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                        &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                        &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    // The counters are fields 3 to 13, which the smallest accepted count of 14 just covers;
    // columns after them are ignored.
    for (size_t i = 0; i < 11; ++i) {
      auto v = ParseUint64(f[3 + i]);
      if (!v) {
        err = "diskstats counter: " + NumError(f[3 + i], DigitsOnly(f[3 + i]));
        return;
      }
      *cols[i] = *v;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  });
  if (!err.empty()) return Error{std::move(err)};
  return out;
}

Result<std::vector<DiskStats>> ListDiskStats(const std::string& proc_root, std::string_view release,
                                             std::chrono::system_clock::time_point now) {
  KeptFile file(proc_root + "/diskstats");
  return ListDiskStats(file, release, now);
}

Result<std::vector<DiskStats>> ListDiskStats(KeptFile& file, std::string_view release,
                                             std::chrono::system_clock::time_point now) {
  std::string_view text;
  int err_no = 0;
  std::string err = file.Read(&text, &err_no);
  // A missing file gets its own message, so this test comes before the general one.
  if (err_no == ENOENT) return Error{file.path() + " not exists"};
  if (!err.empty()) return Error{std::move(err)};
  // `text` is only a view, but the records copy the device name and numbers and do not depend on
  // it afterwards.
  return ParseDiskStats(text, release, now);
}

}  // namespace agent::sys
