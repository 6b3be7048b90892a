#include "upstream/transfer_client.h"

#include <google/protobuf/arena.h>

#include <chrono>

#include "base/uuid.h"
#include "discovery/name_service.h"
#include "log/log.h"
#include "upstream/format.h"
#include "zantor3.grpc.pb.h"

namespace agent {

namespace {

constexpr const char* kNoTransferAddr = "get transfer addr from zk failed";
constexpr const char* kNoGrayAddr = "get UpdateGary addr from zk failed";
constexpr const char* kEmptyToken = "Third part request token is empty";

json::Value Num(int64_t v) { return json::Value::Num(static_cast<double>(v)); }
json::Value Str(std::string s) { return json::Value::Str(std::move(s)); }

std::string PointsMessage(int64_t total, int64_t invalid) {
  return log::Format("points total:%d,invalid num:%d", total, invalid);
}

}  // namespace

TransferClient::TransferClient(ConfigHolder& cfg, NameContainer& names, GrpcCache& cache,
                               UpstreamStats& stats, GaugeSetFn gauge)
    : cfg_(cfg), names_(names), cache_(cache), stats_(stats), gauge_(std::move(gauge)) {}

std::optional<std::string> TransferClient::TransferAddr(const GlobalConfig& cfg) const {
  if (!cfg.Transfer.Addr.empty()) return cfg.Transfer.Addr;
  return names_.InstanceAddr(kTransferNs);
}

// ---------------------------------------------------------------------------
// Update

Status TransferClient::Update(const std::vector<MetricValuePtr>& batch, int attempt) {
  if (batch.empty()) return Status::Ok();
  ConfigPtr cfg = cfg_.Get();
  google::protobuf::Arena arena;
  auto* req = google::protobuf::Arena::CreateMessage<zantor3::TransferRequest>(&arena);
  req->mutable_metricvalues()->Reserve(static_cast<int>(batch.size()));
  for (const MetricValuePtr& v : batch) {
    if (v) ToProto(*v, req->add_metricvalues());
  }
  return SendCached(*req, *cfg, attempt);
}

Status TransferClient::Update(const std::vector<zantor3::TransferRequest::MetricValue>& values,
                              int retry) {
  if (values.empty()) return Status::Ok();
  ConfigPtr cfg = cfg_.Get();
  google::protobuf::Arena arena;
  auto* req = google::protobuf::Arena::CreateMessage<zantor3::TransferRequest>(&arena);
  req->mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) *req->add_metricvalues() = v;
  return SendCached(*req, *cfg, retry);
}

