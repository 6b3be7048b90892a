/*
 * Compiles a pattern once with PCRE2 and keeps either the compiled code or an error text. The
 * public matchers all go through Match, which allocates its own working data for each call and
 * only reads the compiled pattern.
 */
#include "base/regex.h"

// Must precede pcre2.h: it makes the unsuffixed names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <utility>

namespace agent {

namespace {

// Backtracking steps a single match may take before it counts as no match.
constexpr uint32_t kMatchLimit = 1000000;

pcre2_code* Code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                        PCRE2_NEVER_BACKSLASH_C,
                    &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof(buf));
    error_ = std::string(reinterpret_cast<const char*>(buf)) + " at offset " +
             std::to_string(offset);
    return;
  }
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(Code(code_));
}

// The source is left with null, so the code is freed once and the source then matches nothing.
Regex::Regex(Regex&& o) noexcept
    : code_(std::exchange(o.code_, nullptr)), error_(std::move(o.error_)) {}

Regex& Regex::operator=(Regex&& o) noexcept {
  if (this != &o) {
    if (code_) pcre2_code_free(Code(code_));
    code_ = std::exchange(o.code_, nullptr);
    error_ = std::move(o.error_);
  }
  return *this;
}

int Regex::Match(std::string_view s, uint32_t options, std::string* group) const {
  if (!code_) return -1;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(Code(code_), nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  // One of the two may have been allocated; both free functions accept null.
  if (!md || !ctx) {
    pcre2_match_data_free(md);
    pcre2_match_context_free(ctx);
    return -1;
  }
  pcre2_set_match_limit(ctx, kMatchLimit);
  const char* subject = s.data() ? s.data() : "";
  int rc = pcre2_match(Code(code_), reinterpret_cast<PCRE2_SPTR>(subject), s.size(), 0, options,
                       md, ctx);
  if (rc > 0 && group) {
    group->clear();
    // A result of 1 means no group was set. For `a(b)` on "xab" the offsets are {1, 3, 2, 3},
    // giving "b"; for `(a)|(b)` on "b" group 1 is unset and the text stays empty.
    if (rc > 1) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      if (ov[2] != PCRE2_UNSET && ov[3] >= ov[2]) group->assign(s.data() + ov[2], ov[3] - ov[2]);
    }
  }
  pcre2_match_data_free(md);
  pcre2_match_context_free(ctx);
  return rc;
}

bool Regex::PartialMatch(std::string_view s) const { return Match(s, 0, nullptr) > 0; }

bool Regex::FullMatch(std::string_view s) const {
  // Anchoring inside the matcher lets it try other alternatives: `a|ab` fully matches "ab", though
  // its first unanchored match is just "a".
  return Match(s, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr) > 0;
}

std::optional<std::string> Regex::FirstGroup(std::string_view s) const {
  std::string group;
  if (Match(s, 0, &group) <= 0) return std::nullopt;
  return group;
}

}  // namespace agent
