// The records the agent logs replies through (every key always present, in this order), and the
// metric value's wire record. No form ever carries a request's token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "metrics/metric_value.h"
#include "zantor3_lite.pb.h"

namespace agent {

namespace pb = ::zantor3lite;

struct TransferResponse {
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
using TransferStringResponse = TransferResponse;

struct StringMetric {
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
struct TransferStringRequest {
  std::string sessionid;
  std::string ip;
  std::vector<StringMetric> metricvalues;
  template <class V>
  void Fields(V& v) {
    v("sessionid", sessionid);
    v("ip", ip);
    v("metricvalues", metricvalues);
  }
};

struct AgentAliveResponse {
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

struct KlogItem {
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

struct KlogResponse {
  std::vector<KlogItem> Items;
  std::string SessionId;
  template <class V>
  void Fields(V& v) {
    v("Items", Items);
    v("SessionId", SessionId);
  }
};

TransferResponse FormatTransferResponse(const pb::TransferResponse& r);
TransferStringResponse FormatTransferStringResponse(const pb::TransferStringResponse& r);
TransferStringRequest FormatTransferStringRequest(const pb::TransferStringRequest& r);
AgentAliveResponse FormatAgentAliveResponse(const pb::HeartbeatAliveResponse& r);
KlogResponse FormatKlogResponse(const pb::KernelLogConfResponse& r);

// The wire record of a metric value, and back.
void ToProto(const MetricValue& v, pb::TransferRequest::MetricValue* out);
MetricValue FromProto(const pb::TransferRequest::MetricValue& v);

}  // namespace agent
