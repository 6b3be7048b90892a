// The log forms of the lite messages, pinned byte for byte against the full runtime's text format
// (one line, UTF-8 escaping, Token cleared) and the JSON forms against the reflection-based form
// the stand-in server keeps: the same values go into the reference message and its lite twin.
#include "messages/text_form.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "upstream-sink/json_form.h"
#include "zantor3.pb.h"
#include "zantor3_lite.pb.h"

namespace agent {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;
using ::testing::Not;

// Set on the requests that have a Token field. The text form must leave it out.
constexpr const char* kToken = "5038172946";

// Builds the expected text with the full runtime's printer. It works on a copy because the message
// is const and its token has to be cleared first.
std::string Reference(const pb::Message& m) {
  std::unique_ptr<pb::Message> copy(m.New());
  copy->CopyFrom(m);
  // The field is looked up by name, so one function serves messages with and without a token. For
  // the latter the lookup gives null and nothing is cleared.
  if (const pb::FieldDescriptor* token = copy->GetDescriptor()->FindFieldByName("Token"))
    copy->GetReflection()->ClearField(copy.get(), token);
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Keeps valid UTF-8 readable. Without it, bytes above 127 would be written as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  // Single-line mode leaves a blank after the last field, which the loop below removes.
  printer.PrintToString(*copy, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Fills the reference and the lite message alike; returns the lite text after comparing it.
template <class Full, class Lite, class Fill>
std::string ExpectSameText(Fill fill) {
  Full full;
  Lite lite;
  // `fill` is a generic lambda, compiled once for each type. Both schemas must therefore offer the
  // same setters, and a field missing from one of them stops the build.
  fill(full);
  fill(lite);
  const std::string text = TextForm(lite);
  EXPECT_EQ(text, Reference(full));
  return text;
}

// The counterpart for JSON. It needs no token handling, as neither request type compared here is
// given one.
template <class Full, class Lite, class Fill>
void ExpectSameJson(Fill fill) {
  Full full;
  Lite lite;
  fill(full);
  fill(lite);
  EXPECT_EQ(JsonForm(lite), sink::JsonForm(full));
}

// The list is built on the first call and kept, so the returned reference stays valid. The entry
// with the zero byte states its length, 19, because the literal would otherwise end at that byte.
// The invalid entry has bytes that cannot occur in UTF-8, a lead byte without its continuation and
// a three-byte sequence cut short.
const std::vector<std::string>& Strings() {
  static const std::vector<std::string> kStrings = {
      "plain text",
      "quote \" and 'single'",
      "back\\slash",
      "new\nline\r\ttab",
      std::string("nul \0 ctrl \x01\x1f del \x7f", 19),
      "utf-8: é ü 中文 😀",
      "invalid utf-8: \xff\xfe \xc3( \xe2\x82",
      "<html> & %s %d {} ",
      "",
  };
  return kStrings;
}

TEST(TextFormTest, StringsAreEscapedAsTheFullRuntimeDoes) {
  for (const std::string& s : Strings()) {
    SCOPED_TRACE(s);
    std::string text =
        ExpectSameText<zantor3::TransferRequest, zantor3lite::TransferRequest>([&](auto& m) {
          m.set_sessionid(s);
          m.set_ip(s);
          m.set_token(kToken);
          auto* v = m.add_metricvalues();
          v->set_metric(s);
          v->set_endpoint(s);
          v->set_tags(s);
          v->set_metrictype(s);
        });
    // Checked apart from the comparison: if the name lookup in Reference() found nothing, both
    // texts could contain the token and still be equal.
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    ExpectSameText<zantor3::TransferStringRequest, zantor3lite::TransferStringRequest>(
        [&](auto& m) {
          m.set_token(kToken);
          auto* v = m.add_metricvalues();
          v->set_value(s);
          v->set_tags(s);
        });
    ExpectSameText<zantor3::KernelLogConfResponse, zantor3lite::KernelLogConfResponse>(
        [&](auto& m) {
          auto* k = m.add_klogconfs();
          k->set_name(s);
          k->set_content(s);
          k->set_shortname(s);
          m.set_sessionid(s);
        });
  }
}

TEST(TextFormTest, NumbersAreWrittenAsTheFullRuntimeDoes) {
  // Covers both zeros, a value with no finite binary form, sizes that call for an exponent, the
  // largest finite double, the smallest positive one, and NaN and infinity with both signs.
  const double doubles[] = {0.0,
                            -0.0,
                            0.1,
                            60,
                            -2.5,
                            1.0 / 3,
                            1e-7,
                            1e21,
                            123456789.123,
                            1.7976931348623157e308,
                            5e-324,
                            std::nan(""),
                            -std::nan(""),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    SCOPED_TRACE(d);
    ExpectSameText<zantor3::TransferRequest, zantor3lite::TransferRequest>(
        [&](auto& m) { m.add_metricvalues()->set_value(d); });
  }
  const int64_t ints[] = {0,
                          1,
                          -1,
                          1700000000,
                          std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()};
  for (int64_t i : ints) {
    SCOPED_TRACE(i);
    ExpectSameText<zantor3::TransferRequest, zantor3lite::TransferRequest>([&](auto& m) {
      auto* v = m.add_metricvalues();
      v->set_timestamp(i);
      // The complement gives a second set of values without overflow: 0 becomes -1 and the maximum
      // becomes the minimum, whereas negating the minimum would overflow.
      v->set_frequency(~i);
    });
    ExpectSameText<zantor3::HeartbeatAliveRequest, zantor3lite::HeartbeatAliveRequest>(
        [&](auto& m) {
          m.set_timestamp(i);
          m.set_count(i);
        });
    ExpectSameText<zantor3::MonitorItemsResponse, zantor3lite::MonitorItemsResponse>([&](auto& m) {
      // The casts keep the low 32 bits. The largest int64 becomes -1 as a process type and
      // 4294967295 as a port, and the smallest becomes 0 for both.
      m.add_monitorprocesses()->set_processtype(static_cast<int32_t>(i));
      m.add_monitorports(static_cast<uint32_t>(i));
    });
  }
}

TEST(TextFormTest, EveryMessageWithNestedRepeatedAndEmptyParts) {
  ExpectSameText<zantor3::TransferRequest, zantor3lite::TransferRequest>([](auto& m) {
    m.set_sessionid("4b4d1f0e-6f35-4b8e-9a5e-0c1f2b3d4e5f");
    m.set_ip("127.0.0.2");
    m.set_token(kToken);
    for (int i = 0; i < 3; ++i) {
      auto* v = m.add_metricvalues();
      v->set_metric("cpu.idle");
      v->set_endpoint("host-a");
      // Tags, value and timestamp differ per element, so a swapped or repeated element changes the
      // text.
      v->set_tags("core=" + std::to_string(i));
      v->set_value(97.25 + i);
      v->set_timestamp(1700000000 + i);
      v->set_metrictype("GAUGE");
      v->set_frequency(60);
    }
    m.add_metricvalues();  // an empty value between braces
  });
  ExpectSameText<zantor3::TransferStringRequest, zantor3lite::TransferStringRequest>([](auto& m) {
    m.set_sessionid("s");
    m.set_ip("127.0.0.2");
    m.set_token(kToken);
    auto* v = m.add_metricvalues();
    v->set_metric("agent.version");
    v->set_endpoint("host-a");
    // Setting an empty string must print the same as the full runtime does, whether or not that
    // leaves the field out.
    v->set_tags("");
    v->set_value("2.4.4");
    v->set_timestamp(1700000000);
  });
  ExpectSameText<zantor3::MonitorItemsRequest, zantor3lite::MonitorItemsRequest>([](auto& m) {
    m.set_ip("127.0.0.2");
    m.set_sessionid("m");
  });
  ExpectSameText<zantor3::MonitorItemsResponse, zantor3lite::MonitorItemsResponse>([](auto& m) {
    auto* i = m.add_monitoritems();
    i->set_id(7);
    i->set_frequency(60);
    i->set_scriptname("disk.sh");
    i->set_scriptmd5("0123456789abcdef0123456789abcdef");
    i->set_metricname("disk.custom");
    i->set_reporttype(1);
    i->set_modifytime(1690000000);
    i->set_scripttimeout(30);
    i->set_downloaddomainname("plugins.example.com");
    // An item with no fields set still has to show up as an element of the list.
    m.add_monitoritems();
    // Each call adds a new element, so this gives two processes with one field each, not one
    // process with both.
    m.add_monitorprocesses()->set_processname("nginx");
    m.add_monitorprocesses()->set_processtype(3);
    // Zero is an ordinary element in a repeated field and must not be left out as an unset value.
    // 4294967295 shows that ports are printed unsigned.
    for (uint32_t p : {0u, 22u, 65535u, 4294967295u}) m.add_monitorports(p);
    m.set_sessionid("m");
  });
  ExpectSameText<zantor3::ReportVersionRequest, zantor3lite::ReportVersionRequest>([](auto& m) {
    m.set_ip("127.0.0.2");
    m.set_version("2.4.4");
    m.set_sessionid("v");
  });
  ExpectSameText<zantor3::ReportVersionResponse, zantor3lite::ReportVersionResponse>(
      [](auto& m) { m.set_sessionid("v"); });
  ExpectSameText<zantor3::HeartbeatAliveRequest, zantor3lite::HeartbeatAliveRequest>([](auto& m) {
    m.set_ip("127.0.0.2");
    m.set_sessionid("a");
    m.set_timestamp(1700000000);
    m.set_count(42);
  });
  // Count is set before the timestamp here, unlike in the request above. The order of the setter
  // calls has no influence on the order of the printed fields.
  ExpectSameText<zantor3::HeartbeatAliveResponse, zantor3lite::HeartbeatAliveResponse>([](auto& m) {
    m.set_ip("127.0.0.2");
    m.set_count(42);
    m.set_timestamp(1700000000);
  });
  ExpectSameText<zantor3::KernelLogConfRequest, zantor3lite::KernelLogConfRequest>([](auto& m) {
    m.set_ip("127.0.0.2");
    m.set_sessionid("k");
    m.set_timestamp(1700000000);
  });
  ExpectSameText<zantor3::KernelLogConfResponse, zantor3lite::KernelLogConfResponse>([](auto& m) {
    auto* k = m.add_klogconfs();
    k->set_id(3);
    k->set_name("oom");
    k->set_content("Out of memory: Killed process");
    k->set_modifytime(1690000000);
    k->set_shortname("oom");
    m.add_klogconfs();
    m.set_sessionid("k");
  });
}

TEST(TextFormTest, OneMetricValueOnItsOwn) {
  // The nested type is also printed as a message in its own right, without a field name and braces
  // around it. The newline in the endpoint must be escaped here too.
  ExpectSameText<zantor3::TransferRequest::MetricValue, zantor3lite::TransferRequest::MetricValue>(
      [](auto& v) {
        v.set_metric("Cpu.Idle");
        v.set_endpoint("host|a\n");
        v.set_tags("core=1");
        v.set_value(-0.5);
        v.set_timestamp(0);
        v.set_frequency(60);
      });
}

TEST(TextFormTest, EmptyMessagesPrintNothing) {
  auto none = [](auto&) {};
  // The extra parentheses are needed because the macro would take the comma between the template
  // arguments as the end of its first argument.
  EXPECT_EQ((ExpectSameText<zantor3::TransferRequest, zantor3lite::TransferRequest>(none)), "");
  ExpectSameText<zantor3::TransferStringRequest, zantor3lite::TransferStringRequest>(none);
  ExpectSameText<zantor3::MonitorItemsRequest, zantor3lite::MonitorItemsRequest>(none);
  ExpectSameText<zantor3::MonitorItemsResponse, zantor3lite::MonitorItemsResponse>(none);
  ExpectSameText<zantor3::ReportVersionRequest, zantor3lite::ReportVersionRequest>(none);
  ExpectSameText<zantor3::ReportVersionResponse, zantor3lite::ReportVersionResponse>(none);
  ExpectSameText<zantor3::HeartbeatAliveRequest, zantor3lite::HeartbeatAliveRequest>(none);
  ExpectSameText<zantor3::HeartbeatAliveResponse, zantor3lite::HeartbeatAliveResponse>(none);
  ExpectSameText<zantor3::KernelLogConfRequest, zantor3lite::KernelLogConfRequest>(none);
  ExpectSameText<zantor3::KernelLogConfResponse, zantor3lite::KernelLogConfResponse>(none);
  // Only the token: nothing is left to print.
  EXPECT_EQ((ExpectSameText<zantor3::TransferRequest, zantor3lite::TransferRequest>(
                [](auto& m) { m.set_token(kToken); })),
            "");
}

// Fields a newer server adds to a reply are printed after the known ones, by number.
TEST(TextFormTest, FieldsUnknownToTheSchemaArePrintedLast) {
  // A wire key is the field number shifted left by three, plus the wire type: 9 and 0 give 72. One
  // byte is enough up to field 15; from 16 on the key would need two.
  auto key = [](int number, int type) {
    return std::string(1, static_cast<char>(number << 3 | type));
  };
  std::string extra;
  // A varint holds seven bits per byte, lowest first: 0xac gives 44 and 0x02 adds 2 * 128,
  // together 300.
  extra += key(9, 0) + "\xac\x02";                                         // varint 300
  // Fixed-width values are little-endian, so these four bytes are 0xdeadbeef.
  extra += key(10, 5) + "\xef\xbe\xad\xde";                                // fixed32
  // The length 8 is stated because of the zero bytes inside. The value is 0x8000000000000001, with
  // the top bit set, so a signed printout would differ.
  extra += key(11, 1) + std::string("\x01\0\0\0\0\0\0\x80", 8);            // fixed64
  // The length byte is a literal of its own, since "\x06ab" would read a and b as further hex
  // digits. Read as a message, the "a" would announce eight bytes of which five are there, so it
  // has to be printed as a string.
  extra += key(12, 2) + "\x06" + "ab\n\"\x01\xff";                         // bytes, not a message
  // The four bytes parse as field 1 with 5 and field 2 with 7, so the printer shows a nested
  // message instead of a string.
  extra += key(13, 2) + "\x04" + key(1, 0) + "\x05" + key(2, 0) + "\x07";  // a message
  extra += key(14, 3) + key(1, 0) + "\x07" + key(14, 4);                   // a group
  extra += key(15, 2) + std::string("\x00", 1);                            // "\0": not a message

  zantor3::HeartbeatAliveResponse known;
  known.set_ip("127.0.0.2");
  known.set_count(1);
  // Serialized fields can simply be joined, so the appended bytes look like a reply from a peer
  // with a larger schema.
  const std::string bytes = known.SerializeAsString() + extra;
  zantor3::HeartbeatAliveResponse full;
  zantor3lite::HeartbeatAliveResponse lite;
  ASSERT_TRUE(full.ParseFromString(bytes));
  ASSERT_TRUE(lite.ParseFromString(bytes));
  EXPECT_EQ(TextForm(lite), Reference(full));
  // Equality alone would also hold if both sides dropped the unknown fields, so one of them is
  // looked for by its text.
  EXPECT_THAT(TextForm(lite), HasSubstr("9: 300"));

  // Inside a nested message too.
  zantor3::MonitorItemsResponse outer;
  zantor3::MonitorItem item;
  item.set_id(5);
  std::string item_bytes = item.SerializeAsString() + key(12, 0) + "\x01";
  outer.set_sessionid("m");
  // The item is wrapped by hand: key, length, content. The length is written as a single byte,
  // which is right below 128, and this item has just its id and one unknown field. Field 9 then
  // adds an unknown value to the outer message as well.
  std::string outer_bytes = key(1, 2) + static_cast<char>(item_bytes.size()) + item_bytes +
                            outer.SerializeAsString() + key(9, 0) + "\x02";
  zantor3::MonitorItemsResponse full_outer;
  zantor3lite::MonitorItemsResponse lite_outer;
  ASSERT_TRUE(full_outer.ParseFromString(outer_bytes));
  ASSERT_TRUE(lite_outer.ParseFromString(outer_bytes));
  EXPECT_EQ(TextForm(lite_outer), Reference(full_outer));
}

TEST(JsonFormTest, RequestsMatchTheReflectionBasedForm) {
  for (const std::string& s : Strings()) {
    SCOPED_TRACE(s);
    // With `~n` for the count, each extreme is tried in both number fields, since the complement
    // turns one into the other.
    for (int64_t n : {int64_t{0}, int64_t{1700000000}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()}) {
      ExpectSameJson<zantor3::HeartbeatAliveRequest, zantor3lite::HeartbeatAliveRequest>(
          [&](auto& m) {
            m.set_ip(s);
            m.set_sessionid(s);
            m.set_timestamp(n);
            m.set_count(~n);
          });
      ExpectSameJson<zantor3::KernelLogConfRequest, zantor3lite::KernelLogConfRequest>(
          [&](auto& m) {
            m.set_ip(s);
            m.set_sessionid(s);
            m.set_timestamp(n);
          });
    }
  }
  zantor3lite::HeartbeatAliveRequest alive;
  alive.set_ip("127.0.0.2");
  alive.set_count(3);
  // A literal fixes the form itself, as a mistake shared by both JSON functions would pass the
  // comparison. The session id and timestamp were not set and are left out, and there are no
  // blanks.
  EXPECT_EQ(JsonForm(alive), R"({"Ip":"127.0.0.2","Count":3})");
  EXPECT_EQ(JsonForm(zantor3lite::KernelLogConfRequest()), "{}");
}

}  // namespace
}  // namespace agent
