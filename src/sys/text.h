// Small text helpers shared by the kernel-file readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::sys {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Like Fields, into `out` (cleared first); saves allocations in loops.
void FieldsInto(std::string_view s, std::vector<std::string_view>& out);
// Text without white space at both ends.
std::string_view Trim(std::string_view s);
// Calls f(line) for every line of `text` (without its "\n").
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

// Unsigned decimal, digits only, at most 2^64-1.
std::optional<uint64_t> ParseUint64(std::string_view s);
// Signed decimal: optional sign, then digits; within int64.
std::optional<int64_t> ParseInt64(std::string_view s);
// A floating-point number, the whole text (also "inf", "nan").
std::optional<double> ParseDouble(std::string_view s);
// Error text for a number that did not parse: `parsing "x": invalid syntax` or
// `parsing "x": value out of range`.
std::string NumError(std::string_view s, bool out_of_range);
// True when all characters are digits and the value exceeds the type (for NumError).
bool DigitsOnly(std::string_view s);

}  // namespace agent::sys
