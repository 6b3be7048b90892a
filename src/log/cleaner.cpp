#include "log/cleaner.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.h"

namespace agent::log {
namespace {

namespace fs = std::filesystem;

constexpr size_t kNumberOffset = 13;

// The file number of a log name, or nullopt when the part before the first "." is too short.
std::optional<double> FileNumber(const std::string& name) {
  std::string_view head(name);
  head = head.substr(0, head.find('.'));
  if (head.size() < kNumberOffset) return std::nullopt;
  std::string_view rest = head.substr(kNumberOffset);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return 0.0;
  return v;
}

void Remove(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec) && !ec) {
    INFOF("[cron][CleanLog] remove log %s success", path);
  } else {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    ERRORF("[cron][CleanLog] remove log %s failed: %s", path, ec.message());
  }
}

}  // namespace

void CleanPass(const CleanSettings& lc, std::chrono::system_clock::time_point now) {
  if (lc.Logprefix.empty()) return;
  const int64_t retention = std::max(lc.Logretention, kMinRetention);

  std::error_code ec;
  fs::path dir = lc.Logdir.empty() ? fs::current_path(ec) : fs::absolute(lc.Logdir, ec);
  if (ec) {
    ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  // The clean absolute form: no "." or ".." steps, no doubled or trailing separator.
  dir = dir.lexically_normal();
  if (std::string d = dir.string(); d.size() > 1 && d.back() == '/') {
    d.pop_back();
    dir = d;
  }
  std::vector<std::string> names;
  {
    fs::directory_iterator it(dir, ec);
    if (ec) {
      ERROR("[cron][CleanLog] read log dir failed:", ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      ERROR("[cron][CleanLog] read log dir failed:", ec.message());
      return;
    }
  }
  std::sort(names.begin(), names.end());

  const bool count_rule = lc.Logsize > 0;
  const int64_t budget = count_rule ? lc.Logtotalsize / lc.Logsize : 0;
  const auto oldest = now - std::chrono::seconds(retention);
  const std::string dir_text = dir.string();

  std::vector<std::pair<std::string, double>> kept;
  for (const auto& name : names) {
    if (name.compare(0, lc.Logprefix.size(), lc.Logprefix) != 0) continue;
    std::string path = dir_text + "/" + name;
    struct stat st {};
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
  if (!count_rule || budget >= static_cast<int64_t>(kept.size())) return;

  double highest = 0;
  for (const auto& k : kept) highest = std::max(highest, k.second);
  for (const auto& [path, num] : kept) {
    if (std::fabs(highest - num) > static_cast<double>(budget)) Remove(path);
  }
}

}  // namespace agent::log
