// A small Prometheus-style gauge registry: plain gauges and gauge vectors, gathered in
// registration order and written in the Prometheus text exposition format 0.0.4.
//
//   metrics::Registry reg;
//   auto load1 = std::make_shared<metrics::Gauge>(metrics::Opts{"sys", "host", "loadavg1min",
//                                                               "node load avg 1 min"});
//   reg.Register(load1);                 // error on an invalid or duplicate name
//   load1->Set(0.5);                     // from any thread
//   auto cpu = std::make_shared<metrics::GaugeVec>(metrics::Opts{...}, {"cpu"});
//   reg.Register(cpu);
//   cpu->Set({"cpu0"}, 12.5);            // one sample per label-value combination
//   std::string text = reg.Exposition(); // served with kTextContentType
//
// Samples stay until deleted (GaugeVec::Delete). Gauges and the registry are safe to use from
// any thread.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Identity of a gauge: the exposed name is namespace, subsystem and name joined with "_"
// (empty parts left out).
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// One exposed sample: label pairs ordered by label name, and the value.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One gathered family; samples sorted by their label values.
struct Family {
  std::string name;
  std::string help;
  std::string type;  // "gauge", "counter"
  std::vector<Sample> samples;
};

// Something the registry can gather: one named family.
class Collector {
 public:
  virtual ~Collector() = default;
  const std::string& FQName() const { return fq_name_; }
  const std::string& Help() const { return help_; }
  // Label names as given at creation.
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  // The family's type in the exposition: "gauge" unless a collector says otherwise ("counter").
  virtual const char* Type() const { return "gauge"; }
  // Appends the current samples (each with its labels ordered by name, samples sorted).
  virtual void Collect(std::vector<Sample>& out) const = 0;
  // Appends the family in the text format (nothing when it has no samples). The default goes
  // through Collect; collectors with many samples write directly.
  virtual void AppendText(std::string& out) const;

 protected:
  Collector(const Opts& opts, std::vector<std::string> label_names);
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> label_names_;
};

// A gauge without labels: always one sample.
class Gauge : public Collector {
 public:
  explicit Gauge(const Opts& opts) : Collector(opts, {}) {}
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Collect(std::vector<Sample>& out) const override;

 private:
  std::atomic<double> value_{0};
};

// A gauge per combination of label values; a combination shows once it has been set.
class GaugeVec : public Collector {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);
  // Sets the gauge of the label values (given in the order of the label names). Returns false,
  // changing nothing and logging the error, when the number of values differs from the number
  // of label names.
  bool Set(const std::vector<std::string>& label_values, double v);
  bool Set(std::initializer_list<std::string_view> label_values, double v);
  // The value set for the label values, if any.
  std::optional<double> Get(const std::vector<std::string>& label_values) const;
  // Removes the sample of the label values (in label-name order); false when there is none.
  bool Delete(const std::vector<std::string>& label_values);
  size_t Size() const;
  void Collect(std::vector<Sample>& out) const override;
  void AppendText(std::string& out) const override;

 private:
  void SetSorted(std::vector<std::string> sorted_values, double v);
  bool CheckCardinality(size_t got) const;
  // order_[i]: index in label_names_ of the i-th label name in byte order.
  std::vector<size_t> order_;
  std::vector<std::string> sorted_names_;
  mutable std::mutex mu_;
  // Keyed by the values in label-name order, so iteration is already sorted.
  std::map<std::vector<std::string>, double> values_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails for an invalid metric or label name or a name already registered.
  Status Register(std::shared_ptr<Collector> c);
  // Families are gathered with the exposed names of `fq_names` first, in that order (as far as
  // they are registered), then the others in registration order. So modules register their own
  // gauges whenever they are built, and the exposition keeps one fixed order.
  void SetOrder(std::vector<std::string> fq_names);
  bool IsRegistered(std::string_view fq_name) const;
  // Families in the set order (see SetOrder); families without samples are left out.
  std::vector<Family> Gather() const;
  // The text exposition format 0.0.4 of Gather().
  std::string Exposition() const;

 private:
  // The collectors in gathering order.
  std::vector<std::shared_ptr<Collector>> Ordered() const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> order_;
  mutable std::atomic<size_t> last_size_{0};  // to reserve the next exposition's buffer
};

// Registers `c`, logging a failure (the gauge then still works but is not exposed).
void RegisterOrLog(Registry& registry, std::shared_ptr<Collector> c);
// A gauge vector or gauge of namespace "sys", subsystem "host", registered (RegisterOrLog).
std::shared_ptr<GaugeVec> HostGaugeVec(Registry& registry, std::string name, std::string help,
                                       std::vector<std::string> labels);
std::shared_ptr<Gauge> HostGauge(Registry& registry, std::string name, std::string help);
// The same, created but not registered yet.
std::shared_ptr<Gauge> UnregisteredHostGauge(std::string name, std::string help);

// The exposition order of the agent's gauges (the start-up gauges, then the memory gauges, which
// join when the memory collector first runs).
const std::vector<std::string>& AgentGaugeOrder();

// Writes families in the text exposition format 0.0.4.
void WriteText(const std::vector<Family>& families, std::string& out);
// A sample value as the text format writes it (the reference Go client's form): "NaN", "+Inf",
// "-Inf", or the shortest digits that read back the same, written like %g: plain (60, 0.25,
// 123456.5) for decimal exponents from -4 to 5, exponent form otherwise (1e+06, 1.5e-05).
void AppendValue(std::string& out, double v);
// Escaping of the text format: help text (backslash, newline) and label values (also '"').
void AppendEscapedHelp(std::string& out, std::string_view s);
void AppendEscapedLabelValue(std::string& out, std::string_view s);

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace agent::metrics
