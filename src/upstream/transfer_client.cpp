/*
 * Sends metric values to the transfer clusters and turns each outcome into a status or a result
 * map. Every path takes a configuration snapshot, finds an address, describes a route and passes
 * Outbound a callback that builds the request once the connection is known. Main batches share
 * cached connections, while gray batches, string values and third-party requests each dial their
 * own. Large requests, and long replies to Update calls, are handled on the work pool, so their
 * closures use only copies or data that the suspended caller keeps alive and unchanged. Statistics
 * are written back on the loop after the reply has been parsed.
 */
#include "upstream/transfer_client.h"

#include "base/uuid.h"
#include "log/log.h"
#include "messages/log_forms.h"
#include "messages/text_form.h"

namespace agent {

namespace {

constexpr const char* kUpdateMethod = "/zantor3.Transfer/Update";
constexpr const char* kStringUpdateMethod = "/zantor3.Transfer/StringUpdate";

constexpr const char* kNoTransferAddr = "get transfer addr from zk failed";
constexpr const char* kNoGrayAddr = "get UpdateGary addr from zk failed";
constexpr const char* kEmptyToken = "Third part request token is empty";

// The JSON number is a double, so integers are exact up to 2^53 in magnitude.
json::Value Num(int64_t v) { return json::Value::Num(static_cast<double>(v)); }
json::Value Str(std::string s) { return json::Value::Str(std::move(s)); }

std::string PointsMessage(int64_t total, int64_t invalid) {
  return log::Format("points total:%d,invalid num:%d", total, invalid);
}

// The request as a message, for its text form in the log (built only when it is logged).
pb::TransferRequest LogRequest(const EncodedBatch& batch, const std::string& session,
                               const std::string& ip) {
  pb::TransferRequest req;
  req.set_sessionid(session);
  req.set_ip(ip);
  req.mutable_metricvalues()->Reserve(static_cast<int>(batch.size()));
  // A batch that carries no value objects supplies them through Decoded(); otherwise the objects
  // it holds are used directly.
  if (batch.values().empty()) {
    for (const MetricValue& v : batch.Decoded()) ToProto(v, req.add_metricvalues());
    return req;
  }
  for (const MetricValuePtr& v : batch.values()) {
    // Null entries are skipped, so the logged message can hold fewer values than batch.size(),
    // which only sized the reservation.
    if (v) ToProto(*v, req.add_metricvalues());
  }
  return req;
}

// Requests with more values than this are built on the work pool (serialized, and their log line
// written out when it is due); smaller ones at once.
constexpr size_t kInlineValues = 1000;

// A serialized request and its log line (empty: none).
struct BuiltRequest {
  std::string bytes;
  std::string line;
};

// Runs `build` on `pool` when `large` and there is a pool, else at once; then writes its line at
// `level`. `build` must touch nothing the loop owns.
Task<std::string> BuildRequest(WorkPool* pool, bool large, int level,
                               std::function<BuiltRequest()> build) {
  BuiltRequest b;
  // Without a pool even a large request is built right here, so the pool is an optimisation and
  // not a requirement.
  if (pool && large) {
    std::optional<BuiltRequest> r = co_await pool->Await<BuiltRequest>(std::move(build));
    b = std::move(*r);  // no time limit: there is always a result
  } else {
    b = build();
  }
  // Written after the build but before the bytes are returned, so the request line precedes the
  // sending of the request.
  if (!b.line.empty()) log::Write(level, std::move(b.line));
  co_return std::move(b.bytes);
}

// The log line of a request (text form without the token) after "<head>: %s,body: ".
std::string RequestLine(const char* head, const std::string& addr, const pb::TransferRequest& req) {
  return TextForm(req, log::Format("%s: %s,body: ", head, addr));
}

Result<pb::TransferResponse> ParseTransferResponse(const std::string& bytes) {
  pb::TransferResponse r;
  if (!r.ParseFromString(bytes)) return Error{"grpc: failed to unmarshal the response"};
  return r;
}

// Replies longer than this are read on the work pool (a parse and its log line's JSON take
// milliseconds per MiB).
constexpr size_t kInlineReplyBytes = 64 * 1024;

// A reply read, and its log line (empty: none).
struct ReadReply {
  Result<pb::TransferResponse> resp;
  std::string line;
};

// Parses `*reply`; with a `head`, the log line is head followed by the response's log form. On
// the pool for a long reply; `*reply` must stay unchanged until the task ends.
Task<ReadReply> ReadTransferReply(WorkPool* pool, const std::string* reply, std::string head) {
  // The closure holds a pointer to the reply and not a copy. Callers pass a string in their own
  // frame and await this task, which keeps it alive while the pool reads it.
  std::function<ReadReply()> job = [reply, head = std::move(head)] {
    // On a parse failure the line stays empty and the error travels in resp; the caller writes the
    // error line.
    ReadReply out{ParseTransferResponse(*reply), {}};
    if (!head.empty() && out.resp.ok())
      out.line = head + json::Encode(FormatTransferResponse(*out.resp));
    return out;
  };
  // The limit is inclusive: a reply of exactly 65536 bytes is read at once, one of 65537 goes to
  // the pool if there is one.
  if (!pool || reply->size() <= kInlineReplyBytes) co_return job();
  std::optional<ReadReply> r = co_await pool->Await<ReadReply>(std::move(job));
  co_return std::move(*r);
}

// The parts of the third-party call that differ between the clusters.
struct ThirdPartForm {
  const char* fn;           // the function named in the log lines
  const char* session_key;  // "SessionId" / "SessionID"
  bool ret_codes;           // only the main path sets "RetCode"
};

// The forms are function statics, so the returned reference stays valid across the callers'
// suspensions.
const ThirdPartForm& FormOf(Cluster c) {
  static const ThirdPartForm kMain{"ThirdPartUpdate", "SessionId", true};
  static const ThirdPartForm kGray{"ThirdPartGaryUpload", "SessionID", false};
  return c == Cluster::kGray ? kGray : kMain;
}

// The body of an Update call to `addr`: `batch` stamped with a new session id and the agent's
// address and token; its request line goes to the log at `level` when `may_log` and the level
// is on. Both the main and the gray cluster send this way.
Task<Result<std::string>> PrepareUpdate(WorkPool* pool, std::shared_ptr<const EncodedBatch> batch,
                                        const GlobalConfig& cfg, std::string addr,
                                        const char* line_head, int level, bool may_log) {
  std::string session = NewUuid();
  const bool logged = may_log && log::Enabled(level);
  // Everything is captured by value because the closure may run on a pool thread. The shared
  // pointer keeps the batch alive there, and the copied address and token spare it from reading
  // the configuration.
  std::function<BuiltRequest()> build = [batch, session, logged, ip = cfg.Ip,
                                         token = cfg.Transfer.Token, addr = std::move(addr),
                                         line_head] {
    BuiltRequest b;
    // Uses the same session id as the stamped bytes below, so the log line can be matched to the
    // request. The message built for it has no token set.
    if (logged) b.line = RequestLine(line_head, addr, LogRequest(*batch, session, ip));
    b.bytes = batch->Stamp(session, ip, token);
    return b;
  };
  // Exactly 1000 values are still built at once; 1001 go to the pool.
  std::string bytes =
      co_await BuildRequest(pool, batch->size() > kInlineValues, level, std::move(build));
  co_return bytes;
}

}  // namespace

TransferClient::TransferClient(Outbound& out, ConfigHolder& cfg, NameContainer& names,
                               GrpcCache& cache, UpstreamStats& stats)
    : out_(out), cfg_(cfg), names_(names), cache_(cache), stats_(stats) {}

// A configured address takes precedence, and the name service is asked only when it is empty. No
// value means that neither source has one.
std::optional<std::string> TransferClient::MainAddr(const GlobalConfig& cfg) const {
  if (!cfg.Transfer.Addr.empty()) return cfg.Transfer.Addr;
  return names_.InstanceAddr(kTransferNs);
}

// Only the main path receives the attempt number, which it uses to decide about logging; the gray
// path logs its request whenever the level is on.
Task<Status> TransferClient::Send(Cluster cluster, std::shared_ptr<const EncodedBatch> batch,
                                  int attempt) {
  if (cluster == Cluster::kGray) {
    Status s = co_await SendGray(std::move(batch));
    co_return s;
  }
  Status s = co_await SendMain(std::move(batch), attempt);
  co_return s;
}

// ---------------------------------------------------------------------------
// Update: the main cluster, cached connections

Task<Status> TransferClient::SendMain(std::shared_ptr<const EncodedBatch> batch, int attempt) {
  // Nothing to send counts as success: no address is looked up, no connection is taken and the
  // statistics stay as they are.
  if (batch->empty()) co_return Status::Ok();
  // Holding the snapshot for the whole call keeps the reference passed to PrepareUpdate valid and
  // makes address, token and timeout come from the same configuration.
  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = MainAddr(*cfg);
  if (!addr) {
    ERRORF("[grpc][Update] get transfer addr from zk failed:");
    co_return Error{kNoTransferAddr};
  }
  Route route;
  route.addr = *addr;
  // The connection taken may lead to a different server than the address proposed here. That is
  // why the lines after the connect stage name r.addr, while the connect failure names *addr.
  route.policy = ConnPolicy::kCachedAny;
  route.cache = &cache_;
  route.clear_on_failure = true;
  route.on_new_conn = [this] { ++stats_.TransferCreateGrpcConnections; };
  Outbound::AsyncPrepare prepare = [&](const std::string& conn_addr, bool) {
    // Only attempt 0 may log the request, so repeated attempts with the same batch do not write
    // its body again.
    return PrepareUpdate(out_.pool(), batch, *cfg, conn_addr, "[grpc][Update] request to transfer",
                         log::kDebug, attempt == 0);
  };
  CallOutcome r = co_await out_.Call(std::move(route), kUpdateMethod, cfg->Transfer.Timeout,
                                     std::move(prepare));
  if (r.stage == CallOutcome::kConnectFailed) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *addr, r.error);
    co_return Error{r.error};
  }
  if (!r.ok()) {
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", r.addr, r.error);
    co_return Error{r.error};
  }
  // Left empty when the level is off, which tells ReadTransferReply not to build a log line.
  std::string head;
  if (log::Enabled(log::kDebug))
    head = log::Format("[grpc][Update] response from transfer: %s,body: ", r.addr);
  ReadReply got = co_await ReadTransferReply(out_.pool(), &r.reply, std::move(head));
  const Result<pb::TransferResponse>& resp = got.resp;
  if (!resp.ok()) {
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", r.addr, resp.error());
    co_return Error{resp.error()};
  }
  // Counts values, not calls, and only once the reply has been parsed. A batch of 200 adds 200.
  stats_.TransferSuccessNum += static_cast<int64_t>(batch->size());
  stats_.TransferCurrentLatency = resp->latency();
  // Keeps the highest latency seen: replies of 5, 9 and 3 leave a maximum of 9 and a current value
  // of 3.
  stats_.TransferMaxLatency = std::max(stats_.TransferMaxLatency, resp->latency());
  if (!got.line.empty()) log::Write(log::kDebug, std::move(got.line));
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------
// UpdateGray: the gray cluster, a connection per call

