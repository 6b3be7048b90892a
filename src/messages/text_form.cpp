/*
 * Renders protobuf messages as one line of text, and two request types also as JSON objects. Each
 * TextForm overload feeds a Line with the known fields in output order, then the unknown ones, and
 * ends with Take, which trims the line and hands it over. Unknown fields take their own path:
 * their raw bytes are read by WireReader, turned into a tree by ParseUnknown and written by
 * PrintUnknown. Nothing is shared between calls except constants.
 */
#include "messages/text_form.h"

#include <google/protobuf/generated_message_util.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace agent {

namespace {

namespace pb = google::protobuf;

// The lite runtime keeps the fields a message's schema does not know as their raw wire bytes,
// reachable only through the protected metadata of MessageLite; a pointer to that member taken
// through a derived class reads it from any message.
struct MetadataAccess : pb::MessageLite {
  // The pointer's type names MessageLite as its class, not this struct, so it applies to any
  // message without a cast.
  static constexpr auto kMember = &MetadataAccess::_internal_metadata_;
};

// The reference points into the message, or to a shared empty string when nothing unknown was
// kept; use it only while the message lives unchanged.
const std::string& UnknownBytes(const pb::MessageLite& m) {
  return (m.*MetadataAccess::kMember).unknown_fields<std::string>(&pb::internal::GetEmptyString);
}

// Nesting depth up to which unknown length-delimited fields are tried as embedded messages.
constexpr int kUnknownDepth = 10;

bool IsPrint(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// C escapes: \n \r \t \" \' \\ and other bytes outside printable ASCII as three octal digits;
// with `utf8`, bytes from 0x80 up are kept as they are.
void AppendEscaped(std::string& out, std::string_view s, bool utf8) {
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative, and both the range tests and
    // the octal shifts below would go wrong.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Always three digits, so a digit that follows in the text cannot be read as part of the
        // escape. Byte 0x1b becomes \033; 0xe9 becomes \351 without `utf8` and is copied as it is
        // with it.
        if ((!utf8 || c < 0x80) && !IsPrint(c)) {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += ch;
        }
    }
  }
}

