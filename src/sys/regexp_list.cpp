/*
 * Compiles pattern lists once and searches text with them; CheckRegexpList turns the search result
 * into a white-list or black-list verdict.
 */
#include "sys/regexp_list.h"

#include "log/log.h"

namespace agent::sys {

RegexpList::RegexpList(const std::vector<std::string>& patterns, std::string_view what) {
  res_.reserve(patterns.size());
  for (const auto& p : patterns) {
    Regex re(p);
    if (!re.ok()) {
      ERRORF("[sys][CheckRegexpList] invalid pattern \"%s\" in %s, never matches: %s\n", p,
             std::string(what), re.error());
    }
    // A pattern that failed to compile is stored too, so Size() equals the number of patterns
    // given.
    res_.push_back(std::move(re));
  }
}

RegexpList::RegexpList() = default;
RegexpList::RegexpList(RegexpList&&) noexcept = default;
RegexpList& RegexpList::operator=(RegexpList&&) noexcept = default;
RegexpList::~RegexpList() = default;

bool RegexpList::AnyMatch(std::string_view s) const {
  for (const auto& re : res_) {
    if (re.PartialMatch(s)) return true;
  }
  return false;
}

bool CheckRegexpList(std::string_view check_str, const RegexpList& regexp_list, bool flag) {
  bool matched = regexp_list.AnyMatch(check_str);
  // With the single pattern ^eth, "eth0" gives true for flag true and false for flag false; "lo"
  // gives the reverse.
  return flag ? matched : !matched;
}

}  // namespace agent::sys