Task<Status> TransferClient::SendGray(std::shared_ptr<const EncodedBatch> batch) {
  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = names_.InstanceAddr(kTransferGray);
  if (!addr) {
    ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:");
    co_return Error{kNoGrayAddr};
  }
  Route route;
  route.addr = *addr;
  // Needs no cache, and so no clearing after a failure: the connection belongs to this call and is
  // closed with it.
  route.policy = ConnPolicy::kPerCall;
  Outbound::AsyncPrepare prepare = [&](const std::string& conn_addr, bool) {
    return PrepareUpdate(out_.pool(), batch, *cfg, conn_addr,
                         "[grpc][UpdateGary] request to transfer", log::kInfo, true);
  };
  CallOutcome r = co_await out_.Call(std::move(route), kUpdateMethod, cfg->Transfer.Timeout,
                                     std::move(prepare));
  if (r.stage == CallOutcome::kConnectFailed) {
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *addr, r.error);
    co_return Error{r.error};
  }
  if (!r.ok()) {
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", r.addr, r.error);
    co_return Error{r.error};
  }
  std::string head;
  if (log::Enabled(log::kInfo))
    head = log::Format("[grpc][UpdateGary] response from transfer: %s,body: ", r.addr);
  ReadReply got = co_await ReadTransferReply(out_.pool(), &r.reply, std::move(head));
  if (!got.resp.ok()) {
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", r.addr, got.resp.error());
    co_return Error{got.resp.error()};
  }
  // Unlike the main path, this one logs at info level and leaves the statistics untouched.
  if (!got.line.empty()) log::Write(log::kInfo, std::move(got.line));
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------
// StringUpdate

