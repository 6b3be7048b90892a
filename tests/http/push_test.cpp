// "/api/update" and "/api/upload" against the real transfer client and an in-process upstream.
#include "http/push.h"

#include "http_fixture.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These answer texts are compared byte for byte with the response body. The log lines word the
// same refusals differently, as the log test below shows, so the two cannot share one constant.
constexpr const char* kNotTyped = "value type is not float64 or string";
constexpr const char* kNotUnique = "value type is not unique,valid is float64 or string";
constexpr const char* kNullFields = "metric and endpoint is null";

// Calls the handlers directly, so neither the router nor a socket takes part and a request can be
// given flags or headers that a test needs. Update and Upload hold the request in a local while
// Run drives the task to its response, which keeps it alive for as long as the handler reads from
// it.
class PushTest : public HttpHandlerTest {
 protected:
  HttpResponse Update(std::string body) {
    HttpRequest r = Post("/api/update", std::move(body));
    return Run(push_.Update(r));
  }
  HttpResponse Upload(std::string body) {
    HttpRequest r = Post("/api/upload", std::move(body));
    return Run(push_.Upload(r));
  }
  // A pushed request with one value.
  static std::string OneValue(const std::string& metric, const std::string& endpoint,
                              const std::string& tags, int64_t ts,
                              const std::string& token = "pusher-token") {
    MetricValue v;
    v.Metric = metric;
    v.Endpoint = endpoint;
    v.Tags = tags;
    v.Value = 1;
    v.Timestamp = ts;
    // Only the value goes through the encoder. The token is pasted in as it is, so it must not
    // hold a quote or a backslash. The SessionId member stays first because a later test cuts it
    // off by its length.
    return R"({"SessionId":"sid-1","MetricValues":[)" + json::Encode(v) + R"(],"Token":")" + token +
           R"("})";
  }
};

// Fixes which of the three refusals a body gets. The numeric reading goes first, and the text
// reading is tried only when the first mismatch is a text in "Value". A mismatch anywhere else
// gives kNotTyped, and a failed text reading gives kNotUnique.
TEST_F(PushTest, UpdateDecisionTable) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    size_t numeric_calls;  // Update calls upstream
    size_t string_calls;   // StringUpdate calls upstream
  };
  const std::string num = R"({"Metric":"app.a","Endpoint":"h1","Value":1.5,"Timestamp":1})";
  const std::string txt = R"({"Metric":"app.s","Endpoint":"h1","Value":"up","Timestamp":1})";
  // The order of keys inside a value matters. With "Timestamp":"1" ahead of "Value":"x" the first
  // mismatch is the time stamp, so the answer is kNotTyped. With "Value":"x" ahead of
  // "Timestamp":1.5 the text reading is tried and then fails on the time stamp, so the answer is
  // kNotUnique.
  const Case cases[] = {
      {"all numbers", "[" + num + "," + num + "]", 200, "success", 1, 0},
      {"all texts", "[" + txt + "," + txt + "]", 200, "success", 0, 1},
      {"number then text", "[" + num + "," + txt + "]", 400, kNotUnique, 0, 0},
      {"text then number", "[" + txt + "," + num + "]", 400, kNotUnique, 0, 0},
      {"text time stamp", R"([{"Metric":"m.a","Endpoint":"e","Value":1,"Timestamp":"1"}])", 400,
       kNotTyped, 0, 0},
      {"text time stamp before a text value", R"([{"Timestamp":"1","Value":"x"}])", 400, kNotTyped,
       0, 0},
      {"fraction time stamp before a text value", R"([{"Timestamp":1.5,"Value":"x"}])", 400,
       kNotTyped, 0, 0},
      {"text value then fraction time stamp", R"([{"Metric":"m","Endpoint":"e","Value":"x",
       "Timestamp":1.5}])",
       400, kNotUnique, 0, 0},
      {"boolean value", R"([{"Metric":"m","Endpoint":"e","Value":true}])", 400, kNotTyped, 0, 0},
      {"lower-case keys", R"([{"metric":"app.a","endpoint":"h","value":2,"timestamp":3}])", 200,
       "success", 1, 0},
      {"lower-case keys, text", R"([{"metric":"app.a","endpoint":"h","value":"x"}])", 200,
       "success", 0, 1},
      {"empty metric", R"([{"Metric":"","Endpoint":"e","Value":1}])", 400, kNullFields, 0, 0},
      {"empty endpoint, text", R"([{"Metric":"m","Value":"x"}])", 400, kNullFields, 0, 0},
      {"trailing content", "[" + num + "] [" + num + "]", 400, kNotTyped, 0, 0},
      {"trailing garbage", "[" + num + "]x", 400, kNotTyped, 0, 0},
      {"trailing blanks", "[" + num + "] \r\n\t ", 200, "success", 1, 0},
      {"malformed", "[{", 400, kNotTyped, 0, 0},
      {"empty body", "", 400, kNotTyped, 0, 0},
      {"an object, not an array", num, 400, kNotTyped, 0, 0},
      {"empty array", "[]", 200, "success", 0, 0},
      {"byte-order mark", "\xEF\xBB\xBF[" + num + "]", 400, kNotTyped, 0, 0},
      {"lone surrogate", R"([{"Metric":"app.\ud800","Endpoint":"h1","Value":1}])", 200, "success",
       1, 0},
      {"lone surrogate, text", R"([{"Metric":"app.s","Endpoint":"h1","Value":"\udc00"}])", 200,
       "success", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream is shared by all rows and keeps what it received, so without this the call
    // counts would add up from row to row.
    up_.ClearRecords();
    HttpResponse r = Update(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    // Checked for refused rows too: a mixed body must not have its leading numbers forwarded
    // before the text is met. An empty array succeeds without a call to either method.
    EXPECT_EQ(up_.Updates().size(), c.numeric_calls);
    EXPECT_EQ(up_.StringUpdates().size(), c.string_calls);
  }
}

