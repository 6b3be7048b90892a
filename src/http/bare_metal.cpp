/*
 * Answers five HTTP routes that pass uploads, heartbeats and settings requests on to the transfer
 * client and the HbsApi under a name made here. The handlers are coroutines. A POST handler turns
 * away a body marked too large, decodes the body where it needs it, awaits the upstream call and
 * answers with a result table holding a code. GET /host only returns the configured Ip.
 */
#include "http/bare_metal.h"

#include <string>
#include <utility>

#include "base/json.h"
#include "log/log.h"
#include "messages/log_forms.h"
#include "messages/text_form.h"

namespace agent::http {

namespace {

constexpr const char* kBodyTooLarge = "request body too large";

json::Value Object() {
  json::Value v;
  v.kind = json::Value::Kind::Object;
  return v;
}

json::Value Array() {
  json::Value v;
  v.kind = json::Value::Kind::Array;
  return v;
}

// The value is stored as a double, so whole numbers are exact only up to 2 to the power of 53.
json::Value Num(int64_t n) { return json::Value::Num(static_cast<double>(n)); }

// Members with a zero or empty value are left out, as in the messages' JSON form.
void PutText(json::Value& obj, const char* key, const std::string& s) {
  if (!s.empty()) obj.members.emplace_back(key, json::Value::Str(s));
}
// A reader cannot tell a zero from a missing member: an Id of 0 is simply not written.
void PutNum(json::Value& obj, const char* key, int64_t n) {
  if (n != 0) obj.members.emplace_back(key, Num(n));
}

json::Value KlogDataSet(const zantor3lite::KernelLogConfResponse& r) {
  json::Value set = Object();
  // Without keywords the KlogConfs member is missing rather than an empty list; the set itself is
  // still an object.
  if (r.klogconfs_size() > 0) {
    json::Value list = Array();
    for (const auto& k : r.klogconfs()) {
      json::Value item = Object();
      PutNum(item, "Id", k.id());
      PutText(item, "Name", k.name());
      PutText(item, "Content", k.content());
      PutNum(item, "ModifyTime", k.modifytime());
      PutText(item, "ShortName", k.shortname());
      list.items.push_back(std::move(item));
    }
    set.members.emplace_back("KlogConfs", std::move(list));
  }
  PutText(set, "SessionId", r.sessionid());
  return set;
}

// A handler puts its own entries in the table before it calls this, since the answer is built from
// the table here.
HttpResponse Row(int status, ResInfo& table, int64_t code) {
  SetRow(table, code);
  return TableAnswer(status, table);
}

// A request record read from a body.
template <class T>
struct Decoded {
  // The decoding job returns a single value, so success, record and error travel together; error
  // counts only when ok is false.
  bool ok = false;
  T value;
  json::DecodeError error;
};

template <class T>
Decoded<T> DecodeBody(std::string_view body) {
  Decoded<T> out;
  out.ok = json::Decode(body, out.value, &out.error).ok();
  return out;
}

}  // namespace

BareMetalEndpoints::BareMetalEndpoints(ConfigHolder& cfg, TransferClient& transfer, HbsApi& hbs,
                                       PushCounters& counters, WorkPool* pool)
    : cfg_(cfg), transfer_(transfer), hbs_(hbs), counters_(counters), pool_(pool) {}

std::vector<HandlerRoute> BareMetalEndpoints::Routes() {
  // Each handler keeps the this pointer, so this object must outlive the routes and any request
  // still running in them.
  Handler host = [this](const HttpRequest& r) { return Host(r); };
  Handler upload = [this](const HttpRequest& r) { return Upload4MiniHost(r); };
  Handler heartbeat = [this](const HttpRequest& r) { return Heartbeat4MiniHost(r); };
  Handler process = [this](const HttpRequest& r) { return ProcessCollectTask4MiniHost(r); };
  Handler klog = [this](const HttpRequest& r) { return KLogConfMiniHost(r); };
  return {{"GET", "/host", std::move(host)},
          {"POST", "/upload", std::move(upload)},
          {"POST", "/heartbeat", std::move(heartbeat)},
          {"POST", "/process", std::move(process)},
          {"POST", "/klog", std::move(klog)}};
}

Task<HttpResponse> BareMetalEndpoints::Host(const HttpRequest&) {
  HttpResponse r;
  r.content_type = std::string(kJsonContentType);
  // The body is a bare JSON string, quotes included, not an object.
  r.body = json::Encode(cfg_.Get()->Ip);
  co_return r;
}

Task<HttpResponse> BareMetalEndpoints::Upload4MiniHost(const HttpRequest& req) {
  ResInfo res;
  if (req.body_too_large) {
    ERRORF("[http][Upload4MiniHost] get raw data error: %v",
           log::Format("%s: more than %d bytes", kBodyTooLarge, kPushBodyCap));
    co_return Row(413, res, kRetErrorData);
  }
  // The job reads the body through a pointer, without a copy. The request is only a reference in
  // this coroutine, so the caller must keep it alive until the job is done.
  const std::string* body = &req.body;
  std::function<UploadWork()> job = [body] { return ReadUploadBody(*body, false); };
  UploadWork in = co_await ReadOffLoop<UploadWork>(pool_, body->size(), std::move(job));
  AfterBody(pool_, body->size());
  if (!in.decoded) {
    ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", in.error.Redacted());
    co_return Row(400, res, kRetInvalidFormat);
  }
  // Set before the check, so an upload refused for its data still has its total and session id in
  // the table; one that cannot be decoded has neither.
  res["Total"] = json::Value::Num(static_cast<double>(in.total));
  res["SessionId"] = json::Value::Str(in.session_id);
  // The check's own code becomes the code of the answer. The log line dereferences rejected, so it
  // must be set whenever check is not kRetOk.
  if (in.check != kRetOk) {
    ERRORF("[http][Upload4MiniHost]%s, check data failed, %v, data: %v", in.session_id, "<nil>",
           TextForm(*in.rejected));
    co_return Row(400, res, in.check);
  }
  zantor3lite::TransferRequest& wire = in.wire;
  // The upload goes out under the configured Ip with a suffix. The heartbeat and process handlers
  // use the suffix -mini and the klog handler plain minihost, so upstream sees three different
  // names.
  wire.set_ip(cfg_.Get()->Ip + "-minihost");
  // wire refers into this coroutine's frame, so the pointer stays valid while the upload is
  // awaited.
  ThirdPartResult sent = co_await transfer_.ThirdPartUpload(Cluster::kMain, &wire, 0);
  if (!sent.status.ok()) {
    ++counters_.ThirdPartFailedNum;
    ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", wire.sessionid(), wire.ip(),
           sent.status.error());
    // Answers with the table that came with the upload result; the entries put in res above are
    // not used.
    co_return TableAnswer(400, sent.res_info);
  }
  co_return Row(200, res, kRetOk);
}

