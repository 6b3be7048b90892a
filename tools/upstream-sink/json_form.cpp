// The JSON form of a reference message for the stand-in's call records: field names as keys in
// field order, zero or empty fields left out, nested messages as objects, repeated fields as
// arrays; a "Token" field is never written.
#include "json_form.h"

#include <google/protobuf/descriptor.h>

#include "base/json.h"

namespace sink {

namespace pb = google::protobuf;
using agent::json::Writer;

namespace {

// Turns any protobuf message into one JSON object by reflection, so a field added to the schema
// appears without a change here. JsonForm starts the writer, WriteMessage walks the fields and
// decides which are written, and WriteScalar writes a single value, going back to WriteMessage for
// nested messages. Since the token check sits in WriteMessage, it applies at each level of
// nesting. FromProto is independent of this and copies one received value into the agent's own
// record.
constexpr const char* kTokenField = "Token";

void WriteMessage(Writer& w, const pb::Message& m);

// An index of 0 or more picks that element of a repeated field, and -1 reads a singular one. The
// distinction must match the field, because protobuf aborts when a reflection getter of the wrong
// kind is used.
void WriteScalar(Writer& w, const pb::Message& m, const pb::Reflection* r,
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
      // When the writer reports that it did not write the number, null takes its place, so that
      // the key or array slot is not left without a value.
      if (!w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f))) w.Null();
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      if (!w.Double(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f))) w.Null();
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as numbers, which also works for a value the schema has no name for.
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

void WriteMessage(Writer& w, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->name() == kTokenField) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      // Leaves before the key is written; a key with nothing after it would break the object.
      if (n == 0) continue;
      w.Key(f->name());
      w.BeginArray();
      for (int k = 0; k < n; ++k) WriteScalar(w, m, r, f, k);
      w.EndArray();
    } else {
      // Proto3 scalars have no presence: HasField is false exactly for the zero value.
      if (!r->HasField(m, f)) continue;
      w.Key(f->name());
      WriteScalar(w, m, r, f, -1);
    }
  }
  w.EndObject();
}

}  // namespace

std::string JsonForm(const pb::Message& m) {
  Writer w;
  WriteMessage(w, m);
  return w.Take();
}

agent::MetricValue FromProto(const zantor3::TransferRequest::MetricValue& v) {
  agent::MetricValue out;
  out.Metric = v.metric();
  out.Endpoint = v.endpoint();
  out.Tags = v.tags();
  out.Value = v.value();
  out.Timestamp = v.timestamp();
  out.MetricType = v.metrictype();
  out.Frequency = v.frequency();
  return out;
}

}  // namespace sink
