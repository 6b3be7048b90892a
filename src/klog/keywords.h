// Kernel-log keywords: the entries the heartbeat server assigns, compiled once per update into
// PCRE2 patterns that run under match limits, and the cache the
// poller fills and the follower and the collector read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zantor3_lite.pb.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace agent::klog {

// One keyword entry as the agent keeps it. `Name` is the pattern and the identity of the alarm;
// `ShortName` becomes the "type" tag of the metric; `Id` and `Content` are kept, not used.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

// Bounds of one pattern search. Hitting one counts as no match.
// The patterns run in PCRE2's interpreter: its JIT compiler would add about 240 KiB of code and
// 64 KiB of executable memory to the agent's resident size for a few hundred nanoseconds a line.
struct MatchLimits {
  uint32_t match = 100000;   // backtracking steps
  uint32_t depth = 1000;     // nested backtracking frames
  uint32_t heap_kib = 4096;  // backtracking memory
};

// Per-thread working memory of a search: match data and the match context with the limits.
// One per thread that matches; reusable for any keyword set with the same limits.
class MatchScratch {
 public:
  explicit MatchScratch(const MatchLimits& limits = {});
  ~MatchScratch();
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

 private:
  friend class KeywordSet;
  pcre2_real_match_data_8* data_ = nullptr;
  pcre2_real_match_context_8* ctx_ = nullptr;
};

// What one search of one pattern gave.
enum class MatchOutcome { kMatch, kNoMatch, kLimit, kInvalid };

// An immutable list of keywords with their compiled patterns, in the order the server sent them.
// A pattern that does not compile is logged (once, when the set is built) and never matches.
// Searches may run on any thread, each with its own MatchScratch.
class KeywordSet {
 public:
  explicit KeywordSet(std::vector<KlogConf> items);
  ~KeywordSet();
  KeywordSet(const KeywordSet&) = delete;
  KeywordSet& operator=(const KeywordSet&) = delete;

  const std::vector<KlogConf>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Whether the pattern of entry `i` compiled, and the compiler's message when it did not.
  bool compiled(size_t i) const { return codes_[i].code != nullptr; }
  const std::string& compile_error(size_t i) const { return codes_[i].error; }

  // Searches `message` with the pattern of entry `i` (anywhere in the text). A search that hits
  // a limit is logged the first time it happens for that entry.
  MatchOutcome Search(size_t i, std::string_view message, MatchScratch& scratch) const;
  // The first entry, in order, whose pattern finds a match in `message`; -1 when none does.
  int FirstMatch(std::string_view message, MatchScratch& scratch) const;

 private:
  struct Compiled {
    pcre2_real_code_8* code = nullptr;
    std::string error;
    mutable bool limit_logged = false;  // loop thread in the agent; benign race elsewhere
  };
  std::vector<KlogConf> items_;
  std::vector<Compiled> codes_;
};

// The keyword cache: the set now in force and whether a non-empty list ever arrived. Replaced
// whole by every non-empty reply; an empty reply keeps it. Loop thread only; the set itself is
// shared as an immutable snapshot.
class KlogConfCache {
 public:
  KlogConfCache() : items_(std::make_shared<const KeywordSet>(std::vector<KlogConf>{})) {}

  // Stores the reply's entries (compiling their patterns) and returns how many; 0 when the reply
  // held none (logged with its session id), and the cache stays as it was.
  int UpdateKlogConfCache(const zantor3lite::KernelLogConfResponse& rsp);
  // The set in force (a snapshot: later updates do not change it).
  std::shared_ptr<const KeywordSet> GetItems() const { return items_; }
  // True once a non-empty list has been stored; it never goes back.
  bool inited() const { return inited_; }

 private:
  std::shared_ptr<const KeywordSet> items_;
  bool inited_ = false;
};

}  // namespace agent::klog
