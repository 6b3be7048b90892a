// The spool's line codec (pipeline/spool_line.h) on spool-file text: the input is split into lines
// as a spool file is read. Each line decodes exactly as the JSON codec decodes it (the fast path
// must not change a result); a decoded value re-encodes to a line that decodes to the same value;
// a file name taken as a time stamp reads back the same.
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "metrics/metric_value.h"
#include "pipeline/spool_line.h"

using agent::MetricValue;

static void OneLine(std::string_view line) {
  MetricValue fast;
  agent::Status st = agent::DecodeSpoolLine(line, fast);
  MetricValue slow;
  agent::Status ref = agent::json::Decode(line, slow);
  FUZZ_CHECK(st.ok() == ref.ok());
  if (!st.ok()) return;
  const std::string form = agent::json::Encode(fast);
  FUZZ_CHECK(form == agent::json::Encode(slow));

  std::string out;
  agent::AppendSpoolLine(out, fast);
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  out.pop_back();
  FUZZ_CHECK(out.find('\n') == std::string::npos);  // one value, one line
  MetricValue again;
  FUZZ_CHECK(agent::DecodeSpoolLine(out, again).ok());
  FUZZ_CHECK(agent::json::Encode(again) == form);
  (void)agent::MetricValueText(fast);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    OneLine(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (size <= 32) {
    agent::Result<int64_t> stamp = agent::ParseStamp(std::string(text));
    if (stamp.ok()) {
      agent::Result<int64_t> back = agent::ParseStamp(std::to_string(*stamp));
      FUZZ_CHECK(back.ok() && *back == *stamp);
    }
  }
  return 0;
}
