/*
 * Sends four kinds of request to a heartbeat server and runs two loops that repeat such requests
 * on a timer. Each call passes a callback to Invoke, which picks the server through ChooseServer,
 * goes out through Outbound and returns raw bytes or a failure. The caller then parses the bytes
 * into its own response type, so transport and parse errors meet in one Result. An empty address
 * in the reply tells the caller that the failure has already been logged. The loops depend only on
 * the abstract interface and end as soon as their scope stops.
 */
#include "upstream/hbs_client.h"

#include "base/uuid.h"
#include "config/clusters.h"
#include "log/log.h"
#include "messages/log_forms.h"
#include "messages/text_form.h"
#include "upstream/hash_ring.h"
#include "upstream/servers.h"

namespace agent {

namespace {

constexpr int64_t kAliveCountLimit = 518399;  // 518400 signals: 360 days at the default interval

// Turns a protobuf parse failure into an Error, so that malformed bytes reach the callers in the
// same form as a failed call.
template <class M>
Result<M> Parse(const std::string& bytes) {
  M m;
  if (!m.ParseFromString(bytes)) return Error{"grpc: failed to unmarshal the response"};
  return m;
}

}  // namespace

HbsClient::HbsClient(Outbound& out, ConfigHolder& cfg, NameContainer& names, GrpcCache& cache,
                     UpstreamStats& stats, Env& env)
    : out_(out), cfg_(cfg), names_(names), cache_(cache), stats_(stats), env_(env) {}

// Builds a new ring for each call from the servers registered at that moment, so a changed
// registration counts from the next call. The addresses come from a sorted set and are therefore
// added in the same order each time, which makes even colliding points resolve alike for the same
// servers. An empty set gets past the first check and fails in Get.
Result<std::string> HbsClient::ChooseServer(const std::string& ip) {
  Result<std::set<std::string>> addrs = GetAllServiceAddr(names_, kHeartbeatNs);
  if (!addrs.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.error());
    return Error{addrs.error()};
  }
  HashRing ring(20);
  for (const auto& a : *addrs) ring.Add(a);
  Result<std::string> chosen = ring.Get(ip);
  if (!chosen.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.error());
    return Error{chosen.error()};
  }
  return chosen;
}

// Leaves the status as constructed on success, which the callers read as ok. They must check it
// before using the bytes, which stay empty on every failure path.
Task<HbsClient::Reply> HbsClient::Invoke(const char* fn, const char* method,
                                         Outbound::Prepare prepare) {
  Reply reply;
  const int64_t timeout = cfg_.Get()->Heartbeat.Timeout;
  Result<std::string> server = ChooseServer(cfg_.Get()->Ip);
  if (!server.ok()) {
    ERRORF("[grpc][%s] connect to hbs failed, error:%s", fn, server.error());
    reply.status = Error{server.error()};
    co_return reply;
  }
  Route route;
  route.addr = *server;
  route.policy = ConnPolicy::kCachedExact;
  route.cache = &cache_;
  // Captures this, so the client must outlive the call. Outbound runs it only for a newly dialled
  // connection; a reused one leaves the counter alone.
  route.on_new_conn = [this] { ++stats_.HbsCreateGrpcConnections; };
  CallOutcome r = co_await out_.Call(std::move(route), method, timeout, std::move(prepare));
  if (r.stage == CallOutcome::kConnectFailed) {
    ERRORF("[grpc][%s] connect to hbs failed, error:%s", fn, r.error);
    reply.status = Error{r.error};
    co_return reply;  // no address: the caller logs nothing more
  }
  reply.addr = r.addr;
  if (!r.ok()) {
    reply.status = Error{r.error};
    co_return reply;
  }
  reply.bytes = std::move(r.reply);
  co_return reply;
}

