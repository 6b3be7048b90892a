// The bare-metal side interface: on a bare-metal host the agent relays for the small companion
// hosts ("mini hosts") on its private link, which cannot reach the transfer and heartbeat servers
// themselves. Each route forwards upstream in the agent's own name, marked with a suffix behind
// the configured ip ("-minihost" for values, "-mini" for liveness and assignments), and answers a
// JSON result table ("Message", "RetCode", ...).
//
// The server serves these routes on kBareMetalAddress at the local interface's port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "config/config.h"
#include "http/handler.h"
#include "http/push.h"
#include "upstream/hbs_client.h"
#include "upstream/transfer_client.h"

namespace agent::http {

// The private link address the bare-metal interface listens on.
inline constexpr std::string_view kBareMetalAddress = "192.168.101.1";

// The JSON forms of the liveness (POST "/heartbeat") and assignment (POST "/process") requests a
// mini host sends.
struct AliveRequest {
  std::string Ip;
  std::string SessionId;
  int64_t TimeStamp = 0;
  int64_t Count = 0;
  template <class V>
  void Fields(V& v) {
    v("Ip", Ip);
    v("SessionId", SessionId);
    v("TimeStamp", TimeStamp);
    v("Count", Count);
  }
};

struct AgentHeartbeatRequest {
  std::string Ip;
  std::string SessionId;
  std::string AgentVersion;
  template <class V>
  void Fields(V& v) {
    v("Ip", Ip);
    v("SessionId", SessionId);
    v("AgentVersion", AgentVersion);
  }
};

class BareMetalEndpoints {
 public:
  // `cfg` is read at every request (ip); `transfer` forwards pushed values, `hbs` the liveness
  // signal and the assignment and keyword requests; `counters` counts failed forwardings; `pool`
  // (may be null) reads large bodies. All must outlive the handlers' tasks.
  BareMetalEndpoints(ConfigHolder& cfg, TransferClient& transfer, HbsApi& hbs,
                     PushCounters& counters, WorkPool* pool = nullptr);
  BareMetalEndpoints(const BareMetalEndpoints&) = delete;
  BareMetalEndpoints& operator=(const BareMetalEndpoints&) = delete;

  // GET "/host": the configured ip as a JSON string.
  Task<HttpResponse> Host(const HttpRequest& req);
  // POST "/upload": a transfer request; values checked for empty metric or endpoint (110103), a
  // line feed or "|" in the endpoint (110110) and the time stamp (110112), names and tags not;
  // forwarded with Ip set to ip + "-minihost"; 400 with the transfer client's table when that
  // fails (counted); 413 with the 110101 row for a body over kPushBodyCap.
  Task<HttpResponse> Upload4MiniHost(const HttpRequest& req);
  // POST "/heartbeat": a liveness request; its Count is signalled for ip + "-mini" (110114 when
  // that fails).
  Task<HttpResponse> Heartbeat4MiniHost(const HttpRequest& req);
  // POST "/process": the assignment of ip + "-mini": "Port" and "Process" (null when none);
  // 110114 when the call fails.
  Task<HttpResponse> ProcessCollectTask4MiniHost(const HttpRequest& req);
  // POST "/klog": the kernel-log keywords of the address text "minihost" as "DataSet"; 110101
  // when the call fails.
  Task<HttpResponse> KLogConfMiniHost(const HttpRequest& req);

  // The five routes, bound to this object: GET "/host", POST "/upload", POST "/heartbeat",
  // POST "/process", POST "/klog". Each request must stay alive until its task ends.
  std::vector<HandlerRoute> Routes();

 private:
  ConfigHolder& cfg_;
  TransferClient& transfer_;
  HbsApi& hbs_;
  PushCounters& counters_;
  WorkPool* pool_;
};

}  // namespace agent::http
