/*
 * Turns one received value into a length-prefixed protobuf time series at the end of a request
 * body. SeriesEncoder::Append checks the time stamp, has MapLabels fill the encoder's reused label
 * vector in sorted order, and passes that to AppendSeries, which adds up the sizes before it
 * writes. Both steps that can refuse a value come before the first byte is written, so a refusal
 * leaves the body untouched.
 */
#include "gateway/mapping.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace gateway {

namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Writes `in` into `out` with every character outside the allowed set replaced by "_" (a
// multi-byte UTF-8 character counts once) and a "_" before a leading digit.
void SanitizeInto(std::string& out, std::string_view in, bool colon_ok) {
  out.clear();
  // Each input byte adds at most one output byte, so the only extra is the "_" before a digit.
  out.reserve(in.size() + 1);
  if (!in.empty() && in[0] >= '0' && in[0] <= '9') out.push_back('_');
  bool in_multibyte = false;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c) || c == '_' || (colon_ok && c == ':')) {
      out.push_back(ch);
      in_multibyte = false;
    } else if (c >= 0x80 && (c & 0xC0) == 0x80 && in_multibyte) {
      // continuation byte of the character already replaced
    } else {
      out.push_back('_');
      // Only a lead byte starts the skipping: C3 A9 gives one "_", while a stray A9 without a lead
      // byte gives a "_" of its own.
      in_multibyte = c >= 0xC0;
    }
  }
}

void TagLabelNameInto(std::string& out, std::string_view key) {
  SanitizeInto(out, key, false);
  // Tested after sanitizing, so the key "-_x", which turns into "__x", is caught too and ends as
  // "tag___x".
  if (out == "endpoint" || out.compare(0, 2, "__") == 0) out.insert(0, "tag_");
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Seven bits per byte, lowest group first, with the top bit set on each byte but the last: 300
// becomes AC 02. Ten bytes hold the largest 64-bit value.
void PutVarint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

size_t LabelSize(const Label& l) {
  return 1 + VarintSize(l.name.size()) + l.name.size() + 1 + VarintSize(l.value.size()) +
         l.value.size();
}

}  // namespace

std::string MetricName(std::string_view metric) {
  std::string out;
  SanitizeInto(out, metric, true);
  return out;
}

std::string TagLabelName(std::string_view key) {
  std::string out;
  TagLabelNameInto(out, key);
  return out;
}

bool MapLabels(std::string_view metric, std::string_view endpoint, std::string_view tags,
               std::vector<Label>& out, TagStats& stats) {
  size_t n = 0;
  // Reuses the labels a previous call left in `out`, strings and capacity included. Growing the
  // vector invalidates references handed out before, so finish one label before taking the next.
  auto next = [&]() -> Label& {
    if (n == out.size()) out.emplace_back();
    return out[n++];
  };
  Label& name = next();
  name.name.assign("__name__");
  SanitizeInto(name.value, metric, true);
  if (name.value.empty()) return false;
  if (!endpoint.empty()) {
    Label& ep = next();
    ep.name.assign("endpoint");
    ep.value.assign(endpoint);
  }
  const size_t first_tag = n;
  size_t start = 0;
  while (start <= tags.size() && !tags.empty()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    const std::string_view item = tags.substr(start, comma - start);
    start = comma + 1;
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) {
        ++stats.dropped;
      } else {
        Label& tag = next();
        TagLabelNameInto(tag.name, item.substr(0, eq));
        bool duplicate = false;
        // Compares mapped names, not raw keys: "a.b=1,a-b=2" gives "a_b" twice and keeps the value
        // 1. A duplicate is not counted in `stats`.
        for (size_t i = first_tag; i + 1 < n && !duplicate; ++i)
          duplicate = out[i].name == tag.name;
        if (duplicate) {
          --n;  // the first tag of that name wins
        } else {
          tag.value.assign(item.substr(eq + 1));
        }
      }
    }
    if (comma == tags.size()) break;
  }
  // Cuts off labels still there from an earlier value that had more of them, and the slot of a
  // trailing duplicate.
  out.resize(n);
  // Byte order, so a tag "Zone" sorts before "__name__".
  std::sort(out.begin(), out.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
  return true;
}

bool TimestampMs(int64_t seconds, int64_t& ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (seconds > kMax || seconds < kMin) return false;
  ms = seconds * 1000;
  return true;
}

void AppendSeries(std::string& out, const std::vector<Label>& labels, double value,
                  int64_t timestamp_ms) {
  // A negative time keeps its two's complement bits and takes ten varint bytes, as protobuf
  // encodes an int64.
  const auto ts = static_cast<uint64_t>(timestamp_ms);
  // Lengths precede their content, so these sums must match the bytes written below exactly. For
  // 1700000000000 ms the varint takes 6 bytes and the sample 1 + 8 + 1 + 6 = 16.
  const size_t sample = 1 + 8 + 1 + VarintSize(ts);
  size_t content = 1 + VarintSize(sample) + sample;
  for (const Label& l : labels) {
    const size_t ls = LabelSize(l);
    content += 1 + VarintSize(ls) + ls;
  }
  out.reserve(out.size() + 1 + VarintSize(content) + content);
  out.push_back('\x0a');  // WriteRequest.timeseries
  PutVarint(out, content);
  for (const Label& l : labels) {
    out.push_back('\x0a');  // TimeSeries.labels
    PutVarint(out, LabelSize(l));
    out.push_back('\x0a');  // Label.name
    PutVarint(out, l.name.size());
    out.append(l.name);
    out.push_back('\x12');  // Label.value
    PutVarint(out, l.value.size());
    out.append(l.value);
  }
  out.push_back('\x12');  // TimeSeries.samples
  PutVarint(out, sample);
  out.push_back('\x09');  // Sample.value, 64-bit little endian
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char le[8];
  // Shifting makes the byte order independent of the host: 1.0 ends in F0 3F.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  out.append(le, 8);
  out.push_back('\x10');  // Sample.timestamp
  PutVarint(out, ts);
}

bool SeriesEncoder::Append(std::string& out, std::string_view metric, std::string_view endpoint,
                           std::string_view tags, double value, int64_t timestamp_s) {
  int64_t ms = 0;
  if (!TimestampMs(timestamp_s, ms)) return false;
  if (!MapLabels(metric, endpoint, tags, labels_, stats_)) return false;
  AppendSeries(out, labels_, value, ms);
  return true;
}

}  // namespace gateway
