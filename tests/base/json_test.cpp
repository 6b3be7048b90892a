/*
 * Holds the JSON encoder and decoders to exact results, using small structs whose Fields template
 * hands each key and member to a visitor. There are two ways in: Decode reads text straight into a
 * target, while Parse builds a json::Value tree from which DecodeFrom fills the target. The
 * JsonDecode, JsonEncode and JsonParse tests state results outright, and the JsonStream tests
 * mainly send valid, cut and corrupted texts through ExpectSameAsTree, which compares the two
 * ways. Decoded objects are mostly compared by encoding them again, so those checks lean on the
 * byte-for-byte encoder test.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "config/config.h"
#include "metrics/metric_value.h"

namespace agent {
namespace {

// Used both as a nested object in Doc and as an array element in WithTree, so paths and nulls are
// exercised one level down.
struct Inner {
  int64_t N = 0;
  std::string S;
  // The same template serves encoding and decoding. The order of the calls is the order in which
  // Encode writes the keys, so moving a line changes the expected texts below.
  template <class V>
  void Fields(V& v) {
    v("n", N);
    v("s", S);
  }
};

// Has one member for each sort of target the decoder tells apart: text, signed and unsigned 32-bit
// integers, floating point, flag, array, nested object and map.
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
    // Decode fills this member but Encode leaves it out: the encoder test sets it to "hidden" and
    // expects a text that ends after "table".
    v("secret", Secret, json::kDecodeOnly);
  }
};

// Keys are compared with the names given in Fields, so "NAME" reaches "name". A key that matches
// nothing is skipped with its whole value, here an array holding an object.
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
  // The target still holds "second" from the decode above, so this also shows a new value
  // replacing an old one.
  ASSERT_TRUE(json::Decode(R"({"Name":"first","name":"second","name":"third"})", e).ok());
  EXPECT_EQ(e.Name, "third");
}

// The members get values first, because a decoder that reset them on null would otherwise go
// unnoticed. Null is also accepted for the integer "small".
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
  // Limits are tried one step to either side: 2147483647 is the largest signed 32-bit value and
  // passes, one more fails. For integer members the written form counts too, so 1e2 is refused
  // although it equals 100.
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
    // A new target for each case, so that nothing decoded earlier can influence the next result.
    Doc d;
    Status st = json::Decode(c.doc, d);
    EXPECT_EQ(st.ok(), c.ok) << c.doc << " -> " << st.error();
    if (!c.ok) {
      EXPECT_FALSE(st.error().empty()) << c.doc;
    }
  }
  // The table only checks acceptance; this checks that the accepted numbers arrive with the right
  // value.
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
  // Equal encodings show that key case is ignored inside the nested section as well as at the top
  // level.
  EXPECT_EQ(json::Encode(a), json::Encode(b));
  EXPECT_EQ(a.Ip, "1.2.3.4");

  GlobalConfig c;
  // 3000000000 is above 2147483647, the largest signed 32-bit value, and has to be refused instead
  // of wrapping to a negative limit.
  EXPECT_FALSE(json::Decode(R"({"limit":{"memory":3000000000}})", c).ok());
  // Reuses the target of the failed decode. Both members checked below are present in this text,
  // so leftovers from the failure cannot decide the outcome.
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
  // Large numbers change to exponent form at 1e21, while 1e20 is still written with all its
  // digits. At the small end 0.000001 stays plain and 1e-7 takes an exponent.
  EXPECT_EQ(json::FormatDouble(1e21), "1e+21");
  EXPECT_EQ(json::FormatDouble(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(json::FormatDouble(1e20), "100000000000000000000");
  EXPECT_EQ(json::FormatDouble(0.000001), "0.000001");
  EXPECT_EQ(json::FormatDouble(-2.5), "-2.5");
  // The sum is not the double nearest to 0.3, so 17 digits are needed for the text to read back as
  // the same value.
  EXPECT_EQ(json::FormatDouble(0.1 + 0.2), "0.30000000000000004");
  // JSON has no form for NaN or infinity; the empty string tells the caller that there is no
  // number to write.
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
  // Struct keys follow the order of Fields, map keys are sorted, and members holding zero or empty
  // values are still written.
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
  // Tags was not set and does not appear in the line, unlike the empty members of Doc, which are
  // written.
  EXPECT_EQ(line, R"({"Metric":"sys.host.cpu.usage","Endpoint":"127.0.0.2","Value":12.3,)"
                  R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  MetricValue back;
  ASSERT_TRUE(json::Decode(line, back).ok());
  // Compares through the text, so a member lost or changed by decoding shows up as a different
  // line.
  EXPECT_EQ(json::Encode(back), line);

  v.Value = std::nan("");
  // One number that cannot be written empties the whole result, instead of leaving a line with a
  // gap in it.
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
    // Array indexes and member names joined by dots, with the name as declared: "value" in the
    // second element is reported as "1.Value". It is empty when the document itself has the wrong
    // type or the syntax is broken.
    const char* path;
    VK got;  // for type errors
  };
  // Order in the text decides, not the order of the members: with "Timestamp" before "Value" and
  // both wrong, Timestamp is reported, although Encode writes Value first. 9223372036854775808 is
  // one more than the largest signed 64-bit value, hence a range error and not a type error.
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
    // The kind of value found is only compared for type errors; the table fills it with a
    // placeholder for syntax errors.
    if (c.kind == K::kType) {
      EXPECT_EQ(err.got, c.got) << c.doc;
    }
  }
  json::DecodeError err;
  std::vector<MetricValue> out;
  ASSERT_FALSE(json::Decode(R"([{"Metric":"m","Value":"x"}])", out, &err).ok());
  // Field gives the last part of the path, so "0.Value" becomes "Value", and an empty path gives
  // an empty name.
  EXPECT_EQ(err.Field(), "Value");
  EXPECT_EQ(json::DecodeError{}.Field(), "");
  // Success leaves the error alone and decodes as before.
  json::DecodeError untouched;
  // A marker that must survive a successful decode. A caller therefore has to look at the status
  // first, since the error object may still describe an earlier failure.
  untouched.path = "kept";
  ASSERT_TRUE(json::Decode(R"([{"metric":"m","value":2}])", out, &untouched).ok());
  EXPECT_EQ(untouched.path, "kept");
  EXPECT_EQ(out.at(0).Value, 2);
}

TEST(JsonDecode, RedactedSyntaxErrorQuotesNoInput) {
  // The closing quote is missing, so the parser runs to the end of the text inside the string and
  // fails with the value in its message.
  const std::string doc = R"({"Token":"s3cr3t-value)";
  Doc d;
  json::DecodeError err;
  Status st = json::Decode(doc, d, &err);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(err.kind, json::DecodeError::Kind::kSyntax);
  EXPECT_NE(st.error().find("s3cr3t"), std::string::npos) << "the plain message quotes the input";
  EXPECT_EQ(err.Redacted().find("s3cr3t"), std::string::npos) << err.Redacted();
  EXPECT_NE(err.Redacted().find("at byte "), std::string::npos) << err.Redacted();
  // The offset may equal the size, because a text that is cut short fails just past its last byte.
  EXPECT_LE(err.offset, doc.size());
  // A missing separator keeps what was expected.
  ASSERT_FALSE(json::Decode(R"({"Token" "s3cr3t"})", d, &err).ok());
  EXPECT_EQ(err.Redacted().find("s3cr3t"), std::string::npos) << err.Redacted();
  // The colon is missing here. The redacted form still says what the parser was waiting for, but
  // not what it found instead.
  EXPECT_NE(err.Redacted().find("expected"), std::string::npos) << err.Redacted();
  // Type errors carry no input text and stay as they are.
  ASSERT_FALSE(json::Decode(R"({"name":1})", d, &err).ok());
  EXPECT_EQ(err.Redacted(), err.message);
}

TEST(JsonParse, KeepsOrderAndDuplicates) {
  auto v = json::Parse(R"({"b":1,"a":[true,null,"s"],"B":2})");
  ASSERT_TRUE(v.ok()) << v.error();
  // "b" and "B" stay two members: the tree does not fold keys, only the lookup does.
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  // Numbers are kept as the text they were written in, so no precision is lost before a target
  // type is known.
  EXPECT_EQ(v->Find("b")->text, "1");  // exact match wins over a folded one
  // No member is called "A", so the lookup falls back to the one that differs only in case.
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
  // The six bytes before the long run hold the bracket of level 1 and a text with two brackets.
  // The first bracket of the run, at offset 6, opens level 2, so level 10001 opens 9999 bytes
  // later. Counting the brackets in the text would give a smaller offset.
  EXPECT_EQ(err.offset, 6u + 9999u)
      << "the bracket that opens level 10001, brackets in texts skipped";
  const std::string bounded = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(json::Parse(bounded).ok());
}

// The streaming decoder (Decode) and the tree (Parse then DecodeFrom) give the same answer: the
// same result, or the same first error (kind, path, kind found, offset, message).
template <class T>
void ExpectSameAsTree(std::string_view text, T start = T{}) {
  // Both targets start from the same contents, so the handling of members that already hold
  // something is compared too.
  T streamed = start, tree = start;
  json::DecodeError es, et;
  Status ss = json::Decode(text, streamed, &es);
  Result<json::Value> doc = json::Parse(text, &et);
  // Parse has to accept the whole text before DecodeFrom looks at types. A syntax error anywhere
  // thus hides an earlier type error, and the streaming decoder must report the same although it
  // meets the type error first.
  Status st = doc.ok() ? json::DecodeFrom(*doc, tree, &et) : Status(Error{doc.error()});
  const std::string shown(text.substr(0, 200));
  // A fatal failure leaves only this function, so the calling loop goes on with its next document.
  // The comparisons below need both sides to have ended the same way.
  ASSERT_EQ(ss.ok(), st.ok()) << shown << "\n stream: " << (ss.ok() ? "" : ss.error())
                              << "\n tree: " << (st.ok() ? "" : st.error());
  if (ss.ok()) {
    EXPECT_EQ(json::Encode(streamed), json::Encode(tree)) << shown;
    return;
  }
  EXPECT_EQ(ss.error(), st.error()) << shown;
  EXPECT_EQ(es.kind, et.kind) << shown;
  EXPECT_EQ(es.path, et.path) << shown;
  EXPECT_EQ(es.message, et.message) << shown;
  // Offsets are compared for syntax errors only; for the other kinds the kind of value found is
  // compared instead.
  if (es.kind == json::DecodeError::Kind::kSyntax) {
    EXPECT_EQ(es.offset, et.offset) << shown;
  } else {
    EXPECT_EQ(es.got, et.got) << shown;
  }
}

// Adds the targets Doc lacks: raw trees as a member and as map values, an optional array, and an
// array of structs.
struct WithTree {
  std::string Name;
  json::Value Any;
  std::map<std::string, json::Value> Table;
  std::optional<std::vector<int32_t>> Maybe;
  std::vector<Inner> Items;
  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("any", Any);
    v("table", Table);
    v("maybe", Maybe);
    v("items", Items);
  }
};

// Each text is decoded into several target types, so one that is valid for one type can be a type
// error for another: [1,2] suits a json::Value but not a struct. The first entry must stay valid
// for Doc, because InvalidAtEveryPosition cuts and corrupts it.
const char* const kDocs[] = {
    R"({"name":"a","small":-3,"count":7,"ratio":1.5e3,"flag":true,"list":["x","y"],)"
    R"("in":{"n":1,"s":"\u00e9\ud83d\ude00"},"table":{"b":2,"a":1},"secret":"s","zz":[{"q":[1]}]})",
    R"({"NAME":"b","name":"c","In":{"N":2},"in":null,"LIST":null,"list":[],"table":{"a":null}})",
    R"( {"small":2147483648} )",
    R"({"small":1.0,"name":5})",
    R"({"count":-1})",
    R"({"ratio":1e999})",
    R"({"flag":"yes","small":"x"})",
    R"({"list":["a",1]})",
    R"({"in":[1,2]})",
    R"({"unknown":{"deep":[[[{"a":"\u0000"}]]]},"name":"ok"})",
    R"({"name":"a"} x)",
    R"({"name":"a"}{})",
    R"([1,2])",
    R"("text")",
    "null",
    "",
    R"({"name":"\ud800","in":{"s":"a\udc00b"},"list":["\ud800\ud800\udc00","x\ud83d"]})",
};

TEST(JsonStream, SameAnswersAsTheTree) {
  for (const char* d : kDocs) {
    ExpectSameAsTree<Doc>(d);
    ExpectSameAsTree<WithTree>(d);
    ExpectSameAsTree<std::map<std::string, json::Value>>(d);
    ExpectSameAsTree<json::Value>(d);
  }
  // Starts with contents in the list and the table, so the two decoders must agree on what is kept
  // and what is replaced.
  Doc filled;
  filled.Name = "kept";
  filled.List = {"old"};
  filled.Table = {{"z", 9}};
  ExpectSameAsTree<Doc>(R"({"list":["new"],"table":{"a":1}})", filled);
  // The last item gives the integer "n" a string, so the comparison ends in a type error after raw
  // values, an optional array and a null element have been read.
  ExpectSameAsTree<WithTree>(
      R"({"any":{"a":[1,2.50,"x",null,true,{}],"b":-0},"table":{"k":[{"x":1e2}]},"maybe":[1,2],)"
      R"("items":[{"n":1},null,{"s":"t","n":"bad"}]})");
  // The optional array fails once inside, at an element with a fraction, and once as a whole, when
  // a number stands in its place.
  ExpectSameAsTree<WithTree>(R"({"maybe":[1,2.5]})");
  ExpectSameAsTree<WithTree>(R"({"maybe":7})");
}

// Metric value arrays: the push bodies' case, with every kind of first mismatch.
TEST(JsonStream, MetricValueArraysSameAsTheTree) {
  // -9223372036854775808 is the lowest signed 64-bit value and 9223372036854775808 is one past the
  // highest, so both edges of that range are covered.
  const char* const docs[] = {
      R"([{"Metric":"m","Endpoint":"e","Value":1.5,"Timestamp":1,"MetricType":"gauge","Frequency":60}])",
      R"([{"metric":"m","value":2},{"Metric":"n","Value":"x"},{"Timestamp":"t"}])",
      R"([{"Value":1},{"Value":true}])",
      R"([{"Timestamp":1.5,"Value":"x"}])",
      R"([{"Frequency":9223372036854775808}])",
      R"([{"Frequency":-9223372036854775808,"Timestamp":99999999999999999999}])",
      R"([null,{"Value":null},[],{"Tags":{"a":1}}])",
      R"(["x"])",
      R"({"Value":"x"})",
      R"([{"Value":1}] [])",
      R"([{"Value":"x"}] x)",
      R"([{"Value":)",
  };
  // Each text goes into two element types, since which mismatch comes first depends on the target.
  for (const char* d : docs) {
    ExpectSameAsTree<std::vector<MetricValue>>(d);
    ExpectSameAsTree<std::vector<StringMetricValue>>(d);
  }
}

// Every cut and every single-byte corruption of valid documents: the syntax errors (position and
// message) and the type errors met on the way agree.
TEST(JsonStream, InvalidAtEveryPosition) {
  // In the second document the first Value is a string, a type error for MetricValue. Cutting the
  // text after it checks that the syntax error still takes precedence.
  const std::string docs[] = {
      kDocs[0],
      R"([{"Metric":"m","Endpoint":"e","Value":"1","Timestamp":2},{"Value":3.25e-2,"Tags":"a=b"}])",
  };
  // The characters that open, close or separate values, the quote and the backslash, a letter, a
  // digit, a blank, and a byte that never occurs in UTF-8.
  const char replacements[] = {'"', '{', ']', ',', ':', 'x', '\\', '0', ' ', '\xff'};
  for (const std::string& doc : docs) {
    // Runs from the empty text up to and including the complete document.
    for (size_t n = 0; n <= doc.size(); ++n) {
      ExpectSameAsTree<Doc>(std::string_view(doc).substr(0, n));
      ExpectSameAsTree<std::vector<MetricValue>>(std::string_view(doc).substr(0, n));
    }
    for (size_t i = 0; i < doc.size(); ++i) {
      for (char c : replacements) {
        // Starts from the intact text each time, so at most one byte differs. Some replacements
        // leave the document valid, and the helper then compares results instead of errors.
        std::string bad = doc;
        bad[i] = c;
        ExpectSameAsTree<Doc>(bad);
        ExpectSameAsTree<std::vector<StringMetricValue>>(bad);
      }
    }
  }
}

TEST(JsonStream, DeepNestingSameAsTheTree) {
  const std::string bound = std::string(10000, '[') + std::string(10000, ']');
  ExpectSameAsTree<json::Value>(bound);
  ExpectSameAsTree<std::vector<MetricValue>>(bound);
  // No member of Doc takes "zz", so this compares how depth is treated in a value that is only
  // skipped, here with an object around the 10000 arrays.
  ExpectSameAsTree<Doc>(R"({"zz":)" + bound + R"(,"name":"after"})");
  const std::string over = R"(["[[",)" + std::string(20000, '[') + std::string(20000, ']') + "]";
  ExpectSameAsTree<json::Value>(over);
  ExpectSameAsTree<std::vector<MetricValue>>(over);
  // Too deep after a type error is still the syntax error.
  ExpectSameAsTree<std::vector<MetricValue>>(R"([{"Value":"x"},)" + std::string(20000, '['));
}

// An element stream hands each element on as soon as it is read, skips nulls when asked, and
// fails where a vector would.
TEST(JsonStream, ArrayStreamHandsElementsOn) {
  std::vector<std::string> seen;
  json::ArrayStream<MetricValue> values;
  values.skip_null = true;
  // The callback receives each finished element as an rvalue and may move from it. It refers to
  // the local list, which therefore has to outlive the stream and its copies.
  values.item = [&](MetricValue&& v) {
    seen.push_back(v.Metric + "=" + json::FormatDouble(v.Value));
  };
  ASSERT_TRUE(
      json::Decode(R"([{"Metric":"a","Value":1},null,{"metric":"b","value":2.5}])", values).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2.5"}));

  seen.clear();
  json::DecodeError err;
  ASSERT_FALSE(
      json::Decode(R"([{"Metric":"a"},{"Metric":"b","Value":"x"},{"Metric":"c"}])", values, &err)
          .ok());
  EXPECT_EQ(err.path, "1.Value");
  // Elements before the faulty one have already been handed on and are not taken back, so a
  // consumer must cope with part of an array. The faulty element and those after it never arrive;
  // "a=0" shows the default of a missing Value.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=0"}));
  ASSERT_FALSE(json::Decode(R"({"Metric":"a"})", values, &err).ok());
  EXPECT_EQ(err.message, "cannot decode object into array document");

  // The tree form of the same target agrees.
  seen.clear();
  // The copy takes over the null setting and the callback, which still appends to the same list.
  json::ArrayStream<MetricValue> tree = values;
  auto doc = json::Parse(R"([{"Metric":"a","Value":1},null,{"Metric":"c"}])");
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(json::DecodeFrom(*doc, tree).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "c=0"}));
}

// A lone surrogate escape is text like any other: it reads as U+FFFD (EF BF BD) in both
// decoders, wherever it stands; proper pairs are kept.
TEST(JsonDecode, LoneSurrogatesReadAsReplacementCharacter) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    const char* doc;
    std::string want;
  };
  // In the third-last case the order is wrong, so two replacements result. In the case with two
  // high halves, the second must be looked at again after the first is replaced, since it begins
  // the pair for U+10000. The pair d83d, de00 gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600.
  const Case cases[] = {
      {R"({"name":"\ud800"})", kFffd},              // high alone
      {R"({"name":"\udc00"})", kFffd},              // low alone
      {R"({"name":"ab\uDBFF"})", "ab" + kFffd},     // high at the end
      {R"({"name":"\ud800x"})", kFffd + "x"},       // high before a plain character
      {R"({"name":"\ud800\u0041"})", kFffd + "A"},  // high before another escape
      {R"({"name":"\ud800\ud800\udc00"})", kFffd + "\xF0\x90\x80\x80"},  // lone, then a pair
      {R"({"name":"\udc00\ud800"})", kFffd + kFffd},                     // reversed pair
      {R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},                // a proper pair
      {R"({"name":"\\ud800"})", "\\ud800"},                              // an escaped backslash
  };
  for (const auto& c : cases) {
    Doc streamed, tree;
    ASSERT_TRUE(json::Decode(c.doc, streamed).ok()) << c.doc;
    EXPECT_EQ(streamed.Name, c.want) << c.doc;
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    ASSERT_TRUE(json::DecodeFrom(*doc, tree).ok()) << c.doc;
    EXPECT_EQ(tree.Name, c.want) << c.doc;
  }
  // In a key too, and in a metric value's text fields.
  std::vector<MetricValue> mv;
  ASSERT_TRUE(json::Decode(R"([{"Metric":"m\udfff","Tags":"a=\ud800"}])", mv).ok());
  EXPECT_EQ(mv.at(0).Metric, "m" + kFffd);
  EXPECT_EQ(mv.at(0).Tags, "a=" + kFffd);
  auto keyed = json::Parse(R"({"\ud800":1})");
  ASSERT_TRUE(keyed.ok());
  // Keys go through the same replacement as values, so the member is found under U+FFFD and not
  // under the escape.
  EXPECT_EQ(keyed->members.at(0).first, kFffd);
  // A broken escape is still an error.
  EXPECT_FALSE(json::Decode(R"({"name":"\ud8"})", mv).ok());
}

}  // namespace
}  // namespace agent