Task<Status> TransferClient::StringUpdate(
    std::vector<pb::TransferStringRequest::MetricValue> values) {
  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = MainAddr(*cfg);
  if (!addr) {
    ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:");
    co_return Error{kNoTransferAddr};
  }
  Route route;
  route.addr = *addr;
  route.policy = ConnPolicy::kPerCall;
  // The closure points at values in this coroutine's frame. That holds even on the pool, since the
  // frame is suspended until the call has ended.
  Outbound::AsyncPrepare prepare = [&](const std::string& conn_addr,
                                       bool) -> Task<Result<std::string>> {
    // The values are moved into the request (called once per call).
    std::function<BuiltRequest()> build = [vals = &values, logged = log::Enabled(log::kInfo),
                                           session = NewUuid(), ip = cfg->Ip,
                                           token = cfg->Transfer.Token, addr = conn_addr] {
      pb::TransferStringRequest req;
      req.set_ip(ip);
      req.set_sessionid(session);
      req.mutable_metricvalues()->Reserve(static_cast<int>(vals->size()));
      for (auto& v : *vals) *req.add_metricvalues() = std::move(v);
      BuiltRequest b;
      if (logged)
        b.line = log::Format("[grpc][StringUpdate] request to transfer: %s,body: %s", addr,
                             json::Encode(FormatTransferStringRequest(req)));
      // Set only after the log line has been written out, so that the token does not appear in the
      // log.
      req.set_token(token);
      b.bytes = req.SerializeAsString();
      return b;
    };
    std::string bytes = co_await BuildRequest(out_.pool(), values.size() > kInlineValues,
                                              log::kInfo, std::move(build));
    co_return bytes;
  };
  CallOutcome r = co_await out_.Call(std::move(route), kStringUpdateMethod, cfg->Transfer.Timeout,
                                     std::move(prepare));
  if (r.stage == CallOutcome::kConnectFailed) {
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *addr, r.error);
    co_return Error{r.error};
  }
  if (!r.ok()) {
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", r.addr, r.error);
    co_return Error{r.error};
  }
  pb::TransferStringResponse resp;
  // Parsed right here whatever its size; the pool is used only for building the request on this
  // path.
  if (!resp.ParseFromString(r.reply)) {
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", r.addr,
           "grpc: failed to unmarshal the response");
    co_return Error{"grpc: failed to unmarshal the response"};
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", r.addr,
        json::Encode(FormatTransferStringResponse(resp)));
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------
// Third-party uploads

