/*
 * Splits, trims, decodes and parses text without shared state. Functions that return views point
 * into the caller's text, which must outlive them; the others return copies. The integer parsers
 * check the syntax before converting, and their nullopt covers both bad syntax and overflow.
 */
#include "base/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace agent {

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Nothing but `chars`, or empty: the result is an empty view at the end of `s`, still pointing
  // into it.
  if (b == std::string_view::npos) return s.substr(s.size());
  size_t e = s.find_last_not_of(chars);
  // For "  ab " b is 2 and e is 3, so the length is 2.
  return s.substr(b, e - b + 1);
}

void FieldsInto(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && IsSpace(s[i])) ++i;
    // Without this, trailing white space would add an empty field.
    if (i >= n) break;
    size_t start = i;
    while (i < n && !IsSpace(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  FieldsInto(s, out);
  return out;
}

std::vector<std::string_view> SplitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The tail counts even when empty: for "a," start is 2, the size of the text, and the last
      // field is "".
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::string_view f : SplitView(s, sep)) out.emplace_back(f);
  return out;
}

std::vector<std::string> SplitTrimmed(std::string_view s, char sep, std::string_view chars) {
  std::vector<std::string> out;
  for (std::string_view f : SplitView(s, sep)) {
    f = Trim(f, chars);
    if (!f.empty()) out.emplace_back(f);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) {
    // Compared with `from`, not 0, so no separator leads; a `from` past the end gives "".
    if (i > from) out += sep;
    out += items[i];
  }
  return out;
}

std::string BracketList(const std::vector<std::string>& items, size_t from) {
  std::string out = "[";
  out += Join(items, " ", from);
  out += ']';
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Only `s` is folded, so an upper-case letter in the prefix can never match.
bool StartsWithNoCase(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (AsciiLower(s[i]) != lower_prefix[i]) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: "%4" stays as it is, while "%41" gives 4 * 16 + 1 =
    // 65, "A".
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes all three characters. Output is not decoded again,
        // so "%2541" gives "%41", and a "+" from "%2B" is never turned into a blank.
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

bool DigitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (!DigitsOnly(s)) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only digits get here, so what fails now is overflow, such as 18446744073709551616.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Checking what follows the sign refuses "+-5", which would otherwise become "-5" once the plus
  // is removed.
  if (!DigitsOnly(digits)) return std::nullopt;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);  // from_chars takes no '+'
  int64_t v = 0;
  // The minus is still in place, so the lowest value, -9223372036854775808, parses without
  // overflowing.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string tmp(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  // strtod skips leading white space by itself, hence the separate test. A zero byte inside the
  // text stops it early and is refused too.
  if (end != tmp.c_str() + tmp.size() || IsSpace(tmp[0])) return std::nullopt;
  // ERANGE can also mean underflow, which is accepted; "1e999" is refused, while a literal "inf"
  // sets no error and passes.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return std::nullopt;
  return v;
}

std::string NumError(std::string_view s, bool out_of_range) {
  std::string e = "parsing \"";
  e += s;
  e += out_of_range ? "\": value out of range" : "\": invalid syntax";
  return e;
}

}  // namespace agent
