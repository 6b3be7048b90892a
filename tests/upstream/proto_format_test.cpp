// Wire encoding of the upstream messages and their log/JSON forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "messages/log_forms.h"
#include "name_node.pb.h"
#include "upstream/batch.h"
#include "zantor3.pb.h"
#include "zantor3_lite.pb.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Prints bytes as lower-case pairs with a space between them, so 0x3f becomes d[3] and d[15],
// "3f". The loop variable is unsigned because a plain char of 0x80 or more may be negative, and
// shifting it would index outside d.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A tag byte is the field number times 8 plus the wire type. 22 is field 4 with type 2
// (length-delimited), followed by length 01 and 6d, "m"; 40 is field 8 as a varint, with value 05.
TEST(WireTest, MetricValueStartsWithFieldFourAndOmitsDefaults) {
  zantor3::TransferRequest::MetricValue v;
  v.set_metric("m");
  v.set_timestamp(5);
  // Value 0, empty Tags and Frequency 0 are not sent at all.
  EXPECT_EQ(Hex(v.SerializeAsString()), "22 01 6d 40 05");

  // Fields that were left out read back as their defaults, so a receiver can't tell a value of 0
  // from one that was not set.
  zantor3::TransferRequest::MetricValue back;
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
  EXPECT_EQ(back.frequency(), 0);
}

// The seven tags run from 22 (field 4) to 50 (field 10). 39 is field 7 with type 1, a fixed
// eight-byte double in little-endian order, so 1.0 ends in f0 3f.
TEST(WireTest, EveryMetricValueFieldHasItsNumber) {
  zantor3::TransferRequest::MetricValue v;
  v.set_metric("a");
  v.set_endpoint("b");
  v.set_tags("c");
  v.set_value(1.0);
  v.set_timestamp(2);
  v.set_metrictype("d");
  v.set_frequency(3);
  EXPECT_EQ(Hex(v.SerializeAsString()),
            "22 01 61 2a 01 62 32 01 63 39 00 00 00 00 00 00 f0 3f 40 02 4a 01 64 50 03");
}

// 58 is 11 * 8 as a varint, and 7a is 15 * 8 + 2, a string. The string variant of the response
// must use the same number for Total.
TEST(WireTest, ResponseNumbersStartAtEleven) {
  zantor3::TransferResponse r;
  r.set_total(3);
  r.set_sessionid("s");
  EXPECT_EQ(Hex(r.SerializeAsString()), "58 03 7a 01 73");
  zantor3::TransferStringResponse sr;
  sr.set_total(1);
  EXPECT_EQ(static_cast<unsigned char>(sr.SerializeAsString()[0]), 0x58);
}

// In the nested value, 1a 03 announces three bytes, 22 01 6d. The 22 after them belongs to the
// outer message again, where field 4 is the token, so the same tag byte means two things depending
// on the level.
TEST(WireTest, RequestsKeepTheirFieldNumbers) {
  zantor3::TransferRequest req;
  req.set_sessionid("s");
  req.set_ip("i");
  req.add_metricvalues()->set_metric("m");
  req.set_token("t");
  EXPECT_EQ(Hex(req.SerializeAsString()), "0a 01 73 12 01 69 1a 03 22 01 6d 22 01 74");

  // 32 is field 6 with a nested record of two bytes, 08 01, and 3a is field 7, the session id.
  zantor3::KernelLogConfResponse k;
  k.add_klogconfs()->set_id(1);
  k.set_sessionid("x");
  EXPECT_EQ(Hex(k.SerializeAsString()), "32 02 08 01 3a 01 78");

  // Value keeps number 7 but is text here, so its tag is 3a with a length, where the numeric
  // record has 39.
  zantor3::TransferStringRequest::MetricValue sv;
  sv.set_value("1.5");
  EXPECT_EQ(Hex(sv.SerializeAsString()), "3a 03 31 2e 35");
}