Task<ThirdPartResult> TransferClient::ThirdPartUpload(Cluster cluster, pb::TransferRequest* req,
                                                      int retry) {
  // Fills the result map step by step: the counters start out as for a failed upload and are
  // overwritten once the server has answered. An early return therefore still leaves a usable map.
  const ThirdPartForm& form = FormOf(cluster);
  const bool gray = cluster == Cluster::kGray;
  ThirdPartResult out;
  ResInfo& res = out.res_info;
  const int64_t n = req->metricvalues_size();
  res["Total"] = Num(n);
  res[gray ? "Invalid" : "Valid"] = Num(0);
  res[form.session_key] = Str(req->sessionid());
  // Records a failure in both places the caller can look, the map and the status. The two texts
  // are separate parameters because they can differ: a missing gray address gives the shared
  // message in the map but its own text in the status. The code is dropped for the gray cluster.
  auto fail = [&](std::string message, int64_t code, std::string error) {
    res["Message"] = Str(std::move(message));
    if (form.ret_codes && code != 0) res["RetCode"] = Num(code);
    out.status = Error{std::move(error)};
  };

  // An empty request never reaches the network, and the status is left as constructed. Only the
  // main form explains it with a message and a code.
  if (n == 0) {
    if (!gray) {
      res["Message"] = Str("empty point");
      res["RetCode"] = Num(kRetEmptyPoint);
    }
    co_return out;
  }
  ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> addr = gray ? names_.InstanceAddr(kTransferGray) : MainAddr(*cfg);
  if (!addr) {
    if (gray)
      ERRORF("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    else
      ERRORF("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    fail(kNoTransferAddr, kRetNoTransferAddr, gray ? kNoGrayAddr : kNoTransferAddr);
    co_return out;
  }

  Route route;
  route.addr = *addr;
  route.policy = ConnPolicy::kPerCall;
  Outbound::AsyncPrepare prepare = [&](const std::string& conn_addr,
                                       bool) -> Task<Result<std::string>> {
    // Fills gaps in the caller's own message and keeps what the sender supplied. This happens on
    // the loop, before the pool may start reading the message.
    if (req->ip().empty()) req->set_ip(cfg->Ip);
    if (req->sessionid().empty()) req->set_sessionid(NewUuid());
    // The agent's own token is not substituted here. The error makes Outbound stop with kRejected:
    // the connection has been opened by then, but no request is sent.
    if (req->token().empty()) co_return Error{kEmptyToken};
    // Nothing on the loop changes `req` while the request is built on the pool.
    std::function<BuiltRequest()> build =
        [req, logged = retry == 0 && log::Enabled(log::kInfo),
         head = log::Format("[grpc][%s] request to transfer", form.fn), addr = conn_addr] {
          BuiltRequest b;
          if (logged) b.line = RequestLine(head.c_str(), addr, *req);
          b.bytes = req->SerializeAsString();
          return b;
        };
    std::string bytes = co_await BuildRequest(out_.pool(), static_cast<size_t>(n) > kInlineValues,
                                              log::kInfo, std::move(build));
    co_return bytes;
  };
  CallOutcome r = co_await out_.Call(std::move(route), kUpdateMethod, cfg->Transfer.Timeout,
                                     std::move(prepare));
  // Each stage gets its own return code, so the sender can tell a failed dial from a refused
  // request and from a failed call.
  switch (r.stage) {
    case CallOutcome::kConnectFailed:
      ERRORF("[grpc][%s] connection to transfer %s failed: %s", form.fn, *addr, r.error);
      fail(r.error, kRetDialFailed, r.error);
      co_return out;
    // An empty token is the only error the callback returns, so the message can be fixed here
    // without reading r.error.
    case CallOutcome::kRejected:
      ERRORF("[grpc][%s] Third part request token is empty", form.fn);
      fail(kEmptyToken, kRetEmptyToken, kEmptyToken);
      co_return out;
    case CallOutcome::kCallFailed:
      ERRORF("[grpc][%s] sender to transfer: %s failed: %s", form.fn, r.addr, r.error);
      fail(r.error, kRetCallFailed, r.error);
      co_return out;
    case CallOutcome::kOk:
      break;
  }
  std::string head;
  if (log::Enabled(log::kInfo))
    head = log::Format("[grpc][%s] response from transfer: %s,body: ", form.fn, r.addr);
  ReadReply got = co_await ReadTransferReply(out_.pool(), &r.reply, std::move(head));
  const Result<pb::TransferResponse>& resp = got.resp;
  if (!resp.ok()) {
    ERRORF("[grpc][%s] sender to transfer: %s failed: %s", form.fn, r.addr, resp.error());
    // An unreadable reply shares its code with a failed call.
    fail(resp.error(), kRetCallFailed, resp.error());
    co_return out;
  }
  ThirdPartStats& stats = stats_.ThirdPartOf(cluster);
  // Adds every value of an answered request, before the server's invalid count is considered.
  stats.SuccessNum += n;
  stats.CurrentLatency = resp->latency();
  stats.MaxLatency = std::max(stats.MaxLatency, resp->latency());
  if (!got.line.empty()) log::Write(log::kInfo, std::move(got.line));

  const int64_t k = resp->invalid();
  // No invalid values: for 10 sent, Valid becomes 10 and no message is set.
  if (k < 1) {
    res["Valid"] = Num(n);
    co_return out;
  }
  // Overwritten and not summed, so it shows the count from the latest reply that reported invalid
  // values.
  stats.InvalidPoints = k;
  // Everything was refused, which counts as a failure although the call went through: 10 sent and
  // 10 invalid give Invalid 10 and an error status. Valid is not updated on this path.
  if (k == n) {
    // The main path reports the number of values it sent, the gray one the server's total.
    std::string msg = PointsMessage(gray ? resp->total() : n, k);
    res["Invalid"] = Num(k);
    fail(msg, kRetAllInvalid, msg);
    co_return out;
  }
  // A partial loss is not an error: 10 sent with 3 invalid give Valid 7 and Invalid 3, and the
  // status is left as constructed. The total in the message is the server's and not n.
  res["Valid"] = Num(n - k);
  res["Invalid"] = Num(k);
  res["Message"] = Str(PointsMessage(resp->total(), k));
  co_return out;
}

}  // namespace agent
