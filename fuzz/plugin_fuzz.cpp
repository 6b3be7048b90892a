// The report a plugin script prints on standard output (plugins/plugin_run.h), read by report type
// 0 (numeric values) and 1 (text values): any output decodes or fails cleanly; decoded values
// re-encoded decode to the same values. Also the checks of script names sent by the server.
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "plugins/plugin_run.h"

namespace plugins = agent::plugins;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));

  std::vector<agent::MetricValue> values;
  if (plugins::DecodeNumericReport(text, values).ok()) {
    const std::string form = agent::json::Encode(values);
    if (!form.empty()) {
      std::vector<agent::MetricValue> again;
      FUZZ_CHECK(plugins::DecodeNumericReport(form, again).ok());
      FUZZ_CHECK(agent::json::Encode(again) == form);
    }
  }

  std::vector<agent::StringMetricValue> texts;
  if (plugins::DecodeTextReport(text, texts).ok()) {
    const std::string form = agent::json::Encode(texts);
    FUZZ_CHECK(!form.empty());
    std::vector<agent::StringMetricValue> again;
    FUZZ_CHECK(plugins::DecodeTextReport(form, again).ok());
    FUZZ_CHECK(agent::json::Encode(again) == form);
  }

  // A name the server sends must never lead out of the plugin directory.
  if (size <= 256 && plugins::ValidScriptName(text).ok()) {
    FUZZ_CHECK(text.find('/') == std::string::npos && text.find('\0') == std::string::npos);
    FUZZ_CHECK(text != "." && text != ".." && !text.empty());
    const std::string path = plugins::JoinPath("/opt/agent/plugin", text);
    FUZZ_CHECK(path == "/opt/agent/plugin/" + text);
  }
  (void)plugins::ForLog(text);
  return 0;
}
