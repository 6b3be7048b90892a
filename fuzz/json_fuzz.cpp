// The JSON codec's parser and writer (base/json.h): any text parses or fails cleanly; a document
// that parses is written back to a text that parses to a document written identically, and a
// syntax error points inside the text; the streaming decoder agrees with the tree.
#include "base/json.h"
#include "fuzz_check.h"

using agent::json::DecodeError;
using agent::json::Parse;
using agent::json::Value;
using agent::json::Writer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  DecodeError err;
  agent::Result<Value> doc = Parse(text, &err);
  Value streamed;
  DecodeError serr;
  const bool stream_ok = agent::json::Decode(text, streamed, &serr).ok();
  FUZZ_CHECK(stream_ok == doc.ok());
  if (!doc.ok()) {
    FUZZ_CHECK(serr.offset == err.offset);
    FUZZ_CHECK(serr.message == err.message);
    FUZZ_CHECK(err.kind == DecodeError::Kind::kSyntax);
    FUZZ_CHECK(err.offset <= size);
    FUZZ_CHECK(!err.Redacted().empty());
    return 0;
  }
  Writer w1;
  w1.WriteValue(*doc);
  if (!w1.ok()) return 0;  // a number the writer cannot form (out of double range)
  std::string once = w1.Take();
  Writer ws;
  ws.WriteValue(streamed);
  FUZZ_CHECK(ws.Take() == once);
  agent::Result<Value> again = Parse(once);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->kind == doc->kind);
  Writer w2;
  w2.WriteValue(*again);
  FUZZ_CHECK(w2.ok());
  FUZZ_CHECK(w2.Take() == once);
  return 0;
}