// The reading of "/api/update" bodies as the document tree gave it: the reference the streaming
// reading is held to.
UpdateBody TreeReading(std::string_view body) {
  UpdateBody out;
  json::DecodeError err;
  Result<json::Value> doc = json::Parse(body, &err);
  // The numeric reading overwrites err with its own first mismatch, and the choice below is made
  // from that.
  if (doc.ok() && json::DecodeFrom(*doc, out.numbers, &err).ok()) {
    out.form = UpdateBody::Form::kNumbers;
    return out;
  }
  // A decode that fails at a later element may already have stored earlier ones, and a refused
  // body must not show any.
  out.numbers.clear();
  // All four conditions are needed. For [{"Value":1},{"Value":"x"}] the numeric reading stops at
  // the second "Value" with a text, so this is true; the text reading then fails on the first
  // value and the form is kNotUnique. For [{"Timestamp":"1","Value":"x"}] the field is
  // "Timestamp", so this is false and the form is kNotTyped. It also implies doc.ok(), which the
  // dereference of doc in the next branch relies on.
  const bool text_value = doc.ok() && err.kind == json::DecodeError::Kind::kType &&
                          err.got == json::Value::Kind::String && err.Field() == "Value";
  if (!text_value) {
    out.form = UpdateBody::Form::kNotTyped;
  } else if (!json::DecodeFrom(*doc, out.texts).ok()) {
    out.texts.clear();
    out.form = UpdateBody::Form::kNotUnique;
  } else {
    out.form = UpdateBody::Form::kTexts;
  }
  return out;
}

