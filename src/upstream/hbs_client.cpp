#include "upstream/hbs_client.h"

#include "base/ticker.h"
#include "base/uuid.h"
#include "log/log.h"
#include "upstream/format.h"
#include "zantor3.grpc.pb.h"

namespace agent {

namespace {

constexpr int64_t kAliveCountLimit = 518399;  // 518400 signals: 360 days at the default interval

}  // namespace

HbsClient::HbsClient(ConfigHolder& cfg, GrpcCache& cache, UpstreamStats& stats, GaugeSetFn gauge,
                     Clock& clock)
    : cfg_(cfg), cache_(cache), stats_(stats), gauge_(std::move(gauge)), clock_(clock) {}

Result<TakenConn> HbsClient::Connect(const char* call) {
  Result<TakenConn> taken = cache_.GetOneHbsConn();
  if (!taken.ok()) {
    ERRORF("[grpc][%s] connect to hbs failed, error:%s", call, taken.error());
    return taken;
  }
  if (taken->isNewCreated) {
    int64_t n = stats_.HbsCreateGrpcConnections.fetch_add(1) + 1;
    if (gauge_) gauge_("HbsCreate", static_cast<double>(n));
  }
  return taken;
}

Result<zantor3::MonitorItemsResponse> HbsClient::MinePlugins(const std::string& ip) {
  const int64_t timeout = cfg_.Get()->Heartbeat.Timeout;
  Result<TakenConn> taken = Connect("MinePlugins");
  if (!taken.ok()) return Error{taken.error()};
  GrpcConnPtr conn = std::move(taken->conn);
  zantor3::MonitorItemsRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewUuid());
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s", conn->addr, TextForm(req));
  zantor3::HeartBeater::Stub stub(conn->C);
  zantor3::MonitorItemsResponse resp;
  grpc::Status st = CallWithTimeout(
      timeout, [&](grpc::ClientContext& ctx) { return stub.MonitorItems(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", conn->addr, err);
    return Error{err};
  }
  if (log::Enabled(log::kInfo))
    INFOF("[grpc][MinePlugins] response from hbs %s,body: %s", conn->addr, TextForm(resp));
  return resp;
}

Result<zantor3::HeartbeatAliveResponse> HbsClient::MineHeartbeatAlive(int64_t count,
                                                                      const std::string& ip) {
  const int64_t timeout = cfg_.Get()->Heartbeat.Timeout;
  Result<TakenConn> taken = Connect("MineHeartbeatAlive");
  if (!taken.ok()) return Error{taken.error()};
  GrpcConnPtr conn = std::move(taken->conn);
  zantor3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewUuid());
  req.set_timestamp(clock_.NowUnix());
  req.set_count(count);
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", conn->addr, JsonForm(req));
  zantor3::HeartBeater::Stub stub(conn->C);
  zantor3::HeartbeatAliveResponse resp;
  grpc::Status st = CallWithTimeout(
      timeout, [&](grpc::ClientContext& ctx) { return stub.HeartbeatAlive(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", conn->addr, err);
    return Error{err};
  }
  INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", conn->addr,
        json::Encode(formatAgentAliveResponse(resp)));
  return resp;
}

Result<zantor3::KernelLogConfResponse> HbsClient::MineKernelLogKeywords(const std::string& ip) {
  const int64_t timeout = cfg_.Get()->Heartbeat.Timeout;
  Result<TakenConn> taken = Connect("MineKernelLogKeywords");
  if (!taken.ok()) return Error{taken.error()};
  GrpcConnPtr conn = std::move(taken->conn);
  zantor3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewUuid());
  req.set_timestamp(clock_.NowUnix());
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s", conn->addr, JsonForm(req));
  zantor3::HeartBeater::Stub stub(conn->C);
  zantor3::KernelLogConfResponse resp;
  grpc::Status st = CallWithTimeout(
      timeout, [&](grpc::ClientContext& ctx) { return stub.KernelLogConf(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", conn->addr, err);
    return Error{err};
  }
  INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s", conn->addr,
        json::Encode(formatKlogResponse(resp)));
  return resp;
}

Status HbsClient::ReportVersion(const std::string& ip, const std::string& version) {
  const int64_t timeout = cfg_.Get()->Heartbeat.Timeout;
  Result<TakenConn> taken = Connect("ReportVersion");
  if (!taken.ok()) return Error{taken.error()};
  GrpcConnPtr conn = std::move(taken->conn);
  zantor3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  req.set_sessionid(NewUuid());
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s", conn->addr, TextForm(req));
  zantor3::HeartBeater::Stub stub(conn->C);
  zantor3::ReportVersionResponse resp;
  grpc::Status st = CallWithTimeout(
      timeout, [&](grpc::ClientContext& ctx) { return stub.ReportVersion(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][ReportVersion] report version to hbs %s failed: %s", conn->addr, err);
    return Error{err};
  }
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s", conn->addr, TextForm(resp));
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Periodic tasks

void UpdateHeartbeatAlive(HbsApi& hbs, ConfigHolder& cfg, std::stop_token st,
                          const HeartbeatTaskOptions& opts) {
  const PauseFn pause = opts.pause ? opts.pause : PauseFn(&SleepFor);
  int64_t alive = cfg.Get()->Heartbeat.AliveInterval;
  const std::chrono::seconds interval(alive > 0 ? alive : 60);
  const int64_t interval_ns = std::chrono::nanoseconds(interval).count();
  int64_t aliveCount = opts.initial_alive_count;
  for (;;) {
    if (aliveCount > kAliveCountLimit) {
      INFOF("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    if (!pause(interval, st)) return;
    ++aliveCount;
    Result<zantor3::HeartbeatAliveResponse> r = hbs.MineHeartbeatAlive(aliveCount, cfg.Get()->Ip);
    if (!r.ok()) {
      ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
             aliveCount, r.error());
      continue;
    }
    INFOF(
        "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
        "duration:%d\n",
        r->count(), r->timestamp(), interval_ns);
  }
}

void ReportVersion(HbsApi& hbs, ConfigHolder& cfg, const std::string& version, std::stop_token st,
                   const HeartbeatTaskOptions& opts) {
  const PauseFn pause = opts.pause ? opts.pause : PauseFn(&SleepFor);
  int successes = 0;
  bool tick_due = false;  // after a pause the next tick is already due
  for (;;) {
    if (!tick_due && !pause(opts.version_tick, st)) return;
    tick_due = false;
    Status s = hbs.ReportVersion(cfg.Get()->Ip, version);
    if (!s.ok()) continue;  // the call logged it; try again at the next tick
    if (!pause(opts.version_pause, st)) return;
    if (++successes == 3) {
      INFOF("[cron][ReportVersion] Report version success");
      return;
    }
    tick_due = true;
  }
}

std::jthread StartUpdateHeartbeatAlive(HbsApi& hbs, ConfigHolder& cfg) {
  return std::jthread([&hbs, &cfg](std::stop_token st) { UpdateHeartbeatAlive(hbs, cfg, st); });
}

std::jthread StartReportVersion(HbsApi& hbs, ConfigHolder& cfg, std::string version) {
  return std::jthread([&hbs, &cfg, version = std::move(version)](std::stop_token st) {
    ReportVersion(hbs, cfg, version, st);
  });
}

}  // namespace agent