Task<Result<zantor3lite::MonitorItemsResponse>> HbsClient::MinePlugins(std::string ip) {
  // The reference captures are valid because this coroutine's frame, which holds ip, stays
  // suspended until Invoke has finished. The other calls below rely on the same.
  Outbound::Prepare prepare = [&](const std::string& addr, bool) -> Result<std::string> {
    zantor3lite::MonitorItemsRequest req;
    req.set_ip(ip);
    req.set_sessionid(NewUuid());
    if (log::Enabled(log::kDebug))
      DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s", addr, TextForm(req));
    return req.SerializeAsString();
  };
  Reply r = co_await Invoke("MinePlugins", "/zantor3.HeartBeater/MonitorItems", std::move(prepare));
  // Folds both kinds of failure into one Result: bytes are parsed only when the call succeeded,
  // otherwise the call's error is carried over. One branch below then serves both.
  Result<zantor3lite::MonitorItemsResponse> resp =
      r.status.ok() ? Parse<zantor3lite::MonitorItemsResponse>(r.bytes)
                    : Result<zantor3lite::MonitorItemsResponse>(Error{r.status.error()});
  if (!resp.ok()) {
    // Without an address Invoke has already written the error line, and a second one would repeat
    // it.
    if (!r.addr.empty())
      ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", r.addr, resp.error());
    co_return resp;
  }
  // The level is tested first so that the text form of the response is not built when the line
  // would be dropped.
  if (log::Enabled(log::kInfo))
    INFOF("[grpc][MinePlugins] response from hbs %s,body: %s", r.addr, TextForm(*resp));
  co_return resp;
}

Task<Result<zantor3lite::HeartbeatAliveResponse>> HbsClient::MineHeartbeatAlive(int64_t count,
                                                                                std::string ip) {
  Outbound::Prepare prepare = [&](const std::string& addr, bool) -> Result<std::string> {
    zantor3lite::HeartbeatAliveRequest req;
    req.set_ip(ip);
    req.set_sessionid(NewUuid());
    // Read when the request is built, after the connection has been obtained, so time spent
    // dialling does not age the timestamp.
    req.set_timestamp(env_.NowUnix());
    req.set_count(count);
    if (log::Enabled(log::kDebug))
      DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", addr, JsonForm(req));
    return req.SerializeAsString();
  };
  Reply r = co_await Invoke("MineHeartbeatAlive", "/zantor3.HeartBeater/HeartbeatAlive",
                            std::move(prepare));
  Result<zantor3lite::HeartbeatAliveResponse> resp =
      r.status.ok() ? Parse<zantor3lite::HeartbeatAliveResponse>(r.bytes)
                    : Result<zantor3lite::HeartbeatAliveResponse>(Error{r.status.error()});
  if (!resp.ok()) {
    if (!r.addr.empty())
      ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", r.addr, resp.error());
    co_return resp;
  }
  INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", r.addr,
        json::Encode(FormatAgentAliveResponse(*resp)));
  co_return resp;
}

Task<Result<zantor3lite::KernelLogConfResponse>> HbsClient::MineKernelLogKeywords(std::string ip) {
  Outbound::Prepare prepare = [&](const std::string& addr, bool) -> Result<std::string> {
    zantor3lite::KernelLogConfRequest req;
    req.set_ip(ip);
    req.set_sessionid(NewUuid());
    req.set_timestamp(env_.NowUnix());
    if (log::Enabled(log::kDebug))
      DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s", addr, JsonForm(req));
    return req.SerializeAsString();
  };
  Reply r = co_await Invoke("MineKernelLogKeywords", "/zantor3.HeartBeater/KernelLogConf",
                            std::move(prepare));
  Result<zantor3lite::KernelLogConfResponse> resp =
      r.status.ok() ? Parse<zantor3lite::KernelLogConfResponse>(r.bytes)
                    : Result<zantor3lite::KernelLogConfResponse>(Error{r.status.error()});
  if (!resp.ok()) {
    if (!r.addr.empty())
      ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", r.addr,
             resp.error());
    co_return resp;
  }
  INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s", r.addr,
        json::Encode(FormatKlogResponse(*resp)));
  co_return resp;
}

