// Small text helpers shared by every layer: splitting, trimming, case, percent-decoding, lists
// and strict number parsing. Byte-oriented and locale-free (ASCII letters only for case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The white space of the C locale's isspace: blank, \t, \n, \r, \v and \f.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without the characters of `chars` at both ends (white space unless told otherwise; pass
// " " or " \t" where only those count).
std::string_view Trim(std::string_view s, std::string_view chars = kWhiteSpace);

// Splits on runs of white space; no empty fields ("" and "  " give none).
std::vector<std::string_view> Fields(std::string_view s);
// Like Fields, into `out` (cleared first); saves allocations in loops.
void FieldsInto(std::string_view s, std::vector<std::string_view>& out);

// Splits at every `sep` and keeps every field, empty ones too: "a,,b" gives {"a", "", "b"} and
// "" gives {""}. The views point into `s`.
std::vector<std::string_view> SplitView(std::string_view s, char sep);
// The same, as owned strings.
std::vector<std::string> Split(std::string_view s, char sep);
// Splits at every `sep`, trims each field of `chars` and leaves out the fields that are empty
// then: " a, ,b " gives {"a", "b"}.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep,
                                      std::string_view chars = kWhiteSpace);

// Calls f(line) for every line of `text` (without its "\n"); a last line without "\n" counts,
// an empty text has no lines.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// items[from..] joined with `sep` between them.
std::string Join(const std::vector<std::string>& items, std::string_view sep, size_t from = 0);
// How lists of names appear in log lines: "[a b c]".
std::string BracketList(const std::vector<std::string>& items, size_t from = 0);

// ASCII case folding; other bytes stay as they are.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);
// Whether `s` starts with `lower_prefix` ignoring the case of ASCII letters in `s` (the prefix
// is given in lower case).
bool StartsWithNoCase(std::string_view s, std::string_view lower_prefix);

// The value of a hexadecimal digit, -1 for any other character.
int HexDigit(char c);
// %XX sequences to bytes; a '%' not followed by two hex digits stays as it is. With
// `plus_as_space` (form and query encoding) a '+' becomes a blank.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);

// Whether `s` is non-empty and all decimal digits.
bool DigitsOnly(std::string_view s);
// Unsigned decimal, digits only, at most 2^64-1.
std::optional<uint64_t> ParseUint64(std::string_view s);
// Signed decimal: optional sign, then digits; within int64.
std::optional<int64_t> ParseInt64(std::string_view s);
// A floating-point number, the whole text (also "inf", "nan"); no leading white space.
std::optional<double> ParseDouble(std::string_view s);
// Error text for a number that did not parse: `parsing "x": invalid syntax` or
// `parsing "x": value out of range`.
std::string NumError(std::string_view s, bool out_of_range);

}  // namespace agent