// Packed numbers share one tag: 1a is field 3, 02 the length in bytes, then 16 (22) and 50 (80).
// Both ports are below 128 and so take one byte each.
TEST(WireTest, PortsArePackedAndEmptyAssignmentsDecode) {
  zantor3::MonitorItemsResponse r;
  r.add_monitorports(22);
  r.add_monitorports(80);
  EXPECT_EQ(Hex(r.SerializeAsString()), "1a 02 16 50");

  // No bytes at all is a valid message, since it has no required fields. A server with nothing to
  // assign is therefore not an error.
  zantor3::MonitorItemsResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.monitoritems_size(), 0);
  EXPECT_EQ(empty.monitorprocesses_size(), 0);
  EXPECT_EQ(empty.monitorports_size(), 0);
}

// The tag 99 * 8 = 792 doesn't fit in seven bits, so it takes two bytes: the low bits 0x18 with
// the continuation bit give 98, and 792 >> 7 gives 06. The parser must step over it and its value
// to reach Total.
TEST(WireTest, UnknownFieldsAreSkipped) {
  // Field 99 (varint) in front of a Total of 7.
  std::string bytes = std::string("\x98\x06\x01", 3) + std::string("\x58\x07", 2);
  zantor3::TransferResponse r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.total(), 7);
}

TEST(NameNodeTest, RequiredFieldsDecide) {
  naming::NameNodeContent full;
  full.set_ip("127.0.0.2");
  full.set_port(8433);
  naming::NameNodeContent back;
  ASSERT_TRUE(back.ParseFromString(full.SerializeAsString()));
  EXPECT_EQ(back.ip(), "127.0.0.2");
  EXPECT_EQ(back.port(), 8433u);
  // Field numbers 1 and 10.
  EXPECT_EQ(Hex(full.SerializeAsString().substr(0, 2)), "0a 09");
  // The address takes bytes 0 to 10: tag, length and nine characters. Byte 11 is thus the tag of
  // the port, 10 * 8 = 0x50.
  EXPECT_EQ(static_cast<unsigned char>(full.SerializeAsString()[11]), 0x50);

  naming::NameNodeContent no_port;
  no_port.set_ip("127.0.0.2");
  // SerializePartialAsString writes the record without checking for required fields, so the
  // refusal tested here is the parser's.
  EXPECT_FALSE(back.ParseFromString(no_port.SerializePartialAsString()));
  naming::NameNodeContent no_ip;
  no_ip.set_port(1);
  EXPECT_FALSE(back.ParseFromString(no_ip.SerializePartialAsString()));
}

// The token is set on the message and must be missing from the text. The keys are lower case, and
// unset texts such as endpoint still appear as empty strings.
TEST(FormTest, StringRequestLogFormHasNoToken) {
  zantor3lite::TransferStringRequest sreq;
  sreq.set_sessionid("sid");
  sreq.set_ip("127.0.0.2");
  sreq.set_token("tok-5551234");
  auto* sv = sreq.add_metricvalues();
  sv->set_metric("m");
  sv->set_value("up");
  sv->set_timestamp(3);
  EXPECT_EQ(
      json::Encode(FormatTransferStringRequest(sreq)),
      R"({"sessionid":"sid","ip":"127.0.0.2","metricvalues":[{"metric":"m","endpoint":"","tags":"","value":"up","timestamp":3}]})");
}

TEST(FormTest, ReplyRecordsAlwaysCarryEveryKey) {
  zantor3lite::TransferResponse r;
  EXPECT_EQ(json::Encode(FormatTransferResponse(r)),
            R"({"Total":0,"Invalid":0,"Latency":0,"Message":"","SessionId":""})");
  r.set_total(5);
  r.set_invalid(1);
  r.set_latency(12);
  r.set_message("<ok>");
  r.set_sessionid("s");
  EXPECT_EQ(json::Encode(FormatTransferResponse(r)),
            R"({"Total":5,"Invalid":1,"Latency":12,"Message":"\u003cok\u003e","SessionId":"s"})");

  zantor3lite::HeartbeatAliveResponse a;
  a.set_count(4);
  EXPECT_EQ(json::Encode(FormatAgentAliveResponse(a)), R"({"Ip":"","Count":4,"TimeStamp":0})");

  zantor3lite::KernelLogConfResponse k;
  auto* c = k.add_klogconfs();
  c->set_id(3);
  c->set_name("oom");
  c->set_content("Out of memory");
  // Set on purpose although the expected text has no key for it: the form leaves the modification
  // time out.
  c->set_modifytime(99);
  c->set_shortname("o");
  k.set_sessionid("s");
  EXPECT_EQ(
      json::Encode(FormatKlogResponse(k)),
      R"({"Items":[{"Id":3,"Name":"oom","Content":"Out of memory","ShortName":"o"}],"SessionId":"s"})");
}