// Both streaming readings (records, and wire bytes with the null check) agree with the tree on
// valid bodies, on every cut of them, and on every kind of first mismatch.
TEST(UpdateBodyReading, SameAsTheTreeAtEveryPosition) {
  // Between them the bodies give each form: numbers with keys in both cases and an empty endpoint,
  // texts with a lone surrogate, mismatches on the time stamp before and after a text value, a
  // number followed by a text, a null element before a boolean, and an object in place of the
  // array.
  const std::string bodies[] = {
      R"([{"Metric":"app.a","Endpoint":"h1","Tags":"a=b","Value":1.5,"Timestamp":1,)"
      R"("MetricType":"GAUGE","Frequency":60},{"metric":"app.b","endpoint":"","value":-2}])",
      R"([{"Metric":"app.s","Endpoint":"h1","Value":"up"},{"Value":"\ud800","Timestamp":3}])",
      R"([{"Metric":"m","Value":"x","Timestamp":1.5}])",
      R"([{"Timestamp":"1","Value":"x"}])",
      R"([{"Value":1},{"Value":"x"}])",
      R"([null,{"Value":true}] )",
      R"({"Value":1})",
  };
  // An ASSERT in here leaves only the lambda, so one failing cut does not stop the others. Each
  // message carries the body, since the loops below set no trace.
  auto check = [](std::string_view body) {
    const std::string shown(body);
    UpdateBody tree = TreeReading(body);
    UpdateBody streamed = DecodeUpdateBody(body);
    ASSERT_EQ(streamed.form, tree.form) << shown;
    ASSERT_EQ(streamed.numbers.size(), tree.numbers.size()) << shown;
    // Records are compared through their JSON encoding, which saves listing the fields here.
    for (size_t i = 0; i < tree.numbers.size(); ++i)
      EXPECT_EQ(json::Encode(streamed.numbers[i]), json::Encode(tree.numbers[i])) << shown;
    ASSERT_EQ(streamed.texts.size(), tree.texts.size()) << shown;
    for (size_t i = 0; i < tree.texts.size(); ++i)
      EXPECT_EQ(json::Encode(streamed.texts[i]), json::Encode(tree.texts[i])) << shown;

    UpdateWork work = ReadUpdateBody(body);
    ASSERT_EQ(work.form, tree.form) << shown;
    // The expected flag comes from the tree's records. Refused forms have both lists cleared, so
    // for them the flag must be false even if an empty metric came before the mismatch.
    bool null_fields = false;
    for (const MetricValue& v : tree.numbers) null_fields |= v.Metric.empty() || v.Endpoint.empty();
    for (const auto& v : tree.texts) null_fields |= v.Metric.empty() || v.Endpoint.empty();
    EXPECT_EQ(work.null_fields, null_fields) << shown;
    if (tree.form == UpdateBody::Form::kNumbers) {
      // The reference batch is built from copies of the tree's records and both batches are
      // stamped with the same three arguments, so a difference in the bytes can only come from how
      // the values were read.
      auto values = std::make_shared<std::vector<MetricValuePtr>>();
      for (const MetricValue& v : tree.numbers) values->push_back(std::make_unique<MetricValue>(v));
      EncodedBatch want(values);
      ASSERT_TRUE(work.numbers);
      EXPECT_EQ(work.numbers->size(), want.size()) << shown;
      EXPECT_EQ(work.numbers->Stamp("s", "ip", "t"), want.Stamp("s", "ip", "t")) << shown;
    }
    if (tree.form == UpdateBody::Form::kTexts) {
      ASSERT_EQ(work.texts.size(), tree.texts.size()) << shown;
      // back() needs a non-empty list. That holds because the text reading is reached only after a
      // text was met in "Value"; an empty array already succeeds as numbers.
      EXPECT_EQ(work.texts.back().value(), tree.texts.back().Value) << shown;
    }
  };
  for (const std::string& b : bodies) {
    for (size_t n = 0; n <= b.size(); ++n) check(std::string_view(b).substr(0, n));
    // A second document after the first must be refused and trailing white space accepted, with
    // the same form from both readings.
    check(b + " [1]");
    check(b + "\n\t ");
  }
  // Nesting of 20000 levels must bring both readings to the same form without running out of
  // stack.
  check(std::string(20000, '[') + std::string(20000, ']'));
}