Task<HttpResponse> BareMetalEndpoints::Heartbeat4MiniHost(const HttpRequest& req) {
  ResInfo res;
  if (req.body_too_large) {
    ERRORF("[http][Heartbeat4MiniHost] get raw data error: %v", kBodyTooLarge);
    co_return Row(413, res, kRetErrorData);
  }
  const std::string* body = &req.body;
  std::function<Decoded<AliveRequest>()> job = [body] { return DecodeBody<AliveRequest>(*body); };
  Decoded<AliveRequest> got =
      co_await ReadOffLoop<Decoded<AliveRequest>>(pool_, body->size(), std::move(job));
  AfterBody(pool_, body->size());
  const AliveRequest& in = got.value;
  const json::DecodeError& err = got.error;
  if (!got.ok) {
    ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", err.Redacted());
    co_return Row(400, res, kRetInvalidFormat);
  }
  // Of the decoded record only Count is passed on; the name comes from this agent's configuration.
  std::string ip = cfg_.Get()->Ip + "-mini";
  Result<zantor3lite::HeartbeatAliveResponse> r =
      co_await hbs_.MineHeartbeatAlive(in.Count, std::move(ip));
  if (!r.ok()) {
    ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", r.error());
    co_return Row(400, res, kRetUpstreamFailed);
  }
  co_return Row(200, res, kRetOk);
}

Task<HttpResponse> BareMetalEndpoints::ProcessCollectTask4MiniHost(const HttpRequest& req) {
  ResInfo res;
  if (req.body_too_large) {
    ERRORF("[http][ProcessCollectTask4MiniHost] get raw data error: %v", kBodyTooLarge);
    co_return Row(413, res, kRetErrorData);
  }
  // Read for its form only.
  const std::string* body = &req.body;
  std::function<Decoded<AgentHeartbeatRequest>()> job = [body] {
    return DecodeBody<AgentHeartbeatRequest>(*body);
  };
  Decoded<AgentHeartbeatRequest> got =
      co_await ReadOffLoop<Decoded<AgentHeartbeatRequest>>(pool_, body->size(), std::move(job));
  AfterBody(pool_, body->size());
  const json::DecodeError& err = got.error;
  // The decoded record is not used any further, but a malformed body still ends the request before
  // anything is asked upstream.
  if (!got.ok) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", err.Redacted());
    co_return Row(400, res, kRetInvalidFormat);
  }
  std::string ip = cfg_.Get()->Ip + "-mini";
  Result<zantor3lite::MonitorItemsResponse> r = co_await hbs_.MinePlugins(std::move(ip));
  if (!r.ok()) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v", r.error());
    co_return Row(400, res, kRetUpstreamFailed);
  }
  json::Value ports;  // null when there are none
  if (r->monitorports_size() > 0) {
    ports = Array();
    for (uint32_t p : r->monitorports()) ports.items.push_back(Num(p));
  }
  json::Value procs;
  if (r->monitorprocesses_size() > 0) {
    procs = Array();
    for (const auto& p : r->monitorprocesses()) {
      json::Value item = Object();
      PutText(item, "ProcessName", p.processname());
      // A process of type 0 is listed with its name only.
      PutNum(item, "ProcessType", p.processtype());
      procs.items.push_back(std::move(item));
    }
  }
  // Both keys are set in a successful answer, even when their value is null.
  res["Port"] = std::move(ports);
  res["Process"] = std::move(procs);
  co_return Row(200, res, kRetOk);
}

Task<HttpResponse> BareMetalEndpoints::KLogConfMiniHost(const HttpRequest& req) {
  ResInfo res;
  // The content of the body is not read in this handler, yet one marked too large is still
  // refused.
  if (req.body_too_large) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %v", kBodyTooLarge);
    co_return Row(413, res, kRetErrorData);
  }
  std::string ip = "minihost";
  Result<zantor3lite::KernelLogConfResponse> r = co_await hbs_.MineKernelLogKeywords(std::move(ip));
  if (!r.ok()) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %v", r.error());
    // A failed upstream call gives kRetErrorData here, where the heartbeat and process handlers
    // answer kRetUpstreamFailed.
    co_return Row(400, res, kRetErrorData);
  }
  res["DataSet"] = KlogDataSet(*r);
  co_return Row(200, res, kRetOk);
}

}  // namespace agent::http