TEST(FormTest, MetricValueRoundTripsThroughTheWireRecord) {
  MetricValue v{"sys.host.mem", "127.0.0.2", "a=b", 42.5, 1700000000, "gauge", 10};
  zantor3lite::TransferRequest::MetricValue p;
  ToProto(v, &p);
  MetricValue back = FromProto(p);
  // Compares the two values by their JSON text, so what is checked is the fields the encoder
  // writes.
  EXPECT_EQ(json::Encode(back), json::Encode(v));
}

// The batch encoder writes exactly what the message's own serializer writes, for any values.
TEST(BatchTest, StampedBatchEqualsTheSerializedRequest) {
  auto values = std::make_shared<std::vector<MetricValuePtr>>();
  auto add = [&](MetricValue v) { values->push_back(std::make_unique<MetricValue>(std::move(v))); };
  add({"sys.host.cpu.usage", "127.0.0.2", "cpu=cpu0", 12.5, 1700000000, "gauge", 60});
  add({});                                               // every field empty or zero
  // A negative int64 is written as a varint of ten bytes, so -1 and -60 also check the length of
  // the nested record.
  add({"m", "", "", -0.0, -1, "", -60});                 // negative zero and numbers
  add({"x", "", "", 1e-300, INT64_MAX, "", INT64_MIN});  // extremes
  add({"nan", "", "", std::nan(""), 0, "", 0});          // not a number
  add({"inf", "", "", -std::numeric_limits<double>::infinity(), 0, "", 0});
  // Lengths above 127 need two bytes: 200 is c8 01 and 130 is 82 01. The enclosing record is
  // longer than 127 as well.
  add({std::string(200, 'L'), std::string(130, 'e'), "t=\xe7\xa3\x81", 3, 5, "counter", 7});
  values->push_back(nullptr);  // skipped
  EncodedBatch batch(values);
  // The vector holds eight pointers, but the null one is not counted.
  EXPECT_EQ(batch.size(), 7u);

  zantor3lite::TransferRequest want;
  want.set_sessionid("0f8fad5b-d9cb-469f-a165-70867728950e");
  want.set_ip("127.0.0.2");
  for (const auto& v : *values)
    if (v) ToProto(*v, want.add_metricvalues());
  want.set_token("5038172946");
  // Compared as hex, so that a mismatch shows up as readable bytes in the test output.
  EXPECT_EQ(Hex(batch.Stamp(want.sessionid(), want.ip(), want.token())),
            Hex(want.SerializeAsString()));
  // Empty texts are left out like the serializer leaves them out.
  zantor3lite::TransferRequest bare;
  for (const auto& v : *values)
    if (v) ToProto(*v, bare.add_metricvalues());
  EXPECT_EQ(batch.Stamp("", "", ""), bare.SerializeAsString());
  // And the reference server reads it back.
  zantor3::TransferRequest back;
  ASSERT_TRUE(back.ParseFromString(batch.Stamp("s", "i", "t")));
  ASSERT_EQ(back.metricvalues_size(), 7);
  EXPECT_EQ(back.metricvalues(6).tags(), "t=\xe7\xa3\x81");
  // Index 3 is the record of extremes. The null pointer came last, so it shifts none of the
  // positions.
  EXPECT_EQ(back.metricvalues(3).frequency(), INT64_MIN);
  EXPECT_EQ(back.token(), "t");
}

}  // namespace
}  // namespace agent
