// Kernel-log lines (klog/analysis.h) and the keyword matcher (klog/keywords.h) with a fixed set of
// patterns compiled once: any line is analysed or refused cleanly, the views it gives point into
// the line, and the first matching keyword agrees with the keyword-by-keyword search.
#include <string>

#include "fuzz_check.h"
#include "klog/analysis.h"
#include "klog/keywords.h"

namespace klog = agent::klog;

static const klog::KeywordSet& Keywords() {
  static const klog::KeywordSet* set = new klog::KeywordSet({
      {1, "oom", "", "oom"},
      {2, "I/O error", "", "io"},
      {3, "(?i)segfault at [0-9a-f]+", "", "segfault"},
      {4, "Out of memory: Kill(ed)? process \\d+", "", "oom_kill"},
      {5, "EXT4-fs error \\(device (sd[a-z]+\\d*)\\)", "", "ext4"},
      {6, "(a+)+$", "", "backtrack"},  // a pattern that needs the match limits
  });
  return *set;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const klog::KeywordSet& set = Keywords();
  static klog::MatchScratch scratch;

  const klog::LocalDate date{2026, 3600};
  std::optional<klog::KlogInfo> info = klog::AnalysisKlogString(text, date);
  std::string_view message = text;
  if (info) {
    FUZZ_CHECK(info->facility == "kernel");
    FUZZ_CHECK(fuzz::Within(info->facility, text));
    FUZZ_CHECK(fuzz::Within(info->message, text));
    FUZZ_CHECK(fuzz::Within(info->machine_time, text));
    message = info->message;
  }

  const int first = set.FirstMatch(message, scratch);
  FUZZ_CHECK(first >= -1 && first < static_cast<int>(set.size()));
  for (int i = 0; i < static_cast<int>(set.size()); ++i) {
    FUZZ_CHECK(set.compiled(static_cast<size_t>(i)));
    klog::MatchOutcome o = set.Search(static_cast<size_t>(i), message, scratch);
    if (i < first || first == -1) FUZZ_CHECK(o != klog::MatchOutcome::kMatch);
    if (i == first) FUZZ_CHECK(o == klog::MatchOutcome::kMatch);
  }
  // A literal keyword found by plain search is found by its pattern.
  if (message.find("oom") != std::string_view::npos) FUZZ_CHECK(first == 0);
  if (first != 0 && message.find("I/O error") != std::string_view::npos) FUZZ_CHECK(first == 1);
  return 0;
}
