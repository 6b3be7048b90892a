#include "pipeline/spool_line.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace agent {

// A file name read as a decimal Unix time.
Result<int64_t> ParseStamp(const std::string& name) {
  int64_t v = 0;
  const char* b = name.data();
  const char* e = name.data() + name.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec == std::errc::invalid_argument || p != e)
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", name)};
  if (ec == std::errc::result_out_of_range)
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", name)};
  return v;
}

void AppendSpoolLine(std::string& out, const MetricValue& v) {
  json::Writer w;
  json::EncodeValue(w, v);
  if (w.ok()) out += w.str();
  out += '\n';
}

namespace {

// Fast reading of the lines the writer produces: a flat object of the seven keys spelt exactly,
// strings of plain ASCII without escapes, plain numbers, no blanks. Anything else is left to the
// codec (false), which gives the same result more slowly. On false `out` may be partly filled.
bool DecodePlainLine(std::string_view s, MetricValue& out) {
  const char* p = s.data();
  const char* e = p + s.size();
  auto plain_string = [&](std::string_view& v) {
    if (p == e || *p != '"') return false;
    const char* b = ++p;
    while (p != e) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p;
    }
    if (p == e) return false;
    v = std::string_view(b, static_cast<size_t>(p - b));
    ++p;
    return true;
  };
  // An integer literal of at most 18 digits (no fraction, no exponent).
  auto plain_int = [&](int64_t& v) {
    const char* b = p;
    if (p != e && *p == '-') ++p;
    const char* d = p;
    while (p != e && *p >= '0' && *p <= '9') ++p;
    const size_t digits = static_cast<size_t>(p - d);
    if (digits == 0 || digits > 18 || (*d == '0' && digits > 1)) return false;
    if (p != e && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    return std::from_chars(b, p, v).ec == std::errc();
  };
  auto plain_double = [&](double& v) {
    const char* b = p;
    int64_t i = 0;
    if (plain_int(i)) {  // read as an integer, then widened, as the codec does
      if (*b == '-' && i == 0) return false;
      v = static_cast<double>(i);
      return true;
    }
    p = b;
    if (p != e && *p == '-') ++p;
    const char* d = p;
    while (p != e && *p >= '0' && *p <= '9') ++p;
    if (p == d || (*d == '0' && p - d > 1)) return false;
    bool fraction_or_exponent = false;
    if (p != e && *p == '.') {
      fraction_or_exponent = true;
      const char* f = ++p;
      while (p != e && *p >= '0' && *p <= '9') ++p;
      if (p == f) return false;
    }
    if (p != e && (*p == 'e' || *p == 'E')) {
      fraction_or_exponent = true;
      ++p;
      if (p != e && (*p == '+' || *p == '-')) ++p;
      const char* x = p;
      while (p != e && *p >= '0' && *p <= '9') ++p;
      if (p == x) return false;
    }
    if (!fraction_or_exponent) return false;  // a long integer literal: left to the codec
    auto r = std::from_chars(b, p, v);
    return r.ec == std::errc() && r.ptr == p && std::isfinite(v);
  };

  if (p == e || *p++ != '{') return false;
  if (p != e && *p == '}') return p + 1 == e;
  for (;;) {
    std::string_view key, text;
    if (!plain_string(key) || p == e || *p++ != ':') return false;
    if (key == "Metric" || key == "Endpoint" || key == "Tags" || key == "MetricType") {
      if (!plain_string(text)) return false;
      std::string& f = key == "Metric"     ? out.Metric
                       : key == "Endpoint" ? out.Endpoint
                       : key == "Tags"     ? out.Tags
                                           : out.MetricType;
      f.assign(text);
    } else if (key == "Value") {
      if (!plain_double(out.Value)) return false;
    } else if (key == "Timestamp") {
      if (!plain_int(out.Timestamp)) return false;
    } else if (key == "Frequency") {
      if (!plain_int(out.Frequency)) return false;
    } else {
      return false;
    }
    if (p == e) return false;
    const char c = *p++;
    if (c == '}') return p == e;
    if (c != ',') return false;
  }
}

}  // namespace

Status DecodeSpoolLine(std::string_view line, MetricValue& out) {
  if (DecodePlainLine(line, out)) return Status::Ok();
  out = MetricValue{};
  return json::Decode(line, out);
}

std::string MetricValueText(const MetricValue& v) {
  return fmt::format("&{{{} {} {} {} {} {} {}}}", v.Metric, v.Endpoint, v.Tags, v.Value,
                     v.Timestamp, v.MetricType, v.Frequency);
}

}  // namespace agent
