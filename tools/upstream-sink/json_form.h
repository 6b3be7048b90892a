// Records of the stand-in server: the JSON form of a received message, and its metric values as
// the agent's own records.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "metrics/metric_value.h"
#include "zantor3.pb.h"

namespace sink {

std::string JsonForm(const google::protobuf::Message& m);
agent::MetricValue FromProto(const zantor3::TransferRequest::MetricValue& v);

}  // namespace sink
