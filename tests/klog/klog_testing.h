// Shared helpers of the kernel-log tests.
#pragma once

#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "upstream/hbs_client.h"
#include "zantor3_lite.pb.h"

namespace agent::klog::testing {

// A keyword reply: (pattern, short name) pairs, numbered from 1.
inline zantor3lite::KernelLogConfResponse Reply(
    std::initializer_list<std::pair<const char*, const char*>> list, const char* session = "s") {
  zantor3lite::KernelLogConfResponse r;
  int64_t id = 1;
  for (const auto& [name, shortname] : list) {
    auto* c = r.add_klogconfs();
    c->set_id(id++);
    c->set_name(name);
    c->set_shortname(shortname);
  }
  r.set_sessionid(session);
  return r;
}

// A kernel line of day 15 with a machine time, and a line of another facility.
inline std::string KernelLine(const std::string& message) {
  return "Mar 15 08:01:02 host1 kernel: [ 5387.123456] " + message;
}
inline std::string DaemonLine(const std::string& message) {
  return "Mar 15 08:01:02 host1 sshd[2201]: " + message;
}

// Scripted keyword replies, in order; an empty optional is a failed call.
class ScriptedHbs : public HbsApi {
 public:
  std::deque<std::optional<zantor3lite::KernelLogConfResponse>> replies;
  std::vector<std::string> ips;

  Task<Result<zantor3lite::MonitorItemsResponse>> MinePlugins(std::string) override {
    co_return zantor3lite::MonitorItemsResponse{};
  }
  Task<Result<zantor3lite::HeartbeatAliveResponse>> MineHeartbeatAlive(int64_t,
                                                                       std::string) override {
    co_return zantor3lite::HeartbeatAliveResponse{};
  }
  Task<Result<zantor3lite::KernelLogConfResponse>> MineKernelLogKeywords(std::string ip) override {
    ips.push_back(ip);
    std::optional<zantor3lite::KernelLogConfResponse> r;
    if (!replies.empty()) {
      r = std::move(replies.front());
      replies.pop_front();
    }
    if (!r) co_return Error{"rpc error: code = Unavailable desc = down"};
    co_return std::move(*r);
  }
  Task<Status> ReportVersion(std::string, std::string) override { co_return Status::Ok(); }
};

}  // namespace agent::klog::testing
