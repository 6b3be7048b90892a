#include "upstream/batch.h"

#include <cstdint>
#include <cstring>

namespace agent {

namespace {

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLength = 2;

void PutVarint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutKey(std::string& out, uint32_t field, uint32_t type) { PutVarint(out, (field << 3) | type); }

// Proto3: an empty string is not written.
void PutString(std::string& out, uint32_t field, std::string_view s) {
  if (s.empty()) return;
  PutKey(out, field, kLength);
  PutVarint(out, s.size());
  out.append(s);
}

size_t StringSize(uint32_t field, std::string_view s) {
  if (s.empty()) return 0;
  return VarintSize(field << 3) + VarintSize(s.size()) + s.size();
}

// Proto3: an int64 of 0 is not written; negatives take ten bytes.
void PutInt64(std::string& out, uint32_t field, int64_t v) {
  if (v == 0) return;
  PutKey(out, field, kVarint);
  PutVarint(out, static_cast<uint64_t>(v));
}

size_t Int64Size(uint32_t field, int64_t v) {
  if (v == 0) return 0;
  return VarintSize(field << 3) + VarintSize(static_cast<uint64_t>(v));
}

uint64_t DoubleBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Proto3: a double is left out only when its bits are all zero (so -0.0 is written).
void PutDouble(std::string& out, uint32_t field, double v) {
  uint64_t bits = DoubleBits(v);
  if (bits == 0) return;
  PutKey(out, field, kFixed64);
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  out.append(buf, 8);
}

size_t MetricValueSize(const MetricValue& v) {
  return StringSize(4, v.Metric) + StringSize(5, v.Endpoint) + StringSize(6, v.Tags) +
         (DoubleBits(v.Value) ? 9 : 0) + Int64Size(8, v.Timestamp) + StringSize(9, v.MetricType) +
         Int64Size(10, v.Frequency);
}

}  // namespace

void AppendMetricValueWire(std::string& out, const MetricValue& v) {
  PutString(out, 4, v.Metric);
  PutString(out, 5, v.Endpoint);
  PutString(out, 6, v.Tags);
  PutDouble(out, 7, v.Value);
  PutInt64(out, 8, v.Timestamp);
  PutString(out, 9, v.MetricType);
  PutInt64(out, 10, v.Frequency);
}

EncodedBatch::EncodedBatch(std::shared_ptr<const std::vector<MetricValuePtr>> values)
    : values_(std::move(values)) {
  size_t total = 0;
  for (const MetricValuePtr& v : *values_) {
    if (!v) continue;
    size_t n = MetricValueSize(*v);
    total += 1 + VarintSize(n) + n;
  }
  encoded_.reserve(total);
  for (const MetricValuePtr& v : *values_) {
    if (!v) continue;
    PutKey(encoded_, 3, kLength);
    PutVarint(encoded_, MetricValueSize(*v));
    AppendMetricValueWire(encoded_, *v);
    ++count_;
  }
}

std::string EncodedBatch::Stamp(std::string_view session_id, std::string_view ip,
                                std::string_view token) const {
  std::string out;
  out.reserve(encoded_.size() + session_id.size() + ip.size() + token.size() + 16);
  PutString(out, 1, session_id);
  PutString(out, 2, ip);
  out.append(encoded_);
  PutString(out, 4, token);
  return out;
}

}  // namespace agent