// Bodies above the inline bound are read on the pool; answers and what reaches upstream are the
// same as for small ones.
TEST_F(PushTest, LargeBodiesAreReadOnThePool) {
  std::string body = "[";
  int n = 0;
  // The array is left open on purpose, so that each step below can add its own ending to the same
  // large prefix. The first comma is skipped while n is 0, and afterwards n is the number of
  // values.
  while (body.size() <= kInlineDecodeBytes * 3) {
    if (n > 0) body += ",";
    body += R"({"Metric":"app.pool.v)" + std::to_string(n) + R"(","Endpoint":"h1","Value":)" +
            std::to_string(n) + R"(,"Timestamp":1700000000})";
    ++n;
  }
  EXPECT_EQ(Update(body + "]").body, "success");
  EXPECT_EQ(up_.UpdateValues(), n);
  // The last value is checked by name as well, since a count alone would not show values out of
  // order.
  EXPECT_EQ(up_.Updates().back().metricvalues(n - 1).metric(),
            "app.pool.v" + std::to_string(n - 1));
  // The mismatch sits in the very last value, so the whole body has to be read before anything may
  // be sent. The next line does the same for the check of empty fields.
  EXPECT_EQ(Update(body + R"(,{"Metric":"m","Endpoint":"e","Value":"x"}])").body, kNotUnique);
  EXPECT_EQ(Update(body + R"(,{"Metric":"","Endpoint":"e","Value":1}])").body, kNullFields);
  EXPECT_EQ(Update(body).body, kNotTyped);  // cut short

  // This prefix carries the open array along, so the endings below have to close the array and
  // then the object.
  const std::string upload = R"({"SessionId":"big","Token":"t","MetricValues":)" + body;
  HttpResponse r = Upload(upload + "]}");
  EXPECT_EQ(r.body,
            R"({"Message":"ok","RetCode":0,"SessionId":"big","Total":)" + std::to_string(n) + "}");
  EXPECT_EQ(up_.Updates().back().metricvalues_size(), n);
  r = Upload(upload + R"(,{"Metric":"Bad","Endpoint":"e","Timestamp":1}]})");
  // Total counts every value received, including the one refused: n good ones and the appended
  // "Bad" make n + 1.
  EXPECT_EQ(r.body, R"({"Message":"metric invalid","RetCode":110111,"SessionId":"big","Total":)" +
                        std::to_string(n + 1) + "}");
  // A later "MetricValues" replaces the earlier one, as it would in a record.
  r = Upload(upload + R"(],"metricvalues":[{"Metric":"a.b.c","Endpoint":"e","Timestamp":1}]})");
  // The repeated key differs in case and still replaces the first list, so Total is 1 and not n +
  // 1. The next line checks that the values of the first list do not reach the upstream in that
  // request.
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"big","Total":1})");
  EXPECT_EQ(up_.Updates().back().metricvalues_size(), 1);
}

TEST_F(PushTest, UpdateForwardsValuesAsGiven) {
  ASSERT_EQ(Update(R"([{"Metric":"app.a","Endpoint":"h1","Tags":"a=b","Value":1.5,)"
                   R"("Timestamp":1700000000,"MetricType":"COUNTER","Frequency":30},)"
                   R"({"metric":"app.b","endpoint":"h2","value":-2}])")
                .body,
            "success");
  auto got = up_.Updates();
  // Both values of the push travel in one upstream call.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), "127.0.0.2");      // the agent's own address
  EXPECT_EQ(got[0].token(), "5038172946");  // and token
  ASSERT_EQ(got[0].metricvalues_size(), 2);
  const auto& a = got[0].metricvalues(0);
  EXPECT_EQ(a.metric(), "app.a");
  EXPECT_EQ(a.endpoint(), "h1");
  EXPECT_EQ(a.tags(), "a=b");
  EXPECT_EQ(a.value(), 1.5);
  EXPECT_EQ(a.timestamp(), 1700000000);
  EXPECT_EQ(a.metrictype(), "COUNTER");
  EXPECT_EQ(a.frequency(), 30);
  // The second value was written with lower-case keys and must arrive just like the first.
  EXPECT_EQ(got[0].metricvalues(1).endpoint(), "h2");
  EXPECT_EQ(got[0].metricvalues(1).value(), -2);
  EXPECT_EQ(got[0].metricvalues(1).timestamp(), 0);  // nothing filled in

  ASSERT_EQ(Update(R"([{"Metric":"app.s","Endpoint":"h1","Tags":"t=1","Value":"v1",)"
                   R"("Timestamp":9}])")
                .body,
            "success");
  auto s = up_.StringUpdates();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].metricvalues_size(), 1);
  EXPECT_EQ(s[0].metricvalues(0).value(), "v1");
  EXPECT_EQ(s[0].metricvalues(0).tags(), "t=1");
  EXPECT_EQ(s[0].metricvalues(0).timestamp(), 9);
  EXPECT_EQ(s[0].token(), "5038172946");

  // A lone surrogate escape arrives as U+FFFD.
  ASSERT_EQ(Update(R"([{"Metric":"app.\ud800","Endpoint":"h\udc00x","Value":1}])").body, "success");
  EXPECT_EQ(up_.Updates().back().metricvalues(0).metric(), "app.\xEF\xBF\xBD");
  // The x after \xBD is not a hexadecimal digit and so ends the escape. A letter from a to f in
  // its place would be taken into it.
  EXPECT_EQ(up_.Updates().back().metricvalues(0).endpoint(), "h\xEF\xBF\xBDx");
}