Status TransferClient::SendCached(zantor3::TransferRequest& req, const GlobalConfig& cfg,
                                  int retry) {
  std::optional<std::string> addr = TransferAddr(cfg);
  if (!addr) {
    ERRORF("[grpc][Update] get transfer addr from zk failed:");
    return Error{kNoTransferAddr};
  }
  Result<TakenConn> taken = cache_.GetOneConn(*addr);
  if (!taken.ok()) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *addr, taken.error());
    return Error{taken.error()};
  }
  // From here on the connection is given back (or closed) on every way out.
  GrpcConnPtr conn = std::move(taken->conn);
  const std::string conn_addr = taken->existedAddr.empty() ? *addr : taken->existedAddr;
  if (taken->isNewCreated) {
    int64_t n = stats_.TransferCreateGrpcConnections.fetch_add(1) + 1;
    if (gauge_) gauge_("TransferCreate", static_cast<double>(n));
  }

  const int64_t deadline_s = cfg.Transfer.Timeout;
  req.set_ip(cfg.Ip);
  req.set_sessionid(NewUuid());
  req.set_token(cfg.Transfer.Token);
  if (retry == 0 && log::Enabled(log::kDebug))
    DEBUGF("[grpc][Update] request to transfer: %s,body: %s", conn_addr, TextForm(req));

  zantor3::Transfer::Stub stub(conn->C);
  zantor3::TransferResponse resp;
  grpc::Status st = CallWithTimeout(
      deadline_s, [&](grpc::ClientContext& ctx) { return stub.Update(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", conn_addr, err);
    // Every idle connection to the failing server goes; this one is closed when given back.
    cache_.ClearConn({conn_addr});
    return Error{err};
  }
  stats_.TransferSuccessNum.fetch_add(req.metricvalues_size());
  stats_.TransferCurrentLatency.store(resp.latency());
  AtomicMax(stats_.TransferMaxLatency, resp.latency());
  if (log::Enabled(log::kDebug))
    DEBUGF("[grpc][Update] response from transfer: %s,body: %s", conn_addr,
           json::Encode(formatTransferResponse(resp)));
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// UpdateGary

Status TransferClient::UpdateGary(const std::vector<MetricValuePtr>& batch) {
  ConfigPtr cfg = cfg_.Get();
  google::protobuf::Arena arena;
  auto* req = google::protobuf::Arena::CreateMessage<zantor3::TransferRequest>(&arena);
  req->mutable_metricvalues()->Reserve(static_cast<int>(batch.size()));
  for (const MetricValuePtr& v : batch) {
    if (v) ToProto(*v, req->add_metricvalues());
  }
  return SendGray(*req, *cfg);
}

Status TransferClient::UpdateGary(
    const std::vector<zantor3::TransferRequest::MetricValue>& values) {
  ConfigPtr cfg = cfg_.Get();
  google::protobuf::Arena arena;
  auto* req = google::protobuf::Arena::CreateMessage<zantor3::TransferRequest>(&arena);
  for (const auto& v : values) *req->add_metricvalues() = v;
  return SendGray(*req, *cfg);
}

Status TransferClient::SendGray(zantor3::TransferRequest& req, const GlobalConfig& cfg) {
  std::optional<std::string> addr = names_.InstanceAddr(kTransferGray);
  if (!addr) {
    ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:");
    return Error{kNoGrayAddr};
  }
  Result<std::shared_ptr<grpc::Channel>> ch = Dial(*addr, true);
  if (!ch.ok()) {
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *addr, ch.error());
    return Error{ch.error()};
  }
  const int64_t deadline_s = cfg.Transfer.Timeout;
  req.set_ip(cfg.Ip);
  req.set_sessionid(NewUuid());
  req.set_token(cfg.Transfer.Token);
  if (log::Enabled(log::kInfo))
    INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", *addr, TextForm(req));

  zantor3::Transfer::Stub stub(*ch);
  zantor3::TransferResponse resp;
  grpc::Status st = CallWithTimeout(
      deadline_s, [&](grpc::ClientContext& ctx) { return stub.Update(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", *addr, err);
    return Error{err};
  }
  INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *addr,
        json::Encode(formatTransferResponse(resp)));
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// StringUpdate

Status TransferClient::StringUpdate(
    const std::vector<zantor3::TransferStringRequest::MetricValue>& values) {
  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = TransferAddr(*cfg);
  if (!addr) {
    ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:");
    return Error{kNoTransferAddr};
  }
  Result<std::shared_ptr<grpc::Channel>> ch = Dial(*addr, true);
  if (!ch.ok()) {
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *addr, ch.error());
    return Error{ch.error()};
  }
  const int64_t deadline_s = cfg->Transfer.Timeout;
  zantor3::TransferStringRequest req;
  req.set_ip(cfg->Ip);
  req.set_sessionid(NewUuid());
  for (const auto& v : values) *req.add_metricvalues() = v;
  req.set_token(cfg->Transfer.Token);
  INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", *addr,
        json::Encode(formatTransferStringRequest(req)));

  zantor3::Transfer::Stub stub(*ch);
  zantor3::TransferStringResponse resp;
  grpc::Status st = CallWithTimeout(
      deadline_s, [&](grpc::ClientContext& ctx) { return stub.StringUpdate(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", *addr, err);
    return Error{err};
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *addr,
        json::Encode(formatTransferStringResponse(resp)));
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Third-party uploads

ThirdPartResult TransferClient::ThirdPartUpload(zantor3::TransferRequest& req, int retry) {
  ThirdPartResult out;
  ResInfo& res = out.resInfo;
  const int64_t n = req.metricvalues_size();
  res["Total"] = Num(n);
  res["Valid"] = Num(0);
  res["SessionId"] = Str(req.sessionid());
  if (n == 0) {
    res["Message"] = Str("empty point");
    res["RetCode"] = Num(kRetEmptyPoint);
    return out;
  }
  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = TransferAddr(*cfg);
  if (!addr) {
    ERRORF("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    res["Message"] = Str(kNoTransferAddr);
    res["RetCode"] = Num(kRetNoTransferAddr);
    out.status = Error{kNoTransferAddr};
    return out;
  }
  Result<std::shared_ptr<grpc::Channel>> ch = Dial(*addr, true);
  if (!ch.ok()) {
    ERRORF("[grpc][ThirdPartUpdate] connection to transfer %s failed: %s", *addr, ch.error());
    res["Message"] = Str(ch.error());
    res["RetCode"] = Num(kRetDialFailed);
    out.status = Error{ch.error()};
    return out;
  }
  const int64_t deadline_s = cfg->Transfer.Timeout;
  if (req.ip().empty()) req.set_ip(cfg->Ip);
  if (req.sessionid().empty()) req.set_sessionid(NewUuid());
  if (req.token().empty()) {
    ERRORF("[grpc][ThirdPartUpdate] Third part request token is empty");
    res["Message"] = Str(kEmptyToken);
    res["RetCode"] = Num(kRetEmptyToken);
    out.status = Error{kEmptyToken};
    return out;
  }
  if (retry == 0)
    INFOF("[grpc][ThirdPartUpdate] request to transfer: %s,body: %s", *addr, TextForm(req));

  zantor3::Transfer::Stub stub(*ch);
  zantor3::TransferResponse resp;
  grpc::Status st = CallWithTimeout(
      deadline_s, [&](grpc::ClientContext& ctx) { return stub.Update(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][ThirdPartUpdate] sender to transfer: %s failed: %s", *addr, err);
    res["Message"] = Str(err);
    res["RetCode"] = Num(kRetCallFailed);
    out.status = Error{err};
    return out;
  }
  stats_.ThirdPartSuccessNum.fetch_add(n);
  stats_.ThirdPartCurrentLatency.store(resp.latency());
  AtomicMax(stats_.ThirdPartMaxLatency, resp.latency());
  INFOF("[grpc][ThirdPartUpdate] response from transfer: %s,body: %s", *addr,
        json::Encode(formatTransferResponse(resp)));

  const int64_t k = resp.invalid();
  if (k < 1) {
    res["Valid"] = Num(n);
    return out;
  }
  stats_.ThirdPartInvalidPoints.store(k);
  if (k == n) {
    std::string msg = PointsMessage(n, k);
    res["Invalid"] = Num(k);
    res["Message"] = Str(msg);
    res["RetCode"] = Num(kRetAllInvalid);
    out.status = Error{msg};
    return out;
  }
  res["Valid"] = Num(n - k);
  res["Invalid"] = Num(k);
  res["Message"] = Str(PointsMessage(resp.total(), k));
  return out;
}

ThirdPartResult TransferClient::ThirdPartGaryUpload(zantor3::TransferRequest& req, int retry) {
  ThirdPartResult out;
  ResInfo& res = out.resInfo;
  const int64_t n = req.metricvalues_size();
  res["Total"] = Num(n);
  res["Invalid"] = Num(0);
  res["SessionID"] = Str(req.sessionid());
  if (n == 0) return out;

  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = names_.InstanceAddr(kTransferGray);
  if (!addr) {
    ERRORF("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    res["Message"] = Str(kNoTransferAddr);
    out.status = Error{kNoGrayAddr};
    return out;
  }
  Result<std::shared_ptr<grpc::Channel>> ch = Dial(*addr, true);
  if (!ch.ok()) {
    ERRORF("[grpc][ThirdPartGaryUpload] connection to transfer %s failed: %s", *addr, ch.error());
    res["Message"] = Str(ch.error());
    out.status = Error{ch.error()};
    return out;
  }
  const int64_t deadline_s = cfg->Transfer.Timeout;
  if (req.ip().empty()) req.set_ip(cfg->Ip);
  if (req.sessionid().empty()) req.set_sessionid(NewUuid());
  if (req.token().empty()) {
    ERRORF("[grpc][ThirdPartGaryUpload] Third part request token is empty");
    res["Message"] = Str(kEmptyToken);
    out.status = Error{kEmptyToken};
    return out;
  }
  if (retry == 0)
    INFOF("[grpc][ThirdPartGaryUpload] request to transfer: %s,body: %s", *addr, TextForm(req));

  zantor3::Transfer::Stub stub(*ch);
  zantor3::TransferResponse resp;
  grpc::Status st = CallWithTimeout(
      deadline_s, [&](grpc::ClientContext& ctx) { return stub.Update(&ctx, req, &resp); });
  if (!st.ok()) {
    std::string err = GrpcErrorText(st);
    ERRORF("[grpc][ThirdPartGaryUpload] sender to transfer: %s failed: %s", *addr, err);
    res["Message"] = Str(err);
    out.status = Error{err};
    return out;
  }
  stats_.ThirdPartGraySuccessNum.fetch_add(n);
  stats_.ThirdPartGrayCurrentLatency.store(resp.latency());
  AtomicMax(stats_.ThirdPartGrayMaxLatency, resp.latency());
  INFOF("[grpc][ThirdPartGaryUpload] response from transfer: %s,body: %s", *addr,
        json::Encode(formatTransferResponse(resp)));

  const int64_t k = resp.invalid();
  if (k < 1) {
    res["Valid"] = Num(n);
    return out;
  }
  stats_.ThirdPartGrayInvalidPoints.store(k);
  std::string msg = PointsMessage(resp.total(), k);
  if (k == n) {
    res["Invalid"] = Num(k);
    res["Message"] = Str(msg);
    out.status = Error{msg};
    return out;
  }
  res["Valid"] = Num(n - k);
  res["Invalid"] = Num(k);
  res["Message"] = Str(msg);
  return out;
}

}  // namespace agent
