// PLACEHOLDER until the channel work lands: declarations only.
#pragma once
#include <string>
#include "zantor3_lite.pb.h"
namespace agent {
// The parameter type selects the overload. The heartbeat client logs its plugin and version
// messages through TextForm, and its liveness and kernel-log requests through JsonForm, so the two
// names are not interchangeable there.
std::string TextForm(const zantor3lite::TransferRequest& m);
std::string TextForm(const zantor3lite::TransferStringRequest& m);
std::string TextForm(const zantor3lite::MonitorItemsRequest& m);
std::string TextForm(const zantor3lite::MonitorItemsResponse& m);
std::string TextForm(const zantor3lite::ReportVersionRequest& m);
std::string TextForm(const zantor3lite::ReportVersionResponse& m);
std::string JsonForm(const zantor3lite::HeartbeatAliveRequest& m);
std::string JsonForm(const zantor3lite::KernelLogConfRequest& m);
}  // namespace agent