TEST_F(PushTest, UpdateFormTypedBodyOfTwentyKilobytes) {
  std::string body = "[";
  int n = 0;
  while (body.size() < 20000) {
    if (n > 0) body += ",";
    body += R"({"Metric":"app.form.v)" + std::to_string(n) +
            R"(","Endpoint":"h1","Tags":"k=v","Value":)" + std::to_string(n) +
            R"(,"Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60})";
    ++n;
  }
  body += "]";
  HttpRequest r = Post("/api/update", body);
  // The content type does not decide how the body is read: it is JSON although the header says
  // form. Assigning the list also drops any headers that Post had set.
  r.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  HttpResponse a = Run(push_.Update(r));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "success");
  EXPECT_EQ(up_.UpdateValues(), n);
}

TEST_F(PushTest, UpdateOversizeAndUpstreamFailures) {
  HttpRequest big = Post("/api/update", "[");
  // The flag is set by hand in place of a body that is really too long. The body "[" would give
  // 400 if it were read, so the 413 shows that the flag is looked at first.
  big.body_too_large = true;
  HttpResponse r = Run(push_.Update(big));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large");
  EXPECT_EQ(up_.Calls(), 0);

  // An upstream failure is answered with 400 and carries the upstream's message. It is tried once
  // with a number and once with a text because the two go out through different upstream calls.
  up_.SetFail(true, grpc::StatusCode::UNAVAILABLE, "server gone");
  r = Update(R"([{"Metric":"app.a","Endpoint":"h","Value":1}])");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("server gone"));
  r = Update(R"([{"Metric":"app.a","Endpoint":"h","Value":"x"}])");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("server gone"));
}

TEST_F(PushTest, UpdateGrayClusterGetsTheSameValues) {
  testing::FakeUpstream gray("127.0.0.3");
  ASSERT_TRUE(gray.ok());
  testing::Register(names_, "transfergray", {&gray});
  // The handlers exist already at this point, so the gray cluster has to be picked up from the
  // changed configuration on the next push.
  cfg_.Update([](GlobalConfig& c) { c.Transfer.Gray = "transfergray"; });
  const std::string body = R"([{"Metric":"app.a","Endpoint":"h","Value":1}])";
  EXPECT_EQ(Update(body).body, "success");
  EXPECT_EQ(up_.UpdateValues(), 1);
  EXPECT_EQ(gray.UpdateValues(), 1);

  // The main cluster has the values, the answer still reports the gray failure.
  gray.SetFail(true);
  HttpResponse r = Update(body);
  EXPECT_EQ(r.status, 400);
  // The count runs on from the first push: one value then and one now, although this push was
  // answered with 400. A client that repeats a push after such an answer therefore delivers its
  // values to the main cluster twice.
  EXPECT_EQ(up_.UpdateValues(), 2);
  // An empty array is still sent to the gray cluster, whose failure is reported.
  r = Update("[]");
  EXPECT_EQ(r.status, 400);
}

