// Log and JSON forms of the upstream messages. No form ever carries a request's token.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "metrics/metric_value.h"
#include "zantor3.pb.h"

namespace agent {

// The message in the Protocol Buffers text format on one line, without its "Token" field.
std::string TextForm(const google::protobuf::Message& m);

// The JSON form of a message: field names as keys in field order, fields with a zero or empty
// value left out, nested messages as objects, repeated fields as arrays; "Token" is never
// written.
std::string JsonForm(const google::protobuf::Message& m);

// Reply records of the logs: every key always present, in this order.
struct transferResponse {
  int64_t Total = 0;
  int64_t Invalid = 0;
  int64_t Latency = 0;
  std::string Message;
  std::string SessionId;
  template <class V>
  void Fields(V& v) {
    v("Total", Total);
    v("Invalid", Invalid);
    v("Latency", Latency);
    v("Message", Message);
    v("SessionId", SessionId);
  }
};
using transferStringResponse = transferResponse;

struct stringMetric {
  std::string metric;
  std::string endpoint;
  std::string tags;
  std::string value;
  int64_t timestamp = 0;
  template <class V>
  void Fields(V& v) {
    v("metric", metric);
    v("endpoint", endpoint);
    v("tags", tags);
    v("value", value);
    v("timestamp", timestamp);
  }
};

// The log form of a string request; it has no token key.
struct transferStringRequest {
  std::string sessionid;
  std::string ip;
  std::vector<stringMetric> metricvalues;
  template <class V>
  void Fields(V& v) {
    v("sessionid", sessionid);
    v("ip", ip);
    v("metricvalues", metricvalues);
  }
};

struct agentAliveResponse {
  std::string Ip;
  int64_t Count = 0;
  int64_t TimeStamp = 0;
  template <class V>
  void Fields(V& v) {
    v("Ip", Ip);
    v("Count", Count);
    v("TimeStamp", TimeStamp);
  }
};

struct klogItem {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
  template <class V>
  void Fields(V& v) {
    v("Id", Id);
    v("Name", Name);
    v("Content", Content);
    v("ShortName", ShortName);
  }
};

struct klogResponse {
  std::vector<klogItem> Items;
  std::string SessionId;
  template <class V>
  void Fields(V& v) {
    v("Items", Items);
    v("SessionId", SessionId);
  }
};

transferResponse formatTransferResponse(const zantor3::TransferResponse& r);
transferStringResponse formatTransferStringResponse(const zantor3::TransferStringResponse& r);
transferStringRequest formatTransferStringRequest(const zantor3::TransferStringRequest& r);
agentAliveResponse formatAgentAliveResponse(const zantor3::HeartbeatAliveResponse& r);
klogResponse formatKlogResponse(const zantor3::KernelLogConfResponse& r);

// The wire record of a metric value, and back.
void ToProto(const MetricValue& v, zantor3::TransferRequest::MetricValue* out);
MetricValue FromProto(const zantor3::TransferRequest::MetricValue& v);

}  // namespace agent
