/*
 * Writes protobuf wire bytes by hand in two steps: the size functions work out the exact length of
 * a value, then WireWriter fills storage of that length without checking bounds. The two must
 * therefore leave out the same fields and count the same bytes. EncodedBatch encodes a whole list
 * at once and BatchEncoder one value at a time; both end with a run of field 3 entries, which
 * Stamp copies between the request's other fields.
 */
#include "upstream/batch.h"

#include <cstdint>
#include <cstring>

#include "messages/log_forms.h"

namespace agent {

namespace {

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLength = 2;

// Each byte carries seven bits, so 127 takes one byte and 300 takes two; zero still takes one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint64_t DoubleBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Proto3 leaves out empty strings, zero integers and doubles whose bits are all zero (so -0.0 is
// written); negative integers take ten bytes.
size_t StringSize(uint32_t field, std::string_view s) {
  // The key's type bits do not change its length, so field << 3 is enough to measure it.
  return s.empty() ? 0 : VarintSize(field << 3) + VarintSize(s.size()) + s.size();
}
size_t Int64Size(uint32_t field, int64_t v) {
  return v == 0 ? 0 : VarintSize(field << 3) + VarintSize(static_cast<uint64_t>(v));
}

size_t MetricValueSize(const MetricValue& v) {
  // The 9 for the double is a one-byte key and eight bytes of value.
  return StringSize(4, v.Metric) + StringSize(5, v.Endpoint) + StringSize(6, v.Tags) +
         (DoubleBits(v.Value) ? 9 : 0) + Int64Size(8, v.Timestamp) + StringSize(9, v.MetricType) +
         Int64Size(10, v.Frequency);
}

// Writes into storage sized beforehand.
struct WireWriter {
  char* p;

  void Varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void Key(uint32_t field, uint32_t type) { Varint((field << 3) | type); }
  void String(uint32_t field, std::string_view s) {
    if (s.empty()) return;
    Key(field, kLength);
    Varint(s.size());
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void Int64(uint32_t field, int64_t v) {
    if (v == 0) return;
    Key(field, kVarint);
    Varint(static_cast<uint64_t>(v));
  }
  void Double(uint32_t field, double v) {
    const uint64_t bits = DoubleBits(v);
    if (bits == 0) return;
    Key(field, kFixed64);
    // Lowest byte first whatever the host's byte order, as the wire format requires.
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  // One value as field 3 of the request: tag, length, then the nested message.
  void Value(const MetricValue& v, size_t size) {
    // This key is 3 << 3 | 2 = 26, a single byte; callers count it as the 1 in their sums.
    Key(3, kLength);
    Varint(size);
    String(4, v.Metric);
    String(5, v.Endpoint);
    String(6, v.Tags);
    Double(7, v.Value);
    Int64(8, v.Timestamp);
    String(9, v.MetricType);
    Int64(10, v.Frequency);
  }
};

}  // namespace

EncodedBatch::EncodedBatch(std::string encoded, size_t count)
    : values_(std::make_shared<const std::vector<MetricValuePtr>>()),
      encoded_(std::move(encoded)),
      count_(count) {}

std::vector<MetricValue> EncodedBatch::Decoded() const {
  std::vector<MetricValue> out;
  pb::TransferRequest req;
  if (!req.ParseFromString(encoded_)) return out;
  out.reserve(static_cast<size_t>(req.metricvalues_size()));
  for (const auto& v : req.metricvalues()) out.push_back(FromProto(v));
  return out;
}

void BatchEncoder::Add(const MetricValue& v) {
  const size_t n = MetricValueSize(v);
  const size_t at = encoded_.size();
  encoded_.resize(at + 1 + VarintSize(n) + n);
  // Growing the string may move its storage, so the pointer is taken after the resize and used for
  // this value alone.
  WireWriter w{encoded_.data() + at};
  w.Value(v, n);
  ++count_;
}

std::shared_ptr<const EncodedBatch> BatchEncoder::Finish() {
  auto batch = std::make_shared<const EncodedBatch>(std::move(encoded_), count_);
  // A moved-from string has an unspecified value, so it is set empty for the next batch.
  encoded_ = std::string();
  count_ = 0;
  return batch;
}

EncodedBatch::EncodedBatch(std::shared_ptr<const std::vector<MetricValuePtr>> values)
    : values_(std::move(values)) {
  std::vector<uint32_t> sizes;
  sizes.reserve(values_->size());
  size_t total = 0;
  for (const MetricValuePtr& v : *values_) {
    // Both loops must skip the same null entries: sizes has no slot for them, and i counts only
    // the encoded ones.
    if (!v) continue;
    const size_t n = MetricValueSize(*v);
    sizes.push_back(static_cast<uint32_t>(n));
    total += 1 + VarintSize(n) + n;
  }
  encoded_.resize(total);
  WireWriter w{encoded_.data()};
  size_t i = 0;
  for (const MetricValuePtr& v : *values_) {
    if (!v) continue;
    w.Value(*v, sizes[i++]);
  }
  count_ = i;
}

std::string EncodedBatch::Stamp(std::string_view session_id, std::string_view ip,
                                std::string_view token) const {
  std::string out;
  out.resize(StringSize(1, session_id) + StringSize(2, ip) + encoded_.size() +
             StringSize(4, token));
  WireWriter w{out.data()};
  w.String(1, session_id);
  w.String(2, ip);
  // Field 3 goes between 2 and 4, which keeps the request in field order. The copy does not move
  // the writer, so its pointer is advanced by hand.
  std::memcpy(w.p, encoded_.data(), encoded_.size());
  w.p += encoded_.size();
  w.String(4, token);
  return out;
}

}  // namespace agent
