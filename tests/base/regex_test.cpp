// The RE2-style regular expressions on PCRE2: the matches the agent's patterns rely on, a pattern
// that does not compile, and a pattern that would backtrack for ever.
#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(Regex, MatchesAsTheRe2StylePatternsExpect) {
  struct Case {
    std::string pattern, text;
    bool partial, full;
  };
  const Case cases[] = {
      {"^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$", "sys.host.cpu", true, true},
      {"^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$", "sys.cpu", false, false},
      // "$" is the very end: a trailing line break does not pass.
      {"^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$", "sys.host.cpu\n", false, false},
      {"[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}", "ip 10.0.0.12 here", true, false},
      {"^/dev/(sd|vd)[a-z]+$", "/dev/sda", true, true},
      {"^/dev/(sd|vd)[a-z]+$", "/dev/nvme0n1", false, false},
      {"\\d+", "١٢٣", false, false},  // \d is ASCII only
      {"é", "caf\xc3\xa9", true, false},
      {"x", "bad \xff utf-8 x", true, false},  // invalid UTF-8 in the text is no error
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    Regex re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re.PartialMatch(c.text), c.partial) << c.pattern << " / " << c.text;
    EXPECT_EQ(re.FullMatch(c.text), c.full) << c.pattern << " / " << c.text;
  }
}

TEST(Regex, GroupsErrorsAndRunawayPatterns) {
  Regex idx("plinth_[0-9]{8}(.*).log");
  EXPECT_EQ(idx.FirstGroup("plinth_2024010103.log").value(), "03");
  EXPECT_EQ(idx.FirstGroup("plinth_20240101.log").value(), "");
  EXPECT_FALSE(idx.FirstGroup("other.log").has_value());

  Regex bad("a(b");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("offset 3"), std::string::npos) << bad.error();
  EXPECT_FALSE(bad.PartialMatch("ab"));
  Regex moved = std::move(bad);
  EXPECT_FALSE(moved.ok());

  // Nested repetition on a text that almost matches: stopped by the limit, no match.
  Regex runaway("^(a+)+$");
  EXPECT_FALSE(runaway.PartialMatch(std::string(40, 'a') + "b"));
  EXPECT_TRUE(runaway.PartialMatch(std::string(40, 'a')));
}

}  // namespace
}  // namespace agent
