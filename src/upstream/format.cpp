/*
 * Turns protobuf messages into text, JSON and plain records. TextForm and JsonForm work through
 * reflection, so they take any message type; WriteMessage walks the fields and WriteScalar writes
 * one value, calling back for nested messages. The format functions copy named fields of known
 * messages instead. ToProto and FromProto carry a metric value each way and must cover the same
 * fields, or data is lost on the way.
 */
#include "upstream/format.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <memory>

namespace agent {

namespace pb = google::protobuf;

namespace {

constexpr const char* kTokenField = "Token";

// Declared ahead because WriteScalar and WriteMessage call each other.
void WriteMessage(json::Writer& w, const pb::Message& m);

// index is the position in a repeated field, or -1 for a singular one. Reflection has separate
// getters for the two, and using the wrong kind is a fatal error.
void WriteScalar(json::Writer& w, const pb::Message& m, const pb::Reflection* r,
                 const pb::FieldDescriptor* f, int index) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      // A number the writer turns down becomes null, so its key or array slot still has a value.
      if (!w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f))) w.Null();
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      if (!w.Double(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f))) w.Null();
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The enum's number is written, not its name, so a value the schema does not know comes
      // through too.
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      w.String(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      WriteMessage(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

void WriteMessage(json::Writer& w, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Tested at every level, since nested messages pass through here as well; the match is exact.
    if (f->name() == kTokenField) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      w.Key(f->name());
      w.BeginArray();
      for (int k = 0; k < n; ++k) WriteScalar(w, m, r, f, k);
      w.EndArray();
    } else {
      // Proto3 scalars have no presence: HasField is false exactly for the zero value.
      if (!r->HasField(m, f)) continue;
      // A nested message does have presence: one that is set but empty gets here and is written as
      // {}.
      w.Key(f->name());
      WriteScalar(w, m, r, f, -1);
    }
  }
  w.EndObject();
}

}  // namespace

std::string TextForm(const pb::Message& m) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);  // UTF-8 text stays readable
  std::string out;
  // Null for a message type that has no such field.
  const pb::FieldDescriptor* token = m.GetDescriptor()->FindFieldByName(kTokenField);
  if (token && !token->is_repeated() && m.GetReflection()->HasField(m, token)) {
    // The field is cleared on a copy, as m is const and still the caller's; a message with no
    // token set is printed directly, without the cost of a copy.
    std::unique_ptr<pb::Message> copy(m.New());
    copy->CopyFrom(m);
    copy->GetReflection()->ClearField(copy.get(), token);
    printer.PrintToString(*copy, &out);
  } else {
    printer.PrintToString(m, &out);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string JsonForm(const pb::Message& m) {
  json::Writer w;
  WriteMessage(w, m);
  return w.Take();
}

transferResponse formatTransferResponse(const zantor3::TransferResponse& r) {
  // The values are matched by position to Total, Invalid, Latency, Message and SessionId. The
  // first three share a type, so a swapped pair would still compile.
  return transferResponse{r.total(), r.invalid(), r.latency(), r.message(), r.sessionid()};
}

transferStringResponse formatTransferStringResponse(const zantor3::TransferStringResponse& r) {
  return transferStringResponse{r.total(), r.invalid(), r.latency(), r.message(), r.sessionid()};
}

transferStringRequest formatTransferStringRequest(const zantor3::TransferStringRequest& r) {
  transferStringRequest out;
  out.sessionid = r.sessionid();
  out.ip = r.ip();
  out.metricvalues.reserve(r.metricvalues_size());
  for (const auto& v : r.metricvalues())
    out.metricvalues.push_back(
        stringMetric{v.metric(), v.endpoint(), v.tags(), v.value(), v.timestamp()});
  return out;
}

agentAliveResponse formatAgentAliveResponse(const zantor3::HeartbeatAliveResponse& r) {
  return agentAliveResponse{r.ip(), r.count(), r.timestamp()};
}

klogResponse formatKlogResponse(const zantor3::KernelLogConfResponse& r) {
  klogResponse out;
  out.SessionId = r.sessionid();
  out.Items.reserve(r.klogconfs_size());
  // Matched by position again; name, content and short name are all strings, so their order here
  // matters.
  for (const auto& k : r.klogconfs())
    out.Items.push_back(klogItem{k.id(), k.name(), k.content(), k.shortname()});
  return out;
}

// Sets these seven fields and clears nothing else in out. The batch encoder writes the same fields
// by number, so a new one has to be added there too.
void ToProto(const MetricValue& v, zantor3::TransferRequest::MetricValue* out) {
  out->set_metric(v.Metric);
  out->set_endpoint(v.Endpoint);
  out->set_tags(v.Tags);
  out->set_value(v.Value);
  out->set_timestamp(v.Timestamp);
  out->set_metrictype(v.MetricType);
  out->set_frequency(v.Frequency);
}

// Fields left out on the wire read as their defaults, so zero and empty values survive the trip
// through EncodedBatch::Decoded.
MetricValue FromProto(const zantor3::TransferRequest::MetricValue& v) {
  MetricValue out;
  out.Metric = v.metric();
  out.Endpoint = v.endpoint();
  out.Tags = v.tags();
  out.Value = v.value();
  out.Timestamp = v.timestamp();
  out.MetricType = v.metrictype();
  out.Frequency = v.frequency();
  return out;
}

}  // namespace agent