TEST_F(PushTest, UpdateLogsRejectedBodiesCutAndWithoutToken) {
  // The mark limits the text read below to lines logged after this point, leaving out those from
  // the set-up.
  size_t mark = log_.Mark();
  Update(R"({"SessionId":"s","Token":"s3cr3t-token","MetricValues":[]})");
  Update(R"([{"Metric":"m","Endpoint":"e","Value":1},{"Metric":"m","Endpoint":"e","Value":"x"}])");
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[ERROR][http][Update] value type is not int64 or string "
                              R"({"SessionId":"s","Token":"***","MetricValues":[]})"));
  EXPECT_THAT(text, HasSubstr("[ERROR][http][Update] value type is not unique [{"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

TEST(BodyForLog, TokensRedactedLongBodiesCut) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The key is matched in any letter case and the blanks around the colon are kept. An escaped
  // quote does not end the value, so a\"b goes as a whole; a number is replaced by the quoted
  // stars; a value without a closing quote is replaced up to the end of the body.
  const Case cases[] = {
      {R"({"Token":"abc"})", R"({"Token":"***"})"},
      {R"({"token" : "a\"b" ,"x":1})", R"({"token" : "***" ,"x":1})"},
      {R"({"TOKEN":123456,"x":1})", R"({"TOKEN":"***","x":1})"},
      {R"({"Token":"unterminated)", R"({"Token":"***")"},
      {R"(["Token","abc"])", R"(["Token","abc"])"},  // a text, not a key
      {R"({"Tokens":"abc"})", R"({"Tokens":"abc"})"},
      {"plain", "plain"},
      {"[\n  {\"Value\": 1}\r\n]", "[\\n  {\"Value\": 1}\\r\\n]"},  // stays on one line
  };
  for (const auto& c : cases) EXPECT_EQ(BodyForLog(c.in), c.out) << c.in;

  std::string long_body(10000, 'a');
  std::string cut = BodyForLog(long_body);
  EXPECT_EQ(cut, std::string(kLogBodyCap, 'a') + "...[cut, 10000 bytes in all]");
  // A cut never splits a character.
  std::string utf8 = std::string(kLogBodyCap - 1, 'a') + "\xc3\xa9" + std::string(100, 'b');
  EXPECT_EQ(BodyForLog(utf8).substr(0, kLogBodyCap), std::string(kLogBodyCap - 1, 'a') + ".");
}

// Fixes the order in which a value is checked: empty fields, endpoint, metric name, time stamp,
// tags. Rows with two faults show which code wins.
TEST_F(PushTest, UploadMetricNamesAndTagForms) {
  struct Case {
    std::string metric;
    std::string endpoint;
    std::string tags;
    int64_t ts;
    int64_t code;
  };
  // A name needs at least three parts, divided by "." or "_": "a.b_c" has three and passes,
  // "cpu_usage" has two and does not. Empty parts, capitals and a newline at the end are refused.
  const Case cases[] = {
      {"sys.host.cpu", "h", "", 1, kRetOk},
      {"a.b_c", "h", "", 1, kRetOk},
      {"a1_b2_c3.d4", "h", "", 1, kRetOk},
      {"cpu_usage", "h", "", 1, kRetMetricInvalid},  // two parts
      {"Sys.host.cpu", "h", "", 1, kRetMetricInvalid},
      {"sys..cpu", "h", "", 1, kRetMetricInvalid},
      {"sys.host.cpu.", "h", "", 1, kRetMetricInvalid},
      {"sys.host.cpu\n", "h", "", 1, kRetMetricInvalid},
      {"sys.host-x.cpu", "h", "", 1, kRetMetricInvalid},
      {"", "h", "", 1, kRetMetricEndpointNull},
      {"sys.host.cpu", "", "", 1, kRetMetricEndpointNull},
      {"Bad", "h\nx", "", 1, kRetEndpointInvalid},  // endpoint before the name
      {"Bad", "h|x", "", 1, kRetEndpointInvalid},
      {"sys.host.cpu", "h", "", 0, kRetTimestampInvalid},
      {"sys.host.cpu", "h", "", -5, kRetTimestampInvalid},
      {"Bad", "h", "", 0, kRetMetricInvalid},                // name before time stamp
      {"sys.host.cpu", "h", "=b", 0, kRetTimestampInvalid},  // time stamp before tags
      {"sys.host.cpu", "h", "a=b", 1, kRetOk},
      {"sys.host.cpu", "h", "a=b,c", 1, kRetOk},
      {"sys.host.cpu", "h", "a==", 1, kRetOk},  // only the first "=" counts
      {"sys.host.cpu", "h", "=b", 1, kRetTagsInvalid},
      {"sys.host.cpu", "h", "a=", 1, kRetTagsInvalid},
      {"sys.host.cpu", "h", "a", 1, kRetTagsInvalid},
      {"sys.host.cpu", "h", "a:b=c", 1, kRetTagsInvalid},
  };
  int64_t failed = 0;
  int64_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric + " / " + c.endpoint + " / " + c.tags);
    HttpResponse r = Upload(OneValue(c.metric, c.endpoint, c.tags, c.ts));
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    ResInfo want{{"SessionId", json::Value::Str("sid-1")}, {"Total", json::Value::Num(1)}};
    // SetRow adds the message and code for the expected result to the session and total. The tests
    // below spell some of these answers out in full, so the wording is held there as well.
    SetRow(want, c.code);
    EXPECT_EQ(r.body, json::Encode(want));
    EXPECT_EQ(r.status, c.code == kRetOk ? 200 : 400);
    if (c.code == kRetOk)
      ++forwarded;
    else
      ++failed;
  }
  // Neither the counter nor the upstream is reset between rows, so both are compared with sums
  // over the whole table. A refused value must raise the counter by one and must not be forwarded.
  EXPECT_EQ(counters_.ThirdPartFailedNum, failed);
  EXPECT_EQ(up_.UpdateValues(), forwarded);
}

