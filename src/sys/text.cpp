/*
 * Splits, trims and checks text held in string views, and turns it into numbers, giving an empty
 * optional when the input does not parse in full. Fields and Trim copy no characters: their
 * results point into the caller's text, which must outlive them. The integer parsers check the
 * characters first and leave the range to from_chars.
 */
#include "sys/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace agent::sys {

void FieldsInto(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && IsSpace(s[i])) ++i;
    // Trailing spaces end up here; without this check an empty field would be pushed.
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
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
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The sign is off only in this copy, so "+-5" and a lone "-" fail here, while s keeps its minus
  // for from_chars.
  if (!DigitsOnly(digits)) return std::nullopt;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);  // from_chars takes no '+'
  int64_t v = 0;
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
  // strtod skips leading spaces and stops at the first character it cannot use, so both ends are
  // checked.
  if (end != tmp.c_str() + tmp.size() || IsSpace(tmp[0])) return std::nullopt;
  // Only overflow is refused; a tiny value that underflows is kept.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return std::nullopt;
  return v;
}

std::string NumError(std::string_view s, bool out_of_range) {
  std::string e = "parsing \"";
  e += s;
  e += out_of_range ? "\": value out of range" : "\": invalid syntax";
  return e;
}

}  // namespace agent::sys