// The shortest of 15 or 17 significant digits that reads back the same ("%.15g", else "%.17g").
void AppendDouble(std::string& out, double d) {
  // NaN must be settled before the read-back test, since it never compares equal to itself. Its
  // sign is dropped.
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // 0.1 reads back the same from 15 digits and stays "0.1". The sum 0.1 + 0.2 gives "0.3" at 15
  // digits, which reads back as another number, so it is written again as "0.30000000000000004".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(buf, r.ptr, back);
  if (back != d) r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// --- Unknown fields ---------------------------------------------------------------------

struct WireReader {
  // The next unread byte. The reader borrows the bytes from its caller and only moves this pointer
  // towards `end`.
  const unsigned char* p;
  const unsigned char* end;
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last:
  // 0x96 0x01 gives 22 + (1 << 7) = 150. Fails when the input ends midway or a tenth byte still
  // asks for more; `p` has then already moved.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end) return false;
      const unsigned char b = *p++;
      // In the tenth byte (shift 63) only the lowest bit still fits; the others are shifted out.
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Little-endian, put together byte by byte so that neither the host's byte order nor alignment
  // matters: 01 02 00 00 gives 513. With too few bytes left, `p` stays where it was.
  bool Fixed(int bytes, uint64_t& v) {
    if (end - p < bytes) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += bytes;
    return true;
  }
};

// One parsed field; `kind` tells which of the payload members holds its content. `bytes` is a view
// into the parsed input, so the tree must not outlive that input.
struct UnknownField {
  enum class Kind { kVarint, kFixed32, kFixed64, kBytes, kGroup } kind;
  uint32_t number = 0;
  uint64_t value = 0;
  std::string_view bytes;           // kBytes
  std::vector<UnknownField> group;  // kGroup
};

// Parses wire bytes into fields up to the end of the input, or of the group `group_number`
// (non-zero) whose end tag then must come. False when the bytes are not a well-formed message.
bool ParseUnknown(WireReader& r, uint32_t group_number, int depth, std::vector<UnknownField>& out) {
  // On failure `out` keeps the fields read before the bad one. PrintUnknown drops its trial list
  // in that case; Line::Unknown prints what it got.
  for (;;) {
    // Running out of input is a proper end for a message, but leaves a group without its end tag.
    if (r.p == r.end) return group_number == 0;
    uint64_t tag;
    if (!r.Varint(tag) || tag == 0 || tag > std::numeric_limits<uint32_t>::max()) return false;
    // The low three bits are the wire type, the rest the field number: tag 0x1a (26) is field 3 of
    // type 2, length-delimited.
    const uint32_t number = static_cast<uint32_t>(tag >> 3);
    const int type = static_cast<int>(tag & 7);
    // An end tag is accepted only inside the group with the same number; it ends this call and
    // returns to the one that met the start tag.
    if (type == 4) return group_number != 0 && number == group_number;
    if (number == 0) return false;
    UnknownField f;
    f.number = number;
    switch (type) {
      case 0:
        f.kind = UnknownField::Kind::kVarint;
        if (!r.Varint(f.value)) return false;
        break;
      case 1:
        f.kind = UnknownField::Kind::kFixed64;
        if (!r.Fixed(8, f.value)) return false;
        break;
      case 5:
        f.kind = UnknownField::Kind::kFixed32;
        if (!r.Fixed(4, f.value)) return false;
        break;
      case 2: {
        uint64_t len;
        if (!r.Varint(len)) return false;
        // Only the low 32 bits of the length count. The comparison with the bytes left comes
        // before the view is made, so the view cannot reach past `end`.
        len &= 0xffffffffu;
        if (len > static_cast<uint64_t>(r.end - r.p)) return false;
        f.kind = UnknownField::Kind::kBytes;
        f.bytes = std::string_view(reinterpret_cast<const char*>(r.p), len);
        r.p += len;
        break;
      }
      case 3:
        // Bounds the recursion: each nested group uses up one level, and a group met at zero makes
        // the whole parse fail.
        if (depth <= 0) return false;
        f.kind = UnknownField::Kind::kGroup;
        if (!ParseUnknown(r, number, depth - 1, f.group)) return false;
        break;
      default:
        return false;
    }
    out.push_back(std::move(f));
  }
}

// Fixed width, highest digit first, padded with zeros: 0x1f with 8 digits gives 0x0000001f.
void AppendHex(std::string& out, uint64_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += "0x";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
}

// Writes each field by number, as no name is known. `budget` limits how many more levels of byte
// fields are tried as messages.
void PrintUnknown(std::string& out, const std::vector<UnknownField>& fields, int budget) {
  for (const UnknownField& f : fields) {
    AppendInt(out, f.number);
    switch (f.kind) {
      case UnknownField::Kind::kVarint:
        out += ": ";
        // The wire does not tell signed from unsigned, so the value is shown unsigned: an int64 of
        // -1 appears as 18446744073709551615.
        AppendInt(out, f.value);
        out += ' ';
        break;
      case UnknownField::Kind::kFixed32:
        out += ": ";
        AppendHex(out, f.value, 8);
        out += ' ';
        break;
      case UnknownField::Kind::kFixed64:
        out += ": ";
        AppendHex(out, f.value, 16);
        out += ' ';
        break;
      case UnknownField::Kind::kBytes: {
        // Bytes that parse as fields are most likely an embedded message.
        std::vector<UnknownField> inner;
        WireReader r{reinterpret_cast<const unsigned char*>(f.bytes.data()),
                     reinterpret_cast<const unsigned char*>(f.bytes.data()) + f.bytes.size()};
        // Empty bytes would parse as a message without fields, so they are excluded and print as
        // "". The test looks at form only: 08 05 prints as { 1: 5 }, and the text "hi" (0x68 0x69)
        // as { 13: 105 }. With the budget used up, the bytes print as a string.
        if (!f.bytes.empty() && budget > 0 && ParseUnknown(r, 0, budget, inner)) {
          out += " { ";
          PrintUnknown(out, inner, budget - 1);
          out += "} ";
        } else {
          out += ": \"";
          AppendEscaped(out, f.bytes, false);
          out += "\" ";
        }
        break;
      }
      case UnknownField::Kind::kGroup:
        out += " { ";
        // Parsing has already bounded the group nesting, so no test is needed; a budget that drops
        // below zero here counts as used up for the byte fields inside.
        PrintUnknown(out, f.group, budget - 1);
        out += "} ";
        break;
    }
  }
}

// --- Known fields -----------------------------------------------------------------------

// Writes "Name: value " items; proto3 scalars without presence are skipped when zero or empty,
// repeated elements never are.
class Line {
 public:
  Line() = default;
  // The text goes on after `start`, which is kept as it is.
  explicit Line(std::string start) : out_(std::move(start)), keep_(out_.size()) {}
  void Str(const char* name, const std::string& v) {
    if (!v.empty()) StrAlways(name, v);
  }
  // Valid UTF-8 stays readable because bytes from 0x80 up are kept. Only the value is escaped;
  // `name` is written as given.
  void StrAlways(const char* name, const std::string& v) {
    out_ += name;
    out_ += ": \"";
    AppendEscaped(out_, v, true);
    out_ += "\" ";
  }
  template <class T>
  void Int(const char* name, T v) {
    if (v != 0) IntAlways(name, v);
  }
  template <class T>
  void IntAlways(const char* name, T v) {
    out_ += name;
    out_ += ": ";
    AppendInt(out_, v);
    out_ += ' ';
  }
  void Double(const char* name, double v) {
    // Comparing the value with 0 would also match -0.0, whose bits are 0x8000000000000000 and
    // which is written as "-0".
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (bits == 0) return;  // -0 has a sign bit and is written
    out_ += name;
    out_ += ": ";
    AppendDouble(out_, v);
    out_ += ' ';
  }
  // Each Open needs its own Close after the nested fields; nothing here checks the pairing.
  void Open(const char* name) {
    out_ += name;
    out_ += " { ";
  }
  void Close() { out_ += "} "; }
  // The fields of `m` the schema does not know, last in its braces.
  void Unknown(const pb::MessageLite& m) {
    // Unknown fields are appended at the current position, so the call for a nested message must
    // come before its Close.
    const std::string& raw = UnknownBytes(m);
    if (raw.empty()) return;
    std::vector<UnknownField> fields;
    WireReader r{reinterpret_cast<const unsigned char*>(raw.data()),
                 reinterpret_cast<const unsigned char*>(raw.data()) + raw.size()};
    ParseUnknown(r, 0, kUnknownDepth, fields);  // the runtime kept only well-formed fields
    PrintUnknown(out_, fields, kUnknownDepth);
  }
  // Each item ends in a space, and the last one is trimmed here, but never into the start text: a
  // start of "send: " with no fields comes back whole. The buffer is moved out, so the Line is
  // finished after this call.
  std::string Take() {
    while (out_.size() > keep_ && out_.back() == ' ') out_.pop_back();
    return std::move(out_);
  }

 private:
  // Must stay declared before `keep_`: members are initialised in declaration order, and the
  // constructor takes `keep_` from this string's size.
  std::string out_;
  size_t keep_ = 0;
};

}  // namespace

