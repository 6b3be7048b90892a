/*
 * Copies decoded protobuf messages field by field into the plain records used for logging, and
 * carries a metric value between its in-memory and wire records in both directions. No state is
 * kept between calls, and the log records own their strings, so they stay valid after the source
 * message is gone.
 */
#include "messages/log_forms.h"

namespace agent {

TransferResponse FormatTransferResponse(const pb::TransferResponse& r) {
  // Filled by position, so the order must match the declaration of the struct: exchanging two of
  // the leading integers would still compile and log wrong figures.
  return TransferResponse{r.total(), r.invalid(), r.latency(), r.message(), r.sessionid()};
}

TransferStringResponse FormatTransferStringResponse(const pb::TransferStringResponse& r) {
  return TransferStringResponse{r.total(), r.invalid(), r.latency(), r.message(), r.sessionid()};
}

TransferStringRequest FormatTransferStringRequest(const pb::TransferStringRequest& r) {
  TransferStringRequest out;
  out.sessionid = r.sessionid();
  out.ip = r.ip();
  out.metricvalues.reserve(r.metricvalues_size());
  for (const auto& v : r.metricvalues())
    out.metricvalues.push_back(
        StringMetric{v.metric(), v.endpoint(), v.tags(), v.value(), v.timestamp()});
  return out;
}

AgentAliveResponse FormatAgentAliveResponse(const pb::HeartbeatAliveResponse& r) {
  return AgentAliveResponse{r.ip(), r.count(), r.timestamp()};
}

KlogResponse FormatKlogResponse(const pb::KernelLogConfResponse& r) {
  KlogResponse out;
  out.SessionId = r.sessionid();
  out.Items.reserve(r.klogconfs_size());
  for (const auto& k : r.klogconfs())
    out.Items.push_back(KlogItem{k.id(), k.name(), k.content(), k.shortname()});
  return out;
}

// Sets seven fields and leaves anything else already in `out` untouched. FromProto reads the same
// seven, so a field added to one side only is lost on a round trip.
void ToProto(const MetricValue& v, pb::TransferRequest::MetricValue* out) {
  out->set_metric(v.Metric);
  out->set_endpoint(v.Endpoint);
  out->set_tags(v.Tags);
  out->set_value(v.Value);
  out->set_timestamp(v.Timestamp);
  out->set_metrictype(v.MetricType);
  out->set_frequency(v.Frequency);
}

MetricValue FromProto(const pb::TransferRequest::MetricValue& v) {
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
