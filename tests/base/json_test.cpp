#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "config/config.h"
#include "metrics/metric_value.h"

namespace agent {
namespace {

struct Inner {
  int64_t N = 0;
  std::string S;
  template <class V>
  void Fields(V& v) {
    v("n", N);
    v("s", S);
  }
};

struct Doc {
  std::string Name;
  int32_t Small = 0;
  uint32_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::vector<std::string> List;
  Inner In;
  std::map<std::string, int64_t> Table;
  std::string Secret;
  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("small", Small);
    v("count", Count);
    v("ratio", Ratio);
    v("flag", Flag);
    v("list", List);
    v("in", In);
    v("table", Table);
    v("secret", Secret, json::kDecodeOnly);
  }
};

TEST(JsonDecode, KeysMatchWithoutCaseExactFirstLaterWins) {
  Doc d;
  ASSERT_TRUE(
      json::Decode(R"({"NAME":"a","Small":3,"in":{"N":7,"s":"x"},"unknown":[1,{"a":2}]})", d).ok());
  EXPECT_EQ(d.Name, "a");
  EXPECT_EQ(d.Small, 3);
  EXPECT_EQ(d.In.N, 7);
  EXPECT_EQ(d.In.S, "x");

  // A later duplicate wins, whatever its case.
  Doc e;
  ASSERT_TRUE(json::Decode(R"({"name":"first","Name":"second"})", e).ok());
  EXPECT_EQ(e.Name, "second");
  ASSERT_TRUE(json::Decode(R"({"Name":"first","name":"second","name":"third"})", e).ok());
  EXPECT_EQ(e.Name, "third");
}

TEST(JsonDecode, NullLeavesFieldAlone) {
  Doc d;
  d.Name = "keep";
  d.In.N = 5;
  d.List = {"x"};
  ASSERT_TRUE(json::Decode(R"({"name":null,"in":null,"list":null,"small":null})", d).ok());
  EXPECT_EQ(d.Name, "keep");
  EXPECT_EQ(d.In.N, 5);
  EXPECT_EQ(d.List.size(), 1u);
}

TEST(JsonDecode, NumbersAndTypes) {
  struct Case {
    const char* doc;
    bool ok;
  };
  const Case cases[] = {
      {R"({"small":2147483647})", true},
      {R"({"small":2147483648})", false},  // does not fit 32 bits
      {R"({"small":-2147483648})", true},
      {R"({"small":-2147483649})", false},
      {R"({"count":-1})", false},  // unsigned
      {R"({"count":4294967295})", true},
      {R"({"small":1.0})", false},  // fraction form for an integer field
      {R"({"small":1e2})", false},  // exponent form for an integer field
      {R"({"small":"1"})", false},  // wrong type
      {R"({"ratio":12})", true},    // integers are fine for floating fields
      {R"({"ratio":1.5e3})", true},
      {R"({"ratio":1e999})", false},  // out of range
      {R"({"flag":1})", false},
      {R"({"list":"a"})", false},
      {R"({"in":[]})", false},
      {R"({"name":1})", false},
      {R"({"table":{"a":1,"b":2}})", true},
      {R"([1,2])", false},           // not an object
      {R"({"name":"a"} x)", false},  // trailing content
      {R"({"name":)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Doc d;
    Status st = json::Decode(c.doc, d);
    EXPECT_EQ(st.ok(), c.ok) << c.doc << " -> " << st.error();
    if (!c.ok) {
      EXPECT_FALSE(st.error().empty()) << c.doc;
    }
  }
  Doc d;
  ASSERT_TRUE(json::Decode(R"({"ratio":1.5e3,"small":-7})", d).ok());
  EXPECT_DOUBLE_EQ(d.Ratio, 1500);
  EXPECT_EQ(d.Small, -7);
}

TEST(JsonDecode, ConfigurationSectionsAndMemoryRange) {
  GlobalConfig a, b;
  ASSERT_TRUE(json::Decode(R"({"Plugin":{"dir":"/p"},"IP":"1.2.3.4"})", a).ok());
  ASSERT_TRUE(json::Decode(R"({"plugin":{"DIR":"/p"},"ip":"1.2.3.4"})", b).ok());
  EXPECT_EQ(a.Plugin.Dir, "/p");
  EXPECT_EQ(json::Encode(a), json::Encode(b));
  EXPECT_EQ(a.Ip, "1.2.3.4");

  GlobalConfig c;
  EXPECT_FALSE(json::Decode(R"({"limit":{"memory":3000000000}})", c).ok());
  EXPECT_TRUE(json::Decode(R"({"limit":{"memory":2000,"cpu":12.5}})", c).ok());
  EXPECT_EQ(c.Limit.Memory, 2000);
  EXPECT_DOUBLE_EQ(c.Limit.Cpu, 12.5);

  // Absent sections stay zero-filled.
  GlobalConfig d;
  ASSERT_TRUE(json::Decode("{}", d).ok());
  EXPECT_EQ(d.Package.Queuelen, 0);
  EXPECT_FALSE(d.Collector.IfacePrefix.has_value());
}

TEST(JsonEncode, ByteForByte) {
  EXPECT_EQ(json::FormatDouble(12.3), "12.3");
  EXPECT_EQ(json::FormatDouble(60.0), "60");
  // Exponents as a standard JSON encoder writes them: no leading zero after the minus sign.
  EXPECT_EQ(json::FormatDouble(1e-7), "1e-7");
  EXPECT_EQ(json::FormatDouble(-2.5e-9), "-2.5e-9");
  EXPECT_EQ(json::FormatDouble(1.5e-10), "1.5e-10");
  EXPECT_EQ(json::FormatDouble(5e-324), "5e-324");
  EXPECT_EQ(json::FormatDouble(1e21), "1e+21");
  EXPECT_EQ(json::FormatDouble(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(json::FormatDouble(1e20), "100000000000000000000");
  EXPECT_EQ(json::FormatDouble(0.000001), "0.000001");
  EXPECT_EQ(json::FormatDouble(-2.5), "-2.5");
  EXPECT_EQ(json::FormatDouble(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(json::FormatDouble(std::nan("")), "");
  EXPECT_EQ(json::FormatDouble(std::numeric_limits<double>::infinity()), "");

  std::map<std::string, std::string> m{{"b", "<a & b>"}, {"a", "x\"y\\z\n\t\x01"}};
  EXPECT_EQ(json::Encode(m), R"({"a":"x\"y\\z\n\t\u0001","b":"\u003ca \u0026 b\u003e"})");

  Doc d;
  d.Name = "n";
  d.Ratio = 0.5;
  d.List = {"a", "b"};
  d.Table = {{"z", 1}, {"a", 2}};
  d.Secret = "hidden";
  EXPECT_EQ(json::Encode(d),
            R"({"name":"n","small":0,"count":0,"ratio":0.5,"flag":false,"list":["a","b"],)"
            R"("in":{"n":0,"s":""},"table":{"a":2,"z":1}})");

  // Invalid UTF-8 is replaced, valid multi-byte text kept.
  EXPECT_EQ(json::Encode(std::string("\xe4\xb8\xad\xff")), "\"\xe4\xb8\xad\\ufffd\"");
}

TEST(JsonEncode, MetricValueLineAndRoundTrip) {
  MetricValue v;
  v.Metric = "sys.host.cpu.usage";
  v.Endpoint = "127.0.0.2";
  v.Value = 12.3;
  v.Timestamp = 1700000000;
  v.MetricType = "gauge";
  v.Frequency = 60;
  const std::string line = json::Encode(v);
  EXPECT_EQ(line, R"({"Metric":"sys.host.cpu.usage","Endpoint":"127.0.0.2","Value":12.3,)"
                  R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  MetricValue back;
  ASSERT_TRUE(json::Decode(line, back).ok());
  EXPECT_EQ(json::Encode(back), line);

  v.Value = std::nan("");
  EXPECT_EQ(json::Encode(v), "");

  MetricValue lower;
  ASSERT_TRUE(json::Decode(R"({"metric":"m","value":1,"tags":"a=b"})", lower).ok());
  EXPECT_EQ(lower.Metric, "m");
  EXPECT_EQ(lower.Tags, "a=b");
}

TEST(JsonDecode, FirstErrorIsStructuredInDocumentOrder) {
  using K = json::DecodeError::Kind;
  using VK = json::Value::Kind;
  struct Case {
    const char* doc;
    K kind;
    const char* path;
    VK got;  // for type errors
  };
  const Case cases[] = {
      // The first problem wins, also when a later one is of another sort.
      {R"([{"Metric":"m","Value":"x","Timestamp":"t"}])", K::kType, "0.Value", VK::String},
      {R"([{"Timestamp":"t","Value":"x"}])", K::kType, "0.Timestamp", VK::String},
      {R"([{"Value":1},{"value":"x"}])", K::kType, "1.Value", VK::String},  // declared name
      {R"([{"Value":true}])", K::kType, "0.Value", VK::Bool},
      {R"([{"Value":{}}])", K::kType, "0.Value", VK::Object},
      {R"([{"Timestamp":1.5,"Value":"x"}])", K::kRange, "0.Timestamp", VK::Number},
      {R"([{"Frequency":9223372036854775808}])", K::kRange, "0.Frequency", VK::Number},
      {R"({"Value":"x"})", K::kType, "", VK::Object},  // not an array
      {R"(["x"])", K::kType, "0", VK::String},
      {R"([{"Value":1}] [])", K::kSyntax, "", VK::Null},  // trailing content
      {R"([{"Value":)", K::kSyntax, "", VK::Null},
      {"", K::kSyntax, "", VK::Null},
  };
  for (const auto& c : cases) {
    std::vector<MetricValue> out;
    json::DecodeError err;
    Status st = json::Decode(c.doc, out, &err);
    ASSERT_FALSE(st.ok()) << c.doc;
    EXPECT_EQ(err.kind, c.kind) << c.doc;
    EXPECT_EQ(err.path, c.path) << c.doc;
    EXPECT_EQ(err.message, st.error()) << c.doc;
    if (c.kind == K::kType) {
      EXPECT_EQ(err.got, c.got) << c.doc;
    }
  }
  json::DecodeError err;
  std::vector<MetricValue> out;
  ASSERT_FALSE(json::Decode(R"([{"Metric":"m","Value":"x"}])", out, &err).ok());
  EXPECT_EQ(err.Field(), "Value");
  EXPECT_EQ(json::DecodeError{}.Field(), "");
  // Success leaves the error alone and decodes as before.
  json::DecodeError untouched;
  untouched.path = "kept";
  ASSERT_TRUE(json::Decode(R"([{"metric":"m","value":2}])", out, &untouched).ok());
  EXPECT_EQ(untouched.path, "kept");
  EXPECT_EQ(out.at(0).Value, 2);
}

TEST(JsonDecode, RedactedSyntaxErrorQuotesNoInput) {
  const std::string doc = R"({"Token":"s3cr3t-value)";
  Doc d;
  json::DecodeError err;
  Status st = json::Decode(doc, d, &err);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(err.kind, json::DecodeError::Kind::kSyntax);
  EXPECT_NE(st.error().find("s3cr3t"), std::string::npos) << "the plain message quotes the input";
  EXPECT_EQ(err.Redacted().find("s3cr3t"), std::string::npos) << err.Redacted();
  EXPECT_NE(err.Redacted().find("at byte "), std::string::npos) << err.Redacted();
  EXPECT_LE(err.offset, doc.size());
  // A missing separator keeps what was expected.
  ASSERT_FALSE(json::Decode(R"({"Token" "s3cr3t"})", d, &err).ok());
  EXPECT_EQ(err.Redacted().find("s3cr3t"), std::string::npos) << err.Redacted();
  EXPECT_NE(err.Redacted().find("expected"), std::string::npos) << err.Redacted();
  // Type errors carry no input text and stay as they are.
  ASSERT_FALSE(json::Decode(R"({"name":1})", d, &err).ok());
  EXPECT_EQ(err.Redacted(), err.message);
}

TEST(JsonParse, KeepsOrderAndDuplicates) {
  auto v = json::Parse(R"({"b":1,"a":[true,null,"s"],"B":2})");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->Find("b")->text, "1");  // exact match wins over a folded one
  EXPECT_EQ(v->Find("A")->items.size(), 3u);
  json::Writer w;
  w.WriteValue(*v);
  EXPECT_EQ(w.Take(), R"({"b":1,"a":[true,null,"s"],"B":2})");
}

// Nesting is bounded: a body of nothing but brackets is refused instead of overflowing the stack
// when the tree is freed; nesting up to the bound still reads.
TEST(JsonParse, NestingDeeperThanTheBoundIsASyntaxError) {
  const std::string deep = R"(["[[",)" + std::string(200000, '[') + std::string(200000, ']') + "]";
  json::DecodeError err;
  auto v = json::Parse(deep, &err);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "exceeded max depth");
  EXPECT_EQ(err.kind, json::DecodeError::Kind::kSyntax);
  EXPECT_EQ(err.offset, 6u + 9999u)
      << "the bracket that opens level 10001, brackets in texts skipped";
  const std::string bounded = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(json::Parse(bounded).ok());
}

}  // namespace
}  // namespace agent