namespace {

// Shared by the whole request and the single value, so that a metric value reads the same in both.
void ValueFields(Line& l, const zantor3lite::TransferRequest::MetricValue& v) {
  l.Str("Metric", v.metric());
  l.Str("Endpoint", v.endpoint());
  l.Str("Tags", v.tags());
  l.Double("Value", v.value());
  l.Int("Timestamp", v.timestamp());
  l.Str("MetricType", v.metrictype());
  l.Int("Frequency", v.frequency());
  l.Unknown(v);
}

}  // namespace

std::string TextForm(const zantor3lite::TransferRequest& m) { return TextForm(m, std::string()); }

// The text is appended to the caller's `start` in the same buffer. A start of "x " and a session
// id of "a1" give: x SessionId: "a1"
std::string TextForm(const zantor3lite::TransferRequest& m, std::string start) {
  Line l(std::move(start));
  l.Str("SessionId", m.sessionid());
  l.Str("Ip", m.ip());
  for (const auto& v : m.metricvalues()) {
    l.Open("MetricValues");
    ValueFields(l, v);
    l.Close();
  }
  // Token is never written.
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::TransferRequest::MetricValue& m) {
  Line l;
  ValueFields(l, m);
  return l.Take();
}

std::string TextForm(const zantor3lite::TransferStringRequest& m) {
  Line l;
  l.Str("SessionId", m.sessionid());
  l.Str("Ip", m.ip());
  for (const auto& v : m.metricvalues()) {
    l.Open("MetricValues");
    l.Str("Metric", v.metric());
    l.Str("Endpoint", v.endpoint());
    l.Str("Tags", v.tags());
    // The value is text in this message, so it is quoted and escaped, and left out when empty; the
    // numeric form goes through Double.
    l.Str("Value", v.value());
    l.Int("Timestamp", v.timestamp());
    l.Unknown(v);
    l.Close();
  }
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::MonitorItemsRequest& m) {
  Line l;
  l.Str("Ip", m.ip());
  l.Str("SessionId", m.sessionid());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::MonitorItemsResponse& m) {
  Line l;
  for (const auto& i : m.monitoritems()) {
    // The braces are written for every element, even one with all fields unset, which shows as
    // "MonitorItems { }". The number of entries therefore stays visible.
    l.Open("MonitorItems");
    l.Int("Id", i.id());
    l.Int("Frequency", i.frequency());
    l.Str("ScriptName", i.scriptname());
    l.Str("ScriptMD5", i.scriptmd5());
    l.Str("MetricName", i.metricname());
    l.Int("ReportType", i.reporttype());
    l.Int("ModifyTime", i.modifytime());
    l.Int("ScriptTimeout", i.scripttimeout());
    l.Str("DownloadDomainName", i.downloaddomainname());
    l.Unknown(i);
    l.Close();
  }
  for (const auto& p : m.monitorprocesses()) {
    l.Open("MonitorProcesses");
    l.Str("ProcessName", p.processname());
    l.Int("ProcessType", p.processtype());
    l.Unknown(p);
    l.Close();
  }
  // The name is repeated for each element: ports 80 and 443 give "MonitorPorts: 80 MonitorPorts:
  // 443". Int would drop an element that is 0.
  for (uint32_t port : m.monitorports()) l.IntAlways("MonitorPorts", port);
  l.Str("SessionId", m.sessionid());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::ReportVersionRequest& m) {
  Line l;
  l.Str("Ip", m.ip());
  l.Str("Version", m.version());
  l.Str("SessionId", m.sessionid());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::ReportVersionResponse& m) {
  Line l;
  l.Str("SessionId", m.sessionid());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::HeartbeatAliveRequest& m) {
  Line l;
  l.Str("Ip", m.ip());
  l.Str("SessionId", m.sessionid());
  l.Int("TimeStamp", m.timestamp());
  l.Int("Count", m.count());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::HeartbeatAliveResponse& m) {
  Line l;
  l.Str("Ip", m.ip());
  // Count comes before TimeStamp here, the reverse of the request; the order of these calls is the
  // order of the output.
  l.Int("Count", m.count());
  l.Int("TimeStamp", m.timestamp());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::KernelLogConfRequest& m) {
  Line l;
  l.Str("Ip", m.ip());
  l.Str("SessionId", m.sessionid());
  l.Int("TimeStamp", m.timestamp());
  l.Unknown(m);
  return l.Take();
}