// Hands back only a status, yet still parses the response: an unreadable reply counts as a failure
// and makes the version loop try again.
Task<Status> HbsClient::ReportVersion(std::string ip, std::string version) {
  Outbound::Prepare prepare = [&](const std::string& addr, bool) -> Result<std::string> {
    zantor3lite::ReportVersionRequest req;
    req.set_ip(ip);
    req.set_version(version);
    req.set_sessionid(NewUuid());
    if (log::Enabled(log::kDebug))
      DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s", addr, TextForm(req));
    return req.SerializeAsString();
  };
  Reply r =
      co_await Invoke("ReportVersion", "/zantor3.HeartBeater/ReportVersion", std::move(prepare));
  Result<zantor3lite::ReportVersionResponse> resp =
      r.status.ok() ? Parse<zantor3lite::ReportVersionResponse>(r.bytes)
                    : Result<zantor3lite::ReportVersionResponse>(Error{r.status.error()});
  if (!resp.ok()) {
    if (!r.addr.empty())
      ERRORF("[grpc][ReportVersion] report version to hbs %s failed: %s", r.addr, resp.error());
    co_return Error{resp.error()};
  }
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s", r.addr, TextForm(*resp));
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------
// Periodic tasks

Task<void> UpdateHeartbeatAlive(Scope& scope, HbsApi& hbs, ConfigHolder& cfg, int64_t first_count) {
  const int64_t alive = cfg.Get()->Heartbeat.AliveInterval;
  // Guards the loop against a zero or negative setting, with which it would have no proper pause
  // between signals.
  const int64_t interval = alive > 0 ? alive : 60;
  const int64_t interval_ns = interval * 1000000000LL;
  int64_t alive_count = first_count;
  for (;;) {
    // Checked before the increment: 518399 passes and goes out as 518400; on the next round 518400
    // exceeds the limit, the count drops to 0 and the following signal is number 1.
    if (alive_count > kAliveCountLimit) {
      INFOF("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      alive_count = 0;
    }
    // Sleeping comes first, so the first signal leaves one interval after the start. A false
    // result means the scope stopped during the sleep.
    bool elapsed = co_await scope.SleepSeconds(interval);
    if (!elapsed) co_return;
    // Raised before the call and not taken back on failure, so a lost signal leaves a gap: if
    // number 5 fails, the next one sent is 6.
    ++alive_count;
    // The address is read again each round, unlike the interval, so a configuration change to it
    // reaches the next signal.
    Result<zantor3lite::HeartbeatAliveResponse> r =
        co_await hbs.MineHeartbeatAlive(alive_count, cfg.Get()->Ip);
    // The scope may have stopped while the call was suspended; the result is then dropped without
    // a log line.
    if (scope.stopping()) co_return;
    if (!r.ok()) {
      ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
             alive_count, r.error());
      continue;
    }
    INFOF(
        "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
        "duration:%d\n",
        r->count(), r->timestamp(), interval_ns);
  }
}

Task<void> ReportVersion(Scope& scope, HbsApi& hbs, ConfigHolder& cfg, std::string version,
                         int64_t pause_s) {
  int successes = 0;
  bool tick_due = false;  // after a pause the next tick is already due
  for (;;) {
    if (!tick_due) {
      bool elapsed = co_await scope.SleepSeconds(1);
      if (!elapsed) co_return;
    }
    tick_due = false;
    Status s = co_await hbs.ReportVersion(cfg.Get()->Ip, version);
    if (scope.stopping()) co_return;
    // The flag was cleared above, so a failure leads to the one-second sleep. Earlier successes
    // are kept: the three need not be consecutive.
    if (!s.ok()) continue;  // the call logged it; try again at the next tick
    // The pause follows the third success too. With 600 seconds and no failures, reports go out at
    // about 1, 601 and 1201 seconds and the task ends at about 1801, call times aside.
    bool elapsed = co_await scope.SleepSeconds(pause_s);
    if (!elapsed) co_return;
    if (++successes == 3) {
      INFOF("[cron][ReportVersion] Report version success");
      co_return;
    }
    tick_due = true;
  }
}

}  // namespace agent