TEST_F(PushTest, UploadAnswerKeyOrderAndWhatReachesUpstream) {
  HttpResponse r = Upload(R"({"SessionId":"sid-9","Ip":"10.1.1.1","Token":"pusher-token",)"
                          R"("MetricValues":[{"Metric":"app.x.y","Endpoint":"h","Value":3,)"
                          R"("Timestamp":5},{"metric":"app.x.z","endpoint":"h","value":4,)"
                          R"("timestamp":6}]})");
  EXPECT_EQ(r.status, 200);
  // The keys come out in alphabetical order whatever the order in the request.
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"sid-9","Total":2})");
  auto got = up_.Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sessionid(), "sid-9");
  // An upload keeps the address and token of the sender, whereas an update is sent under the
  // agent's own.
  EXPECT_EQ(got[0].ip(), "10.1.1.1");
  EXPECT_EQ(got[0].token(), "pusher-token");
  ASSERT_EQ(got[0].metricvalues_size(), 2);
  EXPECT_EQ(got[0].metricvalues(1).metric(), "app.x.z");

  // Without a session and address of its own the request gets the agent's; the answer shows the
  // session as received.
  r = Upload(OneValue("app.x.y", "h", "", 1).replace(0, 21, "{"));
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");
  EXPECT_EQ(up_.Updates().back().ip(), "127.0.0.2");
  // The upstream gets a session of 36 characters although the answer above shows an empty one.
  EXPECT_EQ(up_.Updates().back().sessionid().size(), 36u);
  EXPECT_EQ(counters_.ThirdPartFailedNum, 0);
}

TEST_F(PushTest, UploadRejectionsAndForwardingFailures) {
  struct Case {
    const char* name;
    std::string body;
    bool too_large;
    int status;
    std::string answer;
  };
  // The oversize row has a body that is not JSON, so its 413 shows that the size is judged before
  // the content. A missing token is found only after the body was read, which is why that answer
  // can name the session and the total.
  const Case cases[] = {
      {"not JSON", "{", false, 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"trailing content", R"({"SessionId":"a"} {})", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"text time stamp", R"({"MetricValues":[{"Timestamp":"1"}]})", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"oversize", "{", true, 413, R"({"Message":"Error data","RetCode":110101})"},
      {"missing token", OneValue("app.x.y", "h", "", 1, ""), false, 400,
       R"({"Message":"Third part request token is empty","RetCode":110107,)"
       R"("SessionId":"sid-1","Total":1,"Valid":0})"},
      {"byte-order mark", "\xEF\xBB\xBF" + OneValue("app.x.y", "h", "", 1), false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"no values", R"({"SessionId":"e","Token":"t","MetricValues":[]})", false, 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"e","Total":0})"},
  };
  int64_t failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Post("/api/upload", c.body);
    req.body_too_large = c.too_large;
    HttpResponse r = Run(push_.Upload(req));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Each refusal raises the counter exactly once, whatever its cause. The row without values
    // succeeds and must leave it as it was.
    if (c.status != 200) ++failed;
    EXPECT_EQ(counters_.ThirdPartFailedNum, failed);
  }
  // This covers the row without values too: it is answered with 200 and nothing is sent.
  EXPECT_EQ(up_.Calls(), 0);

  // The server rejects every value: the transfer client's table comes back.
  up_.SetInvalid(-1);
  HttpResponse r = Upload(OneValue("app.x.y", "h", "", 1));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Invalid":1,"Message":"points total:1,invalid num:1","RetCode":110109,)"
                    R"("SessionId":"sid-1","Total":1,"Valid":0})");
  // A refusal by the upstream counts as a failure just like one made before forwarding, on top of
  // those from the table.
  EXPECT_EQ(counters_.ThirdPartFailedNum, failed + 1);
}