std::string TextForm(const zantor3lite::KernelLogConfResponse& m) {
  Line l;
  for (const auto& k : m.klogconfs()) {
    l.Open("KlogConfs");
    l.Int("Id", k.id());
    l.Str("Name", k.name());
    l.Str("Content", k.content());
    l.Int("ModifyTime", k.modifytime());
    l.Str("ShortName", k.shortname());
    l.Unknown(k);
    l.Close();
  }
  l.Str("SessionId", m.sessionid());
  l.Unknown(m);
  return l.Take();
}

// Fields that are empty or zero are left out, as in the text form, so a request holding only a
// count of 2 gives an object with the single key Count. Unlike the text form, unknown fields are
// not written.
std::string JsonForm(const zantor3lite::HeartbeatAliveRequest& m) {
  json::Writer w;
  w.BeginObject();
  if (!m.ip().empty()) {
    w.Key("Ip");
    w.String(m.ip());
  }
  if (!m.sessionid().empty()) {
    w.Key("SessionId");
    w.String(m.sessionid());
  }
  if (m.timestamp() != 0) {
    w.Key("TimeStamp");
    w.Int(m.timestamp());
  }
  if (m.count() != 0) {
    w.Key("Count");
    w.Int(m.count());
  }
  w.EndObject();
  return w.Take();
}

std::string JsonForm(const zantor3lite::KernelLogConfRequest& m) {
  json::Writer w;
  w.BeginObject();
  if (!m.ip().empty()) {
    w.Key("Ip");
    w.String(m.ip());
  }
  if (!m.sessionid().empty()) {
    w.Key("SessionId");
    w.String(m.sessionid());
  }
  if (m.timestamp() != 0) {
    w.Key("TimeStamp");
    w.Int(m.timestamp());
  }
  // The object is closed even when no key was written, so a request with nothing set still gives
  // an empty object.
  w.EndObject();
  return w.Take();
}

}  // namespace agent
