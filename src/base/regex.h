// Regular expressions in the RE2 style the configuration and the name checks are written in,
// compiled by PCRE2 (which the kernel-log keywords need anyway): UTF-8, "$" only at the very end,
// \d and \w ASCII, and every match under a backtracking limit, so that no pattern can hold its
// caller. Patterns that RE2 would refuse (back references, look-around) are accepted.
//
//   Regex re("^/dev/(sd|vd)[a-z]+$");
//   if (!re.ok()) log(re.error());
//   bool disk = re.PartialMatch(name);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&& o) noexcept;
  Regex& operator=(Regex&& o) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern compiled; error() says why not.
  bool ok() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }

  // A match anywhere in `s`. False for a pattern that did not compile and for a match that ran
  // past the backtracking limit. Thread-safe.
  bool PartialMatch(std::string_view s) const;
  // A match of the whole of `s`.
  bool FullMatch(std::string_view s) const;
  // The text of the first capture group of the first match anywhere in `s` (empty when the group
  // took no part), or nullopt without a match.
  std::optional<std::string> FirstGroup(std::string_view s) const;

 private:
  // The number of the match (pcre2_match's return) with `options`, or below 0.
  int Match(std::string_view s, uint32_t options, std::string* group) const;

  void* code_ = nullptr;  // pcre2_code_8
  std::string error_;
};

}  // namespace agent
