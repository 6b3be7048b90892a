// The configuration decoder (config/config.h: cfg.json text into GlobalConfig, as ReadConfig
// does): any text decodes or fails cleanly; a decoded record's dump decodes again to a record with
// the same dump.
#include "base/json.h"
#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::GlobalConfig cfg;
  if (!agent::json::Decode(fuzz::Text(data, size), cfg).ok()) return 0;
  const std::string dump = agent::ConfigJson(cfg);
  FUZZ_CHECK(!dump.empty());
  agent::GlobalConfig again;
  agent::Status st = agent::json::Decode(dump, again);
  FUZZ_CHECK(st.ok());
  FUZZ_CHECK(agent::ConfigJson(again) == dump);
  // The token is read, never written: it survives only in the decoded record.
  FUZZ_CHECK(dump.find("\"token\":") == std::string::npos);
  return 0;
}
