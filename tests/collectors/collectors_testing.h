// Shared set-up of the collector tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "collectors/host_testing.h"
#include "config/config.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace agent::testing {

// The value of `metric` with `tags` in `vs`; fails the test when it is missing or repeated.
inline double ValueOf(const MetricValues& vs, const std::string& metric, const std::string& tags) {
  const MetricValue* found = nullptr;
  for (const auto& v : vs) {
    if (v->Metric != metric || v->Tags != tags) continue;
    EXPECT_EQ(found, nullptr) << "repeated " << metric << " " << tags;
    found = v.get();
  }
  EXPECT_NE(found, nullptr) << "missing " << metric << " " << tags;
  if (!found) return -12345;
  EXPECT_EQ(found->MetricType, "gauge");
  return found->Value;
}

inline size_t CountTagged(const MetricValues& vs, const std::string& tags) {
  size_t n = 0;
  for (const auto& v : vs) n += v->Tags == tags;
  return n;
}

class CollectorTest : public ::testing::Test {
 protected:
  LogCapture log;
  HostTree tree;
  metrics::Registry registry;
  metrics::Registry& gauges = registry;  // collectors register their gauges here
  ConfigHolder config;
  StepClock clock;
};

}  // namespace agent::testing
