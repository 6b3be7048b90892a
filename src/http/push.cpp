/*
 * Reads, checks and forwards pushed metric values for two routes, and holds the answer,
 * result-code and log helpers they use. A streaming JSON decoder hands each value to a callback,
 * which turns it into wire form at once; the finished UpdateWork or UploadWork comes back to the
 * handler's task. The handler then refuses the request or forwards it: texts in one call, the rest
 * through FanOut to the main cluster and, when configured, the gray one. Since values are handed
 * on before the whole body has been read, partial results must be dropped when decoding fails.
 */
#include "http/push.h"

#include <functional>
#include <memory>
#include <utility>

#include "base/json.h"
#include "base/memory.h"
#include "base/regex.h"
#include "log/log.h"
#include "messages/log_forms.h"
#include "pipeline/engine.h"
#include "upstream/batch.h"

namespace agent::http {

namespace {

constexpr const char* kUpdateNotTyped = "value type is not float64 or string";
constexpr const char* kUpdateNotUnique = "value type is not unique,valid is float64 or string";
constexpr const char* kUpdateNullFields = "metric and endpoint is null";
constexpr const char* kBodyTooLarge = "request body too large";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Index just past the string literal that starts at s[i] (the quote), or s.size() when it is not
// closed.
size_t StringEnd(std::string_view s, size_t i) {
  // A backslash skips the character after it, so the escaped quote in "a\"b" does not end the
  // literal. After a final backslash j passes the end, and the return below still gives s.size().
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

// True for the literal "token" in any letter case, quotes included.
bool IsTokenKey(std::string_view lit) {
  if (lit.size() != 7 || lit.front() != '"' || lit.back() != '"') return false;
  return json::detail::EqualFold(lit.substr(1, 5), "token");
}

// Replaces the value of every "token" key; works on broken or cut JSON too.
std::string RedactTokens(std::string_view s) {
  // Copies the text and swaps only the values: {"Token" : "abc", "n":1} comes out as {"Token" :
  // "***", "n":1}. A string is taken whole, so an escaped "token" inside a longer text is not
  // mistaken for a key.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t end = StringEnd(s, i);
    std::string_view lit = s.substr(i, end - i);
    out += lit;
    i = end;
    if (!IsTokenKey(lit)) continue;
    size_t j = i;
    while (j < s.size() && IsBlank(s[j])) ++j;
    if (j >= s.size() || s[j] != ':') continue;
    ++j;
    while (j < s.size() && IsBlank(s[j])) ++j;
    out.append(s.substr(i, j - i));
    size_t vend = j;
    if (j < s.size() && s[j] == '"') {
      // A string value cut off by the end of the text runs to s.size(), so its first half is
      // masked too.
      vend = StringEnd(s, j);
    } else {
      // A bare value such as 123 or null ends at a comma, a closing bracket or a blank, which
      // stays in the output.
      while (vend < s.size() && s[vend] != ',' && s[vend] != '}' && s[vend] != ']' &&
             !IsBlank(s[vend]))
        ++vend;
    }
    out += "\"***\"";
    i = vend;
  }
  return out;
}

HttpResponse Row(int status, ResInfo& table, int64_t code) {
  SetRow(table, code);
  return TableAnswer(status, table);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

json::DecodeError ByteOrderMarkError() {
  json::DecodeError e;
  e.kind = json::DecodeError::Kind::kSyntax;
  e.offset = 0;
  e.message = "syntax error while parsing value - a byte-order mark is not JSON text";
  return e;
}

// The two readings of an "/api/update" body, each value handed on as it is read: as numeric
// values, and when the first mismatch of that reading is a text in "Value", as text values.
template <class N, class T>
UpdateBody::Form ReadUpdateForms(std::string_view body, N on_number, T on_text) {
  if (StartsWithByteOrderMark(body)) return UpdateBody::Form::kNotTyped;
  json::ArrayStream<MetricValue> numbers;
  numbers.item = std::move(on_number);
  json::DecodeError err;
  // The callback has already received the values before a mismatch. With two records whose values
  // are 1 and "x", it gets the first; the text then starts a second reading from the beginning,
  // which fails on the 1 and gives kNotUnique.
  if (json::Decode(body, numbers, &err).ok()) return UpdateBody::Form::kNumbers;
  // The field test is needed: a text in another numeric field, such as "Timestamp", is also a type
  // mismatch but must not start the second reading.
  const bool text_value = err.kind == json::DecodeError::Kind::kType &&
                          err.got == json::Value::Kind::String && err.Field() == "Value";
  if (!text_value) return UpdateBody::Form::kNotTyped;
  json::ArrayStream<StringMetricValue> texts;
  texts.item = std::move(on_text);
  if (!json::Decode(body, texts).ok()) return UpdateBody::Form::kNotUnique;
  return UpdateBody::Form::kTexts;
}

// A pushed transfer request with its values read one by one.
using StreamedRequest = PushedRequestOf<json::ArrayStream<MetricValue>>;

}  // namespace

bool StartsWithByteOrderMark(std::string_view body) { return body.starts_with(kByteOrderMark); }

UpdateWork ReadUpdateBody(std::string_view body) {
  UpdateWork w;
  BatchEncoder encoder;
  bool null_numbers = false;
  bool null_texts = false;
  auto number = [&](MetricValue&& v) {
    if (v.Metric.empty() || v.Endpoint.empty()) null_numbers = true;
    encoder.Add(v);
  };
  auto text = [&](StringMetricValue&& t) {
    if (t.Metric.empty() || t.Endpoint.empty()) null_texts = true;
    auto& v = w.texts.emplace_back();
    v.set_metric(std::move(t.Metric));
    v.set_endpoint(std::move(t.Endpoint));
    v.set_tags(std::move(t.Tags));
    v.set_value(std::move(t.Value));
    v.set_timestamp(t.Timestamp);
  };
  w.form = ReadUpdateForms(body, number, text);
  // The encoder may also hold values from a numeric reading that failed partway, so it is finished
  // only when that reading went through to the end.
  if (w.form == UpdateBody::Form::kNumbers) {
    w.numbers = encoder.Finish();
    w.null_fields = null_numbers;
  } else if (w.form == UpdateBody::Form::kTexts) {
    w.null_fields = null_texts;
  }
  // A failed text reading leaves the texts before the failure. clear() drops them and
  // shrink_to_fit() asks for their storage back, since w outlives this call.
  if (w.form != UpdateBody::Form::kTexts) {
    w.texts.clear();
    w.texts.shrink_to_fit();
  }
  return w;
}

UploadWork ReadUploadBody(std::string_view body, bool names) {
  UploadWork w;
  if (StartsWithByteOrderMark(body)) {
    w.error = ByteOrderMarkError();
    return w;
  }
  StreamedRequest in;
  // Starts over whenever a values array begins, so a second array would replace the first instead
  // of adding to it.
  in.MetricValues.begin = [&] {
    w.wire.clear_metricvalues();
    w.total = 0;
    w.check = kRetOk;
    w.rejected.reset();
  };
  in.MetricValues.item = [&](MetricValue&& v) {
    ++w.total;
    // Counting goes on after a failure, because Upload reports the total even for a refused
    // request; checking stops, so check and rejected keep the first failure. For values good, bad,
    // bad, total is 3 and rejected holds the second.
    if (w.check != kRetOk) return;  // it will not be forwarded
    if (int64_t code = CheckValue(v, names); code != kRetOk) {
      w.check = code;
      ToProto(v, &w.rejected.emplace());
      w.wire.clear_metricvalues();
      return;
    }
    ToProto(v, w.wire.add_metricvalues());
  };
  w.decoded = json::Decode(body, in, &w.error).ok();
  if (!w.decoded) {
    w.wire.Clear();
    return w;
  }
  // Copied before the next line moves the string away; the answer needs it after the wire message
  // has taken its own.
  w.session_id = in.SessionId;
  w.wire.set_sessionid(std::move(in.SessionId));
  w.wire.set_ip(std::move(in.Ip));
  w.wire.set_token(std::move(in.Token));
  return w;
}

void AfterBody(WorkPool* pool, size_t bytes) {
  if (pool && bytes >= kLargeJobBytes) ReleaseFreeMemorySoon(pool->loop(), pool);
}

// Two codes share the text "Invalid data Format", so the text alone does not identify the failure.
// A code not listed gives an empty text.
std::string_view RetMessage(int64_t code) {
  switch (code) {
    case kRetOk:
      return "ok";
    case kRetErrorData:
      return "Error data";
    case kRetInvalidFormat:
    case kRetUpstreamFailed:
      return "Invalid data Format";
    case kRetMetricEndpointNull:
      return "metric or endpoint is null";
    case kRetEndpointInvalid:
      return "Endpoint contains invalid character, /n or |";
    case kRetMetricInvalid:
      return "metric invalid";
    case kRetTimestampInvalid:
      return "timestamp invalid, less than or equal zero";
    case kRetTagsInvalid:
      return "tags invalid, not in a=b format";
  }
  return "";
}

std::string BodyForLog(std::string_view body) {
  size_t cut = body.size();
  if (cut > kLogBodyCap) {
    // body[cut] is the first byte left out. If it is a continuation byte, its character began
    // earlier: one in bytes 4094 to 4096 moves cut from 4096 to 4094.
    cut = kLogBodyCap;
    // Back off to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  // Line breaks written as \n and \r keep the body on its log line (no forged lines).
  for (char c : RedactTokens(body.substr(0, cut))) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  if (cut < body.size()) out += log::Format("...[cut, %d bytes in all]", body.size());
  return out;
}

HttpResponse TextAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(kTextContentType);
  r.body = std::move(body);
  return r;
}

HttpResponse TableAnswer(int status, const ResInfo& table) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(kJsonContentType);
  r.body = json::Encode(table);
  return r;
}

void SetRow(ResInfo& table, int64_t code) {
  table["Message"] = json::Value::Str(std::string(RetMessage(code)));
  table["RetCode"] = json::Value::Num(static_cast<double>(code));
}

int64_t CheckValue(const MetricValue& v, bool names) {
  // Lower-case letters and digits in at least three parts separated by "." or "_".
  static const Regex kMetric("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  if (v.Metric.empty() || v.Endpoint.empty()) return kRetMetricEndpointNull;
  if (v.Endpoint.find_first_of("\n|") != std::string::npos) return kRetEndpointInvalid;
  // The pattern needs two separators: "cpu.load.avg" passes, "cpu.load" and "Cpu.load.avg" fail.
  if (names && !kMetric.FullMatch(v.Metric)) return kRetMetricInvalid;
  if (v.Timestamp <= 0) return kRetTimestampInvalid;
  if (names && !v.Tags.empty()) {
    // No ":", and a first "=" that is neither the first nor the last character.
    size_t eq = v.Tags.find('=');
    // Only the first "=" is placed: "a=b" passes, while "=b" has eq 0 and "a=" has eq equal to
    // size() - 1, so both fail.
    if (v.Tags.find(':') != std::string::npos || eq == std::string::npos || eq == 0 ||
        eq == v.Tags.size() - 1)
      return kRetTagsInvalid;
  }
  return kRetOk;
}

zantor3lite::TransferRequest PushedRequest::ToWire() {
  zantor3lite::TransferRequest req;
  req.set_sessionid(SessionId);
  req.set_ip(Ip);
  req.set_token(Token);
  req.mutable_metricvalues()->Reserve(static_cast<int>(MetricValues.size()));
  for (const MetricValue& v : MetricValues) ToProto(v, req.add_metricvalues());
  return req;
}

PushEndpoints::PushEndpoints(ConfigHolder& cfg, TransferClient& transfer, PushCounters& counters,
                             WorkPool* pool)
    : cfg_(cfg), transfer_(transfer), counters_(counters), pool_(pool) {}

// Both handlers capture this, so the object must stay alive for as long as the routes can be
// called.
std::vector<HandlerRoute> PushEndpoints::Routes() {
  Handler update = [this](const HttpRequest& r) { return Update(r); };
  Handler upload = [this](const HttpRequest& r) { return Upload(r); };
  return {{"POST", "/api/update", std::move(update)}, {"POST", "/api/upload", std::move(upload)}};
}

UpdateBody DecodeUpdateBody(std::string_view body) {
  UpdateBody out;
  auto number = [&](MetricValue&& v) { out.numbers.push_back(std::move(v)); };
  auto text = [&](StringMetricValue&& v) { out.texts.push_back(std::move(v)); };
  out.form = ReadUpdateForms(body, number, text);
  // A failed numeric reading leaves the values before the mismatch in the list, even when the
  // texts are then read; clearing keeps only the form found.
  if (out.form != UpdateBody::Form::kNumbers) out.numbers.clear();
  if (out.form != UpdateBody::Form::kTexts) out.texts.clear();
  return out;
}

Task<HttpResponse> PushEndpoints::Update(const HttpRequest& req) {
  if (req.body_too_large) {
    ERRORF("[http][Update] %s: more than %d bytes", kBodyTooLarge, kPushBodyCap);
    co_return TextAnswer(413, kBodyTooLarge);
  }
  // A large body is read on the pool; meanwhile the loop serves everyone else.
  const std::string* body = &req.body;
  // The job holds a pointer to the body, not a copy, so req must outlive the await below.
  std::function<UpdateWork()> job = [body] { return ReadUpdateBody(*body); };
  UpdateWork in = co_await ReadOffLoop<UpdateWork>(pool_, body->size(), std::move(job));
  AfterBody(pool_, body->size());
  if (in.form == UpdateBody::Form::kNotTyped) {
    ERROR("[http][Update] value type is not int64 or string", BodyForLog(req.body));
    co_return TextAnswer(400, kUpdateNotTyped);
  }
  if (in.form == UpdateBody::Form::kNotUnique) {
    ERROR("[http][Update] value type is not unique", BodyForLog(req.body));
    co_return TextAnswer(400, kUpdateNotUnique);
  }
  if (in.null_fields) co_return TextAnswer(400, kUpdateNullFields);
  if (in.form == UpdateBody::Form::kTexts) {
    Status sent = co_await transfer_.StringUpdate(std::move(in.texts));
    if (!sent.ok()) co_return TextAnswer(400, sent.error());
    co_return TextAnswer(200, "success");
  }
  // Both sends share this one encoded batch; the captured shared_ptr keeps it alive while either
  // runs.
  std::shared_ptr<const EncodedBatch> batch = std::move(in.numbers);
  // Main, then gray when set: the first failure is the answer.
  std::function<Task<Status>(Cluster)> forward = [this, batch](Cluster c) {
    return transfer_.Send(c, batch, 0);
  };
  const bool gray = !cfg_.Get()->Transfer.Gray.empty();
  Status sent = co_await FanOut(gray, std::move(forward));
  if (!sent.ok()) co_return TextAnswer(400, sent.error());
  co_return TextAnswer(200, "success");
}

Task<HttpResponse> PushEndpoints::Upload(const HttpRequest& req) {
  ResInfo res;
  if (req.body_too_large) {
    ++counters_.ThirdPartFailedNum;
    ERRORF("[http][Upload] get raw data error: %v",
           log::Format("%s: more than %d bytes", kBodyTooLarge, kPushBodyCap));
    co_return Row(413, res, kRetErrorData);
  }
  const std::string* body = &req.body;
  std::function<UploadWork()> job = [body] { return ReadUploadBody(*body, true); };
  UploadWork in = co_await ReadOffLoop<UploadWork>(pool_, body->size(), std::move(job));
  AfterBody(pool_, body->size());
  if (!in.decoded) {
    ++counters_.ThirdPartFailedNum;
    ERRORF("[http][Upload] Invalid data Format: %v", in.error.Redacted());
    co_return Row(400, res, kRetInvalidFormat);
  }
  // Filled before the check is looked at, so a refused request still reports its size and session.
  res["Total"] = json::Value::Num(static_cast<double>(in.total));
  res["SessionId"] = json::Value::Str(in.session_id);
  // Every value was checked before anything is forwarded.
  if (in.check != kRetOk) {
    ++counters_.ThirdPartFailedNum;
    co_return Row(400, res, in.check);
  }
  zantor3lite::TransferRequest& wire = in.wire;
  // Main, then gray when set: the first failure is the answer, with that cluster's table.
  ThirdPartResult failed;
  Cluster failed_at = Cluster::kMain;
  // The lambda holds references to locals of this coroutine; they stay valid because the coroutine
  // waits for FanOut to end before it leaves.
  std::function<Task<Status>(Cluster)> forward = [this, &wire, &failed,
                                                  &failed_at](Cluster c) -> Task<Status> {
    ThirdPartResult r = co_await transfer_.ThirdPartUpload(c, &wire, 0);
    if (!r.status.ok()) {
      // Keeps the table and the cluster here, since FanOut hands back a Status alone.
      failed = std::move(r);
      failed_at = c;
      co_return failed.status;
    }
    co_return Status::Ok();
  };
  const bool gray = !cfg_.Get()->Transfer.Gray.empty();
  Status sent = co_await FanOut(gray, std::move(forward));
  if (!sent.ok()) {
    // A gray failure has its own counter; a main failure shares one with the requests refused
    // above.
    ++(failed_at == Cluster::kGray ? counters_.ThirdPartGrayFailedNum
                                   : counters_.ThirdPartFailedNum);
    co_return TableAnswer(400, failed.res_info);
  }
  co_return Row(200, res, kRetOk);
}

}  // namespace agent::http
