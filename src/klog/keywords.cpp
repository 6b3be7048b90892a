/*
 * Compiles each keyword's pattern with PCRE2 when a set is built, then searches messages with the
 * compiled code under the limits held by a MatchScratch. The compiled entries run parallel to the
 * items, so one index names a keyword, its code and its compile error. A server reply becomes a
 * whole new set that replaces the cached pointer, while holders of the earlier set keep it alive.
 */
#include "klog/keywords.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/log.h"

namespace agent::klog {

namespace {

std::string PcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

MatchScratch::MatchScratch(const MatchLimits& limits) {
  // One offset pair is enough, as callers learn only whether a pattern matched, not where.
  data_ = pcre2_match_data_create(1, nullptr);
  ctx_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx_, limits.match);
  pcre2_set_depth_limit(ctx_, limits.depth);
  pcre2_set_heap_limit(ctx_, limits.heap_kib);
}

MatchScratch::~MatchScratch() {
  pcre2_match_context_free(ctx_);
  pcre2_match_data_free(data_);
}

KeywordSet::KeywordSet(std::vector<KlogConf> items) : items_(std::move(items)) {
  codes_.resize(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::string& pattern = items_[i].Name;
    int err = 0;
    PCRE2_SIZE offset = 0;
    // UTF, but a subject that is not valid UTF-8 is still searched (kernel lines may hold any
    // bytes).
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    Compiled& c = codes_[i];
    if (!code) {
      c.error = PcreMessage(err) + " at offset " + std::to_string(offset);
      ERRORF("[sys][klog] keyword %s (%s) does not compile, it never matches: %s", pattern,
             items_[i].ShortName, c.error);
      // The slot stays with a null code, so later keywords keep their index.
      continue;
    }
    c.code = code;
  }
}

KeywordSet::~KeywordSet() {
  // Entries that did not compile hold null, which pcre2_code_free ignores.
  for (Compiled& c : codes_) pcre2_code_free(c.code);
}

MatchOutcome KeywordSet::Search(size_t i, std::string_view message, MatchScratch& scratch) const {
  const Compiled& c = codes_[i];
  if (!c.code) return MatchOutcome::kInvalid;
  auto subject = reinterpret_cast<PCRE2_SPTR>(message.data());
  int rc = pcre2_match(c.code, subject, message.size(), 0, 0, scratch.data_, scratch.ctx_);
  // Zero is a match too: PCRE2 returns it when a capture group was set but the single offset pair
  // has no room for it.
  if (rc >= 0) return MatchOutcome::kMatch;
  if (rc == PCRE2_ERROR_NOMATCH) return MatchOutcome::kNoMatch;
  // Any other negative code ends up here, not only the limits.
  if (!c.limit_logged) {
    c.limit_logged = true;
    ERRORF("[sys][klog] keyword %s (%s) gave up on a line, counted as no match: %s", items_[i].Name,
           items_[i].ShortName, PcreMessage(rc));
  }
  return MatchOutcome::kLimit;
}

int KeywordSet::FirstMatch(std::string_view message, MatchScratch& scratch) const {
  for (size_t i = 0; i < codes_.size(); ++i) {
    // A keyword that is invalid or gave up does not end the search: if entry 0 hits a limit and
    // entry 1 matches, the result is 1.
    if (Search(i, message, scratch) == MatchOutcome::kMatch) return static_cast<int>(i);
  }
  return -1;
}

int KlogConfCache::UpdateKlogConfCache(const zantor3lite::KernelLogConfResponse& rsp) {
  if (rsp.klogconfs_size() == 0) {
    ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
           rsp.sessionid());
    return 0;
  }
  std::vector<KlogConf> items;
  items.reserve(rsp.klogconfs_size());
  for (const auto& k : rsp.klogconfs()) {
    items.push_back(KlogConf{k.id(), k.name(), k.content(), k.shortname()});
  }
  // The set is compiled in full before the pointer changes, so the cache never holds a half-built
  // one.
  items_ = std::make_shared<const KeywordSet>(std::move(items));
  inited_ = true;
  return rsp.klogconfs_size();
}

}  // namespace agent::klog
