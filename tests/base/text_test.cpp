/*
 * Fixes the edge cases of the text helpers: trimming, splitting, joining, ASCII case, percent
 * decoding and number parsing. The checks centre on empty input, on characters just outside a
 * range, and on malformed input, which the number parsers reject and the percent decoder passes
 * through.
 */
#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Trim, RemovesOnlyTheCharactersAsked) {
  // Without a second argument all six ASCII white space characters are removed, but only at the
  // ends.
  EXPECT_EQ(Trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(Trim("  \t\n  "), "");
  EXPECT_EQ(Trim(""), "");
  // Blanks only: a tab or a line end stays.
  EXPECT_EQ(Trim("  \tListenAddress x\t  ", " "), "\tListenAddress x\t");
  EXPECT_EQ(Trim(" \t a \t\n", " \t"), "a \t\n");
  EXPECT_EQ(Trim("\n\nrecord 1\n", "\n"), "record 1");
  // The view points into the text it came from.
  std::string_view s = "  xy  ";
  // Nothing is copied, so the result is valid only as long as the original text.
  EXPECT_EQ(Trim(s).data(), s.data() + 2);
}

TEST(Fields, RunsOfWhiteSpaceAndNoEmptyFields) {
  EXPECT_THAT(Fields("  cpu  1 2\t3\n"), ElementsAre("cpu", "1", "2", "3"));
  EXPECT_THAT(Fields(" \t\n"), IsEmpty());
  // The output vector may be reused between calls: its old contents are dropped, not appended to.
  std::vector<std::string_view> out = {"stale"};
  FieldsInto("a", out);
  EXPECT_THAT(out, ElementsAre("a"));
}

TEST(Split, KeepsEveryFieldEmptyOnesToo) {
  // The number of fields is the number of separators plus one, so three commas give four fields
  // and an empty text gives one empty field.
  EXPECT_THAT(Split("a,,b,", ','), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(Split("", ','), ElementsAre(""));
  EXPECT_THAT(Split("one", ','), ElementsAre("one"));
  EXPECT_THAT(SplitView("ListenAddress  1.2.3.4", ' '),
              ElementsAre("ListenAddress", "", "1.2.3.4"));
}

TEST(SplitTrimmed, TrimsAndDropsEmptyFields) {
  // Trimming comes before the test for emptiness, so a field of blanks is dropped as well.
  EXPECT_THAT(SplitTrimmed(" 127.0.0.5 , ,\t127.0.0.6:1\t,", ',', " \t"),
              ElementsAre("127.0.0.5", "127.0.0.6:1"));
  EXPECT_THAT(SplitTrimmed("", ','), IsEmpty());
  // Only the characters asked are trimmed.
  EXPECT_THAT(SplitTrimmed("a\n, b", ',', " "), ElementsAre("a\n", "b"));
}

TEST(Join, SeparatorsBetweenAndFromAnIndex) {
  const std::vector<std::string> v = {"/bin/sh", "-c", "run"};
  EXPECT_EQ(Join(v, " "), "/bin/sh -c run");
  EXPECT_EQ(Join(v, ", ", 1), "-c, run");
  // A start index at or past the end gives an empty text, so callers need not check the size
  // first.
  EXPECT_EQ(Join(v, " ", 3), "");
  EXPECT_EQ(Join(v, " ", 7), "");
  EXPECT_EQ(BracketList(v), "[/bin/sh -c run]");
  EXPECT_EQ(BracketList(v, 1), "[-c run]");
  EXPECT_EQ(BracketList({}), "[]");
}

TEST(Case, AsciiLettersOnly) {
  // The two bytes at the end are a capital letter in UTF-8 and stay unchanged.
  EXPECT_EQ(AsciiLower("HTTP://Example.COM/\xC3\x84"), "http://example.com/\xC3\x84");
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('['), '[');  // just after 'Z'
  EXPECT_EQ(AsciiLower('@'), '@');  // just before 'A'
  EXPECT_TRUE(StartsWithNoCase("HTTPS://a", "https://"));
  EXPECT_TRUE(StartsWithNoCase("http://", "http://"));
  // A text shorter than the prefix does not match, even if it agrees as far as it goes.
  EXPECT_FALSE(StartsWithNoCase("http:/", "http://"));
  EXPECT_FALSE(StartsWithNoCase("ftp://a", "http://"));
  EXPECT_TRUE(StartsWithNoCase("Jan", "jan"));
  EXPECT_FALSE(StartsWithNoCase("Jun", "jan"));
}

TEST(PercentDecode, EscapesPlusAndMalformedSequences) {
  EXPECT_EQ(PercentDecode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
  // With the flag set a plus becomes a blank, but one that comes from %2B stays a plus, so decoded
  // output must not be converted again.
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
  // A '%' without two hex digits after it stays as written.
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  // After a malformed sequence decoding goes on, and the valid %41 still becomes "A".
  EXPECT_EQ(PercentDecode("%zz%41"), "%zzA");
  // A decoded zero byte is kept, so the result must be handled by its length and not as a C
  // string.
  EXPECT_EQ(PercentDecode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(HexDigit('f'), 15);
  EXPECT_EQ(HexDigit('G'), -1);
}

TEST(Numbers, StrictDecimalParsing) {
  EXPECT_EQ(ParseUint64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // One more than the largest 64-bit value is reported as no value, not wrapped to 0.
  EXPECT_EQ(ParseUint64("18446744073709551616"), std::nullopt);
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "0x1", "1.0"})
    EXPECT_EQ(ParseUint64(bad), std::nullopt) << bad;
  EXPECT_EQ(ParseInt64("+42"), 42);
  // The lowest value has a magnitude one above the positive maximum, so it cannot be parsed as a
  // positive int64 and then negated.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt64("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "+", "-", "--1", "1-"})
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
  EXPECT_EQ(ParseDouble("1.5e3"), 1500.0);
  EXPECT_EQ(ParseDouble(" 1"), std::nullopt);
  EXPECT_EQ(ParseDouble("1 "), std::nullopt);
  // Overflow gives no value instead of infinity.
  EXPECT_EQ(ParseDouble("1e999"), std::nullopt);
  EXPECT_TRUE(DigitsOnly("0123"));
  EXPECT_FALSE(DigitsOnly(""));
  // The flag picks the reason: false for bad syntax, true for a number that does not fit.
  EXPECT_EQ(NumError("x", false), "parsing \"x\": invalid syntax");
  EXPECT_EQ(NumError("99", true), "parsing \"99\": value out of range");
}

}  // namespace
}  // namespace agent
