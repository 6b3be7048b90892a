// White and black lists of regular expressions (RE2 syntax, see base/regex.h), compiled once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace agent::sys {

// Patterns match as a search anywhere in the text (add ^ and $ for a whole-text match).
class RegexpList {
 public:
  RegexpList();
  // Compiles every pattern. A pattern that does not compile is logged once here (with `what`
  // naming the list) and never matches; the other patterns still apply.
  explicit RegexpList(const std::vector<std::string>& patterns, std::string_view what = "");
  RegexpList(RegexpList&&) noexcept;
  RegexpList& operator=(RegexpList&&) noexcept;
  ~RegexpList();

  // True when one of the patterns matches somewhere in `s`.
  bool AnyMatch(std::string_view s) const;
  size_t Size() const { return res_.size(); }

 private:
  std::vector<Regex> res_;  // a pattern that did not compile never matches
};

// White-list mode (flag true): true as soon as one pattern matches, false otherwise (and for an
// empty list). Black-list mode (flag false): false as soon as one pattern matches, true
// otherwise: the text passes the black list.
bool CheckRegexpList(std::string_view check_str, const RegexpList& regexp_list, bool flag);

// A white list and a black list.
struct RegexpFilter {
  RegexpList white;
  RegexpList black;
};

}  // namespace agent::sys
