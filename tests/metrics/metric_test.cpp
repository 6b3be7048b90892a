/*
 * Holds two functions and a set of static records to exact results. Rounding to one decimal is
 * checked three ways: against hand-picked values, against the C library's own "%.1f" output over a
 * wide spread of magnitudes, and on values with no decimals to round. Metric construction is then
 * checked field by field, and the catalog through its JSON text, which is parsed back before the
 * comparison. The tests share no state and can run in any order.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "base/json.h"
#include "metrics/catalog.h"

namespace agent {
namespace {

TEST(RoundOneDecimal, RoundsTheExactBinaryValueHalfToEven) {
  struct Case {
    double in, want;
  };
  const Case cases[] = {
      {12.345, 12.3}, {0.25, 0.2},       {0.75, 0.8}, {0.35, 0.3},  // 0.35 is stored just below
      {0.45, 0.5},                                                  // 0.45 is stored just above
      {99.96, 100.0}, {2.5, 2.5},        {0.05, 0.1}, {-1.25, -1.2},
      {1e20, 1e20},   {33.333333, 33.3}, {7, 7},
  };
  // Compares with plain equality, because the result must be the very double that the literal
  // denotes. 0.25 and 0.75 are exact ties in binary and go to the even digit, 0.2 and 0.8.
  for (const auto& c : cases) EXPECT_EQ(RoundOneDecimal(c.in), c.want) << c.in;
  double neg = RoundOneDecimal(-0.04);
  EXPECT_EQ(neg, 0.0);
  // Equality cannot tell -0.0 from 0.0, so the sign bit is checked separately.
  EXPECT_TRUE(std::signbit(neg));  // -0.0, equal to 0
}

TEST(RoundOneDecimal, AgreesWithPrintfAcrossMagnitudes) {
  // The fixed seed repeats the same inputs on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> exp(-8, 20);
  for (int i = 0; i < 200000; ++i) {
    // The exponent runs from -24 to 60 in steps of 3, so magnitudes stay below 2^60, about
    // 1.15e18.
    double v = std::ldexp(mant(rng), exp(rng) * 3);
    if (i % 4 == 0) v = std::round(v * 100) / 100;  // many ties and near-ties: x.x5
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    // Stops at the first mismatch instead of reporting up to 200000 of them. strtod turns the
    // printed decimal back into the nearest double, which makes exact equality a fair demand.
    ASSERT_EQ(RoundOneDecimal(v), std::strtod(buf, nullptr)) << buf;
  }
}

TEST(RoundOneDecimal, LeavesNaNAndInfinitiesAlone) {
  EXPECT_TRUE(std::isnan(RoundOneDecimal(std::nan(""))));
  EXPECT_EQ(RoundOneDecimal(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(RoundOneDecimal(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
  // Scaling this value by ten would overflow to infinity, so it must come back unchanged.
  double huge = std::numeric_limits<double>::max();
  EXPECT_EQ(RoundOneDecimal(huge), huge);
}

TEST(NewMetricValue, FillsNameTypeTagsAndRoundedValueOnly) {
  auto v = NewMetricValue("sys.host.cpu.usage", "gauge", std::vector<std::string>{}, 12.345);
  EXPECT_EQ(v->Metric, "sys.host.cpu.usage");
  EXPECT_EQ(v->MetricType, "gauge");
  EXPECT_EQ(v->Value, 12.3);
  EXPECT_EQ(v->Tags, "");
  EXPECT_EQ(v->Endpoint, "");
  EXPECT_EQ(v->Timestamp, 0);
  EXPECT_EQ(v->Frequency, 0);

  auto t = NewMetricValue("sys.host.disk.df.used", "gauge", {"device=sda", "mount=/"}, 1);
  EXPECT_EQ(t->Tags, "device=sda,mount=/");
  EXPECT_EQ(NewMetricValue("m", "gauge", {"a=b"}, 1)->Tags, "a=b");
}

TEST(Catalog, OverviewJsonListsCategoriesInKeyOrderWithNullForEmptyOnes) {
  std::string text = catalog::MetricOverviewJson();
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::vector<std::string> keys;
  // Members are kept as a sequence, so this compares the order in the text as well as the names.
  for (const auto& [k, v] : doc->members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                            "net", "process", "self_monitor", "socket"}));
  ASSERT_EQ(doc->Find("cpu")->items.size(), 14u);
  EXPECT_EQ(doc->Find("disk")->items.size(), 9u);
  EXPECT_EQ(doc->Find("io")->items.size(), 8u);
  EXPECT_EQ(doc->Find("load")->items.size(), 3u);
  EXPECT_EQ(doc->Find("process")->items.size(), 10u);
  for (const char* empty : {"net", "memory", "socket", "kernel_log", "self_monitor"})
    EXPECT_TRUE(doc->Find(empty)->IsNull()) << empty;

  const json::Value& first = doc->Find("cpu")->items[0];
  ASSERT_EQ(first.members.size(), 3u);
  EXPECT_EQ(first.members[0].first, "Name");
  EXPECT_EQ(first.members[1].first, "NameCHN");
  EXPECT_EQ(first.members[2].first, "Annotation");
  EXPECT_EQ(first.members[0].second.text, "sys.host.cpu.usage");
  EXPECT_EQ(first.members[1].second.text, "cpu使用率");
  // The io list keeps its order, including the display name with its note and the empty
  // annotation of the await metric.
  const auto& io = doc->Find("io")->items;
  EXPECT_EQ(io[3].Find("NameCHN")->text, "磁盘IO耗时占比(描述待准确)");
  EXPECT_EQ(io[4].Find("Name")->text, "sys.host.disk.io.await");
  EXPECT_EQ(io[4].Find("Annotation")->text, "");
  EXPECT_EQ(doc->Find("process")->items[6].Find("NameCHN")->text, "当前进总程数(R状态)");
}

TEST(Catalog, RecordsOutsideTheOverview) {
  EXPECT_EQ(catalog::ProcTotalCount.Name, "sys.host.process.count");
  EXPECT_EQ(catalog::ProcTotalCount.NameCHN, "当前进总程数");
  EXPECT_EQ(catalog::ProcCountUsedPercent.Name, "sys.host.process.count.percent");
  EXPECT_EQ(catalog::CpuSoftIrqHigher50.NameCHN, "cpu软中断超过%50的核数");
}

}  // namespace
}  // namespace agent
