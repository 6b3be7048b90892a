// The mapping of a transfer value to a remote-write sample: names, labels, tags, time stamps, and
// the wire form read back with the protocol's own messages.
#include "gateway/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "remote_write.pb.h"

namespace gateway {
namespace {

// Keeps the order of the labels, so comparing the text also checks their sorting, which remote
// write requires by name.
std::string Joined(const std::vector<Label>& labels) {
  std::string out;
  for (const Label& l : labels) out += (out.empty() ? "" : ",") + l.name + "=" + l.value;
  return out;
}

struct Case {
  const char* metric;
  const char* endpoint;
  const char* tags;
  const char* want;  // labels in order, "name=value" joined by ","
  int64_t dropped;
};

TEST(Mapping, NamesLabelsAndTags) {
  // Sorting goes by byte value: "Z" and "9" come before "_", "_" before lower-case letters. Hence
  // "9k", which gets a leading underscore because a name cannot start with a digit, lands before
  // "__name__" as "_9k". A character outside ASCII becomes one underscore however many bytes it
  // has: two of three bytes each give "cpu__".
  const Case cases[] = {
      {"sys.host.cpu.usage", "127.0.0.2", "cpu=cpu0",
       "__name__=sys_host_cpu_usage,cpu=cpu0,endpoint=127.0.0.2", 0},
      {"1m-load", "h", "", "__name__=_1m_load,endpoint=h", 0},
      {"a:b.c", "h", "", "__name__=a:b_c,endpoint=h", 0},
      {"m", "h", "b=2,a=1", "__name__=m,a=1,b=2,endpoint=h", 0},
      {"m", "h", "noeq,k=,=v,ok=1", "__name__=m,endpoint=h,ok=1", 3},
      {"m", "h", "endpoint=x", "__name__=m,endpoint=h,tag_endpoint=x", 0},
      {"m", "h", "__name__=x,__meta=y", "__name__=m,endpoint=h,tag___meta=y,tag___name__=x", 0},
      {"m", "h", "k=a=b", "__name__=m,endpoint=h,k=a=b", 0},
      {"m", "h", "x.y=1,x_y=2", "__name__=m,endpoint=h,x_y=1", 0},
      {"m", "h", "9k=1", "_9k=1,__name__=m,endpoint=h", 0},
      {"m", "h", "Zeta=1", "Zeta=1,__name__=m,endpoint=h", 0},
      {"m", "", "a=1", "__name__=m,a=1", 0},
      {"m", "h", "a=1,,b=2,", "__name__=m,a=1,b=2,endpoint=h", 0},
      {"cpu\xe6\xb8\xa9\xe5\xba\xa6", "h", "disk-name=sda,\xe7\xa3\x81=1",
       "_=1,__name__=cpu__,disk_name=sda,endpoint=h", 0},
      {"m", "h", "mount=/data,device=/dev/sda1",
       "__name__=m,device=/dev/sda1,endpoint=h,mount=/data", 0},
  };
  for (const Case& c : cases) {
    std::vector<Label> labels;
    // Fresh for each case, so dropped counts this case alone. "noeq", "k=" and "=v" make 3; empty
    // pieces between commas and a second tag that maps to the same name are not counted.
    TagStats stats;
    ASSERT_TRUE(MapLabels(c.metric, c.endpoint, c.tags, labels, stats)) << c.metric;
    EXPECT_EQ(Joined(labels), c.want) << c.metric << " " << c.tags;
    EXPECT_EQ(stats.dropped, c.dropped) << c.metric << " " << c.tags;
  }
}

TEST(Mapping, ValuesThatCannotBeSamples) {
  std::vector<Label> labels;
  TagStats stats;
  EXPECT_FALSE(MapLabels("", "h", "a=1", labels, stats));
  int64_t ms = 0;
  EXPECT_TRUE(TimestampMs(1700000000, ms));
  EXPECT_EQ(ms, 1700000000000);
  // The maximum divided by 100 is still ten times too large to be multiplied by 1000 for
  // milliseconds, so the conversion has to refuse it.
  EXPECT_FALSE(TimestampMs(std::numeric_limits<int64_t>::max() / 100, ms));
  std::string out;
  SeriesEncoder enc;
  EXPECT_FALSE(enc.Append(out, "", "h", "", 1, 1700000000));
  EXPECT_FALSE(enc.Append(out, "m", "h", "", 1, std::numeric_limits<int64_t>::min()));
  // A refused value must leave the buffer untouched, since a half-written series would corrupt the
  // series around it in the same body.
  EXPECT_TRUE(out.empty());
}

// What the encoder writes is a WriteRequest the protocol's messages read back exactly.
TEST(Mapping, WireFormReadsBack) {
  SeriesEncoder enc;
  std::string body;
  ASSERT_TRUE(enc.Append(body, "sys.host.mem.used", "127.0.0.11", "a=1,bad", 1234.5, 1700000001));
  // A value of 300 bytes needs a length of two varint bytes, as one byte reaches only 127; the
  // negative time checks that the sign survives.
  ASSERT_TRUE(enc.Append(body, "m", std::string(300, 'e'), "", -0.25, -5));
  ASSERT_TRUE(enc.Append(body, "n", "h", "", std::nan(""), 0));
  EXPECT_EQ(enc.stats().dropped, 1);
  prometheus::WriteRequest req;
  ASSERT_TRUE(req.ParseFromString(body));
  ASSERT_EQ(req.timeseries_size(), 3);
  const auto& a = req.timeseries(0);
  ASSERT_EQ(a.labels_size(), 3);
  EXPECT_EQ(a.labels(0).name(), "__name__");
  EXPECT_EQ(a.labels(0).value(), "sys_host_mem_used");
  EXPECT_EQ(a.labels(1).name(), "a");
  EXPECT_EQ(a.labels(2).value(), "127.0.0.11");
  ASSERT_EQ(a.samples_size(), 1);
  EXPECT_EQ(a.samples(0).value(), 1234.5);
  EXPECT_EQ(a.samples(0).timestamp(), 1700000001000);
  const auto& b = req.timeseries(1);
  EXPECT_EQ(b.labels(1).value().size(), 300u);
  EXPECT_EQ(b.samples(0).value(), -0.25);
  EXPECT_EQ(b.samples(0).timestamp(), -5000);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(req.timeseries(2).samples(0).value()));
}

}  // namespace
}  // namespace gateway
