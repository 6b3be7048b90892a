// Log forms of the lite protocol messages, which have no reflection and no text format of their
// own.
//
// TextForm: the message in the Protocol Buffers text format on one line, exactly as the full
// runtime's TextFormat::Printer writes it in single-line mode with UTF-8 string escaping
// ("Ip: \"127.0.0.2\" MetricValues { Metric: \"cpu.idle\" Value: 0.5 }"), trailing blanks
// removed. Fields with a zero or empty value are left out, nested messages are written in
// braces, repeated fields once per element, fields unknown to the schema last, by number.
// A request's Token is never written.
//
// JsonForm: compact JSON with the field names of the schema as keys, in field order, fields with
// a zero or empty value left out; numbers and strings as base/json.h writes them.
#pragma once

#include <string>

#include "zantor3_lite.pb.h"

namespace agent {

std::string TextForm(const zantor3lite::TransferRequest& m);
// The text form written after `start` in the same buffer (a log line of a large request is built
// without a second copy).
std::string TextForm(const zantor3lite::TransferRequest& m, std::string start);
// One value on its own, as it reads inside the braces of a request's MetricValues.
std::string TextForm(const zantor3lite::TransferRequest::MetricValue& m);
std::string TextForm(const zantor3lite::TransferStringRequest& m);
std::string TextForm(const zantor3lite::MonitorItemsRequest& m);
std::string TextForm(const zantor3lite::MonitorItemsResponse& m);
std::string TextForm(const zantor3lite::ReportVersionRequest& m);
std::string TextForm(const zantor3lite::ReportVersionResponse& m);
std::string TextForm(const zantor3lite::HeartbeatAliveRequest& m);
std::string TextForm(const zantor3lite::HeartbeatAliveResponse& m);
std::string TextForm(const zantor3lite::KernelLogConfRequest& m);
std::string TextForm(const zantor3lite::KernelLogConfResponse& m);

std::string JsonForm(const zantor3lite::HeartbeatAliveRequest& m);
std::string JsonForm(const zantor3lite::KernelLogConfRequest& m);

}  // namespace agent
