// The push endpoints of the local HTTP interface: "/api/update" takes a bare JSON array of metric
// values (all numbers or all texts) and forwards it with the agent's own credentials; "/api/upload"
// takes a whole transfer request with the pusher's own session and token, checks every value and
// forwards it on the pusher's behalf. Both forward in the request's own task, once, straight to
// the transfer servers (no queue, no retry, no spool), and answer after the upstream call.
//
// Also the pieces the bare-metal handlers share with them: the result codes, the table answer,
// the counters and the log form of a request body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/pool.h"
#include "base/task.h"
#include "config/config.h"
#include "http/counters.h"
#include "http/handler.h"
#include "metrics/metric_value.h"
#include "upstream/batch.h"
#include "upstream/transfer_client.h"

namespace agent::http {

// Largest request body the push routes take ("/api/update", "/api/upload" and the bare-metal
// "/upload"); the server cuts a longer one and sets HttpRequest::body_too_large.
inline constexpr size_t kPushBodyCap = size_t{32} << 20;

// Bodies up to this size are read on the loop (well under a millisecond); larger ones on the
// work pool, while the loop goes on.
inline constexpr size_t kInlineDecodeBytes = 64 * 1024;

// Longest piece of a request body written into a log line.
inline constexpr size_t kLogBodyCap = 4096;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Result codes of the push and bare-metal answers ("RetCode"); 0 is success.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;      // "Error data"
inline constexpr int64_t kRetInvalidFormat = 110102;  // "Invalid data Format"
inline constexpr int64_t kRetMetricEndpointNull = 110103;
inline constexpr int64_t kRetEndpointInvalid = 110110;
inline constexpr int64_t kRetMetricInvalid = 110111;
inline constexpr int64_t kRetTimestampInvalid = 110112;
inline constexpr int64_t kRetTagsInvalid = 110113;
inline constexpr int64_t kRetUpstreamFailed = 110114;  // "Invalid data Format" (bare metal)

// The "Message" that goes with a result code ("ok" for 0).
std::string_view RetMessage(int64_t code);

// The counters of the pushed requests (PushCounters) are in http/counters.h.

// A route for the server to register: method, path and its handler.
struct HandlerRoute {
  std::string method;
  std::string path;
  Handler handler;
};

// A request body as it may appear in a log line: the value of any "token" key (any letter case)
// replaced by "***", line feeds and carriage returns written as \n and \r, and a body longer
// than kLogBodyCap cut there (at a character boundary) with a marker that gives its full length.
std::string BodyForLog(std::string_view body);

// A text answer, and a result table as a JSON answer (keys in ascending order).
HttpResponse TextAnswer(int status, std::string body);
HttpResponse TableAnswer(int status, const ResInfo& table);
// Puts `code` and its message into `table` as "RetCode" and "Message".
void SetRow(ResInfo& table, int64_t code);

// Checks of one pushed value, in this order: empty "Metric" or "Endpoint" (110103), a line feed or
// "|" in "Endpoint" (110110), then with `names` the metric name against its pattern (110111),
// "Timestamp" <= 0 (110112), with `names` "Tags" not empty and not in a=b form (110113). Returns
// the first failing code, or 0.
int64_t CheckValue(const MetricValue& v, bool names);

// The JSON form of a pushed transfer request ("SessionId", "Ip", "MetricValues", "Token"), over
// the container its values are read into (a list, or a stream that takes them one by one).
template <class Values>
struct PushedRequestOf {
  std::string SessionId;
  std::string Ip;
  Values MetricValues;
  std::string Token;
  template <class V>
  void Fields(V& v) {
    v("SessionId", SessionId);
    v("Ip", Ip);
    v("MetricValues", MetricValues);
    v("Token", Token, json::kDecodeOnly);
  }
};

// A pushed transfer request with its values in a list.
struct PushedRequest : PushedRequestOf<std::vector<MetricValue>> {
  // The wire message; the values are moved out.
  zantor3lite::TransferRequest ToWire();
};

// An "/api/update" body as read: one JSON array of numeric values, or (when the first type
// mismatch of that reading is a text in "Value") of text values. kNotTyped: neither reading
// applies (not JSON, content after the array, another mismatch); kNotUnique: texts and numbers
// mixed. Only the list of the form found is filled.
struct UpdateBody {
  enum class Form { kNumbers, kTexts, kNotTyped, kNotUnique };
  Form form = Form::kNotTyped;
  std::vector<MetricValue> numbers;
  std::vector<StringMetricValue> texts;
};
UpdateBody DecodeUpdateBody(std::string_view body);

// True when `body` begins with a UTF-8 byte-order mark: that is no JSON text, and the push
// routes refuse it as they refuse any malformed body.
bool StartsWithByteOrderMark(std::string_view body);

// An "/api/update" body read for forwarding, as DecodeUpdateBody reads it, but with every value
// turned into its wire form as soon as it is read: no list of records, no document tree.
struct UpdateWork {
  UpdateBody::Form form = UpdateBody::Form::kNotTyped;
  bool null_fields = false;                     // a value with an empty "Metric" or "Endpoint"
  std::shared_ptr<const EncodedBatch> numbers;  // kNumbers
  std::vector<zantor3lite::TransferStringRequest::MetricValue> texts;  // kTexts
};
UpdateWork ReadUpdateBody(std::string_view body);

// A pushed transfer request ("/api/upload", the bare-metal "/upload") read for forwarding: every
// value checked (CheckValue with `names`) and put into the wire message as it is read.
struct UploadWork {
  bool decoded = false;
  json::DecodeError error;  // why not
  int64_t total = 0;        // values in the request
  int64_t check = kRetOk;   // the first failing check, in value order
  std::optional<zantor3lite::TransferRequest::MetricValue> rejected;  // the value that failed it
  std::string session_id;                                             // "SessionId" as received
  zantor3lite::TransferRequest wire;  // "SessionId", "Ip", the values and "Token" as received
};
UploadWork ReadUploadBody(std::string_view body, bool names);

// Runs `job` (which reads a body of `bytes`) at once when the body is small or there is no pool,
// else on the pool; the calling task resumes with its result. A job must touch nothing the loop
// owns but the body, which must stay unchanged until it ends.
template <class R>
Task<R> ReadOffLoop(WorkPool* pool, size_t bytes, std::function<R()> job) {
  if (!pool || bytes <= kInlineDecodeBytes) co_return job();
  std::optional<R> r = co_await pool->Await<R>(std::move(job));
  co_return std::move(*r);  // no time limit: there is always a result
}

// After a request with a body of `bytes`: a large one has its freed memory given back.
void AfterBody(WorkPool* pool, size_t bytes);

class PushEndpoints {
 public:
  // `cfg` is read at every request (transfer.gray); `transfer` forwards the values; `counters`
  // are raised by "/api/upload"; `pool` (may be null) reads large bodies. All must outlive the
  // handlers' tasks.
  PushEndpoints(ConfigHolder& cfg, TransferClient& transfer, PushCounters& counters,
                WorkPool* pool = nullptr);
  PushEndpoints(const PushEndpoints&) = delete;
  PushEndpoints& operator=(const PushEndpoints&) = delete;

  // POST "/api/update". Plain-text answers: 200 "success"; 400 "value type is not float64 or
  // string" (not one JSON array of numeric values, content after it included, unless the first
  // type mismatch is a text in "Value"), "value type is not unique,valid is float64 or string"
  // (texts and numbers mixed), "metric and endpoint is null", or the upstream error text; 413
  // for a body over kPushBodyCap. `req` must stay alive until the task ends.
  Task<HttpResponse> Update(const HttpRequest& req);

  // POST "/api/upload". JSON result table ("Message", "RetCode", "SessionId", "Total"): 200 with
  // RetCode 0; 400 with the first failing check's row, or with the transfer client's table when
  // forwarding fails; 413 with the 110101 row for a body over kPushBodyCap. `req` must stay alive
  // until the task ends.
  Task<HttpResponse> Upload(const HttpRequest& req);

  // POST "/api/update" and POST "/api/upload", bound to this object.
  std::vector<HandlerRoute> Routes();

 private:
  ConfigHolder& cfg_;
  TransferClient& transfer_;
  PushCounters& counters_;
  WorkPool* pool_;
};

}  // namespace agent::http
