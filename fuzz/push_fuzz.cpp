// The bodies of the local HTTP interface's push routes (http/push.h) and of the bare-metal routes
// (http/bare_metal.h), decoded and checked as the handlers do, without a server. The first byte
// picks the route, the rest is the body.
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "http/bare_metal.h"
#include "http/push.h"

namespace http = agent::http;
using agent::MetricValue;

// Every value passing the push checks passes the bare-metal ones (they leave names and tags out).
static void CheckValues(const std::vector<MetricValue>& values) {
  for (const MetricValue& v : values) {
    const int64_t strict = http::CheckValue(v, true);
    const int64_t loose = http::CheckValue(v, false);
    if (strict == http::kRetOk) FUZZ_CHECK(loose == http::kRetOk);
    FUZZ_CHECK(!http::RetMessage(strict).empty());
    FUZZ_CHECK(!http::RetMessage(loose).empty());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t route = data[0] % 5;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  switch (route) {
    case 0: {  // POST /api/update
      http::UpdateBody in = http::DecodeUpdateBody(body);
      if (in.form == http::UpdateBody::Form::kNumbers) {
        FUZZ_CHECK(in.texts.empty());
        // The values read again from their own encoding are the same values.
        const std::string form = agent::json::Encode(in.numbers);
        if (!form.empty()) {
          http::UpdateBody again = http::DecodeUpdateBody(form);
          FUZZ_CHECK(again.form == http::UpdateBody::Form::kNumbers);
          FUZZ_CHECK(agent::json::Encode(again.numbers) == form);
        }
      } else if (in.form == http::UpdateBody::Form::kTexts) {
        FUZZ_CHECK(in.numbers.empty());
      } else {
        FUZZ_CHECK(in.numbers.empty() && in.texts.empty());
      }
      break;
    }
    case 1:    // POST /api/upload
    case 2: {  // bare-metal POST /upload
      http::PushedRequest in;
      if (!agent::json::Decode(body, in).ok()) break;
      CheckValues(in.MetricValues);
      const size_t n = in.MetricValues.size();
      auto wire = in.ToWire();
      FUZZ_CHECK(static_cast<size_t>(wire.metricvalues_size()) == n);
      FUZZ_CHECK(wire.token() == in.Token);
      break;
    }
    case 3: {  // bare-metal POST /heartbeat
      http::AliveRequest in;
      (void)agent::json::Decode(body, in);
      break;
    }
    case 4: {  // bare-metal POST /process
      http::AgentHeartbeatRequest in;
      (void)agent::json::Decode(body, in);
      break;
    }
  }
  // The log form of any body stays on one line.
  const std::string shown = http::BodyForLog(body);
  FUZZ_CHECK(shown.find('\n') == std::string::npos && shown.find('\r') == std::string::npos);
  return 0;
}
