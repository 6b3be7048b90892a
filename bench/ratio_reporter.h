// A console reporter that also prints how much longer BM_CollectorsPass took than BM_RawReads
// (their last real time per iteration, or the median when repeated), after the usual output.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace agent::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The ratio line: "<label>: <ratio> (<pass> <unit> vs <raw> <unit>)", times with `decimals`.
  RatioReporter(std::string label, int decimals, std::string unit)
      : label_(std::move(label)), decimals_(decimals), unit_(std::move(unit)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() {
    auto last = [&](const char* n) { return times_[n].empty() ? 0.0 : times_[n].back(); };
    double raw = last("BM_RawReads"), pass = last("BM_CollectorsPass");
    if (raw > 0)
      std::printf("%s: %.2f (%.*f %s vs %.*f %s)\n", label_.c_str(), pass / raw, decimals_, pass,
                  unit_.c_str(), decimals_, raw, unit_.c_str());
  }

 private:
  std::string label_;
  int decimals_;
  std::string unit_;
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace agent::bench
