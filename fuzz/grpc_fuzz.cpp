// The reply side of the gRPC client (upstream/grpc_reply.h): the length-prefixed message deframer
// and the header/trailer fields that decide a call's status. The first bytes pick the split
// points, the size limit and a set of header fields; the rest is the DATA stream. The stream fed
// whole, in two pieces or byte by byte gives the same message or the same failure.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "upstream/grpc_reply.h"

namespace rpc = agent::rpc;

namespace {

struct Outcome {
  std::optional<rpc::RpcStatus> failure;
  rpc::ReplyDeframer::Read read;
  size_t head_len;
  std::string response;
  bool operator==(const Outcome& o) const {
    if (failure.has_value() != o.failure.has_value()) return false;
    if (failure && (failure->code != o.failure->code || failure->message != o.failure->message))
      return false;
    if (failure) return true;  // where the stream stopped after a failure is not defined
    return read == o.read && head_len == o.head_len && response == o.response;
  }
};

// Feeds `stream` cut at the given points (ascending), stopping at the first failure as the
// channel does.
Outcome Feed(std::string_view stream, const std::vector<size_t>& cuts, size_t max) {
  rpc::ReplyDeframer d;
  Outcome out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    if (end < from) continue;
    if (end > from) {
      out.failure = d.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + from, end - from, max);
      if (out.failure) break;
    }
    from = end;
  }
  out.read = d.read;
  out.head_len = d.head_len;
  out.response = d.response;
  if (!out.failure && d.read == rpc::ReplyDeframer::Read::kDone) {
    FUZZ_CHECK(d.response.size() == d.body_len && d.body_len <= max);
  }
  return out;
}

void Headers(std::string_view fields) {
  // name NUL value NUL ... as nghttp2 hands them over one by one.
  rpc::ReplyHead head;
  size_t pos = 0;
  while (pos < fields.size()) {
    size_t a = fields.find('\0', pos);
    if (a == std::string_view::npos) break;
    size_t b = fields.find('\0', a + 1);
    if (b == std::string_view::npos) b = fields.size();
    head.Take(fields.substr(pos, a - pos), fields.substr(a + 1, b - a - 1));
    pos = b + 1;
  }
  if (head.grpc_status >= 0) {
    rpc::RpcStatus st{static_cast<rpc::Code>(head.grpc_status), head.grpc_message};
    FUZZ_CHECK(!rpc::CodeName(st.code).empty());
    FUZZ_CHECK(st.ErrorText().starts_with("rpc error: code = "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t mode = data[0];
  uint16_t cut;
  std::memcpy(&cut, data + 1, 2);
  const uint8_t hdr_len = data[3];
  std::string_view rest = fuzz::Text(data + 4, size - 4);
  Headers(rest.substr(0, hdr_len));
  std::string_view stream = rest.substr(std::min<size_t>(hdr_len, rest.size()));

  // A small limit lets short inputs reach the size check; a large one the whole path.
  const size_t max = (mode & 1) ? 64 : (1u << 20);
  const Outcome whole = Feed(stream, {}, max);
  const size_t c = stream.empty() ? 0 : cut % (stream.size() + 1);
  FUZZ_CHECK(Feed(stream, {c}, max) == whole);
  if (stream.size() <= 512) {
    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    FUZZ_CHECK(Feed(stream, every, max) == whole);
  }
  return 0;
}