TEST_F(PushTest, UploadGrayFailureCountedApart) {
  testing::FakeUpstream gray("127.0.0.3");
  ASSERT_TRUE(gray.ok());
  testing::Register(names_, "transfergray", {&gray});
  cfg_.Update([](GlobalConfig& c) { c.Transfer.Gray = "transfergray"; });
  const std::string body = OneValue("app.x.y", "h", "", 1);
  HttpResponse r = Upload(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(gray.UpdateValues(), 1);
  EXPECT_EQ(gray.Updates().at(0).sessionid(), "sid-1");

  gray.SetFail(true, grpc::StatusCode::UNAVAILABLE, "gray down");
  r = Upload(body);
  EXPECT_EQ(r.status, 400);
  // This answer spells the key "SessionID", unlike the "SessionId" of the other answers.
  EXPECT_THAT(r.body, HasSubstr(R"("SessionID":"sid-1")"));
  EXPECT_THAT(r.body, HasSubstr("gray down"));
  // A failure of the gray cluster has its own counter and leaves the ordinary one at zero, because
  // the main cluster took the values of both uploads.
  EXPECT_EQ(counters_.ThirdPartGrayFailedNum, 1);
  EXPECT_EQ(counters_.ThirdPartFailedNum, 0);
  EXPECT_EQ(up_.UpdateValues(), 2);
}

TEST_F(PushTest, UploadNeverLogsTheToken) {
  // Four ways for a token to reach a log line: a body cut short, a key with no colon after it, an
  // accepted push and a whole body with a stray character behind it. The second does not have the
  // key form that BodyForLog redacts in its table above, and still must not show the token.
  size_t mark = log_.Mark();
  Upload(R"({"SessionId":"s","Token":"s3cr3t-token","MetricValues":[{"Metric":"a.b.c",)");
  Upload(R"({"Token" "s3cr3t-token"})");
  Upload(OneValue("app.x.y", "h", "", 1, "s3cr3t-token"));
  Upload(OneValue("app.x.y", "h", "", 1, "s3cr3t-token") + "x");
  std::string text = log_.Since(mark);
  // These two checks show that the refusal and the forwarding were really logged; without them the
  // last check would also pass on an empty log.
  EXPECT_THAT(text, HasSubstr("[ERROR][http][Upload] Invalid data Format: "));
  EXPECT_THAT(text, HasSubstr("[grpc][ThirdPartUpdate] request to transfer"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

TEST_F(PushTest, RoutesAreBoundToTheHandlers) {
  auto routes = push_.Routes();
  // The order is part of what is checked, as the routes are looked up by index below.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "POST");
  EXPECT_EQ(routes[0].path, "/api/update");
  EXPECT_EQ(routes[1].method, "POST");
  EXPECT_EQ(routes[1].path, "/api/upload");
  HttpRequest r = Post("/api/update", "[]");
  // The plain text "success" is the answer of Update; Upload answers in JSON, so swapped handlers
  // would be noticed here.
  EXPECT_EQ(Run(routes[0].handler(r)).body, "success");
  HttpRequest u = Post("/api/upload", "{");
  EXPECT_EQ(Run(routes[1].handler(u)).status, 400);
}

}  // namespace
}  // namespace agent::http
