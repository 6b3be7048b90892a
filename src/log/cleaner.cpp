/*
 * Deletes log files by age first and then by the number in their names. CleanPass keeps no state
 * between passes: it makes the directory absolute, lists it, removes files past the retention and
 * collects the rest with their numbers. Only a collection larger than the budget is compared with
 * its highest number. A failed listing ends the pass; a failed removal is logged and the pass goes
 * on.
 */
#include "log/cleaner.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "log/log.h"

namespace agent::log {
namespace {

constexpr size_t kNumberOffset = 13;

// The file number of a log name, or nullopt when the part before the first "." is too short.
std::optional<double> FileNumber(const std::string& name) {
  // "agent202401157.log" has the head "agent202401157"; dropping 13 characters leaves "7", so the
  // number is 7. A name without a point is taken whole.
  std::string_view head(name);
  head = head.substr(0, head.find('.'));
  if (head.size() < kNumberOffset) return std::nullopt;
  std::string_view rest = head.substr(kNumberOffset);
  // from_chars accepts a leading minus but no plus, so the plus is dropped first.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return 0.0;
  return v;
}

void Remove(const std::string& path) {
  if (::remove(path.c_str()) == 0) {
    INFOF("[cron][CleanLog] remove log %s success", path);
  } else {
    ERRORF("[cron][CleanLog] remove log %s failed: %s", path, std::strerror(errno));
  }
}

// The absolute form of `dir` (the working directory when empty); 0 or the errno of the failure.
int AbsoluteDir(const std::string& dir, std::string& out) {
  if (!dir.empty() && dir.front() == '/') {
    out = dir;
    return 0;
  }
  char* cwd = ::getcwd(nullptr, 0);  // of any length
  if (cwd == nullptr) return errno;
  out = cwd;
  ::free(cwd);
  if (!dir.empty()) out += "/" + dir;
  return 0;
}

}  // namespace

void CleanPass(const CleanSettings& lc, std::chrono::system_clock::time_point now) {
  if (lc.Logprefix.empty()) return;
  const int64_t retention = std::max(lc.Logretention, kMinRetention);

  std::string abs;
  if (int err = AbsoluteDir(lc.Logdir, abs)) {
    ERROR("[cron][CleanLog] can not get absolute path of log", std::strerror(err));
    return;
  }
  // The clean absolute form: no "." or ".." steps, no doubled or trailing separator.
  const std::string dir_text = CleanPath(abs);
  int err = 0;
  Result<std::vector<std::string>> listed = ListDir(dir_text, &err);
  if (!listed.ok()) {
    ERROR("[cron][CleanLog] read log dir failed:", std::strerror(err));
    return;
  }
  const std::vector<std::string> names = std::move(*listed);

  const bool count_rule = lc.Logsize > 0;
  // Whole-number division: 1000 / 300 gives 3, so with a highest number of 30 the files 27 to 30
  // stay and 26 goes.
  const int64_t budget = count_rule ? lc.Logtotalsize / lc.Logsize : 0;
  const auto oldest = now - std::chrono::seconds(retention);

  std::vector<std::pair<std::string, double>> kept;
  for (const auto& name : names) {
    if (name.compare(0, lc.Logprefix.size(), lc.Logprefix) != 0) continue;
    std::string path = dir_text + "/" + name;
    struct stat st {};
    // lstat looks at a link itself, so a link is aged by its own time and its target stays. An
    // entry that vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < oldest) {
      Remove(path);
      continue;
    }
    if (!count_rule) continue;
    if (auto num = FileNumber(name)) kept.emplace_back(std::move(path), *num);
  }
  // With no more files than the budget nothing goes, however far apart their numbers are.
  if (!count_rule || budget >= static_cast<int64_t>(kept.size())) return;

  double highest = 0;
  for (const auto& k : kept) highest = std::max(highest, k.second);
  for (const auto& [path, num] : kept) {
    if (std::fabs(highest - num) > static_cast<double>(budget)) Remove(path);
  }
}

}  // namespace agent::log
