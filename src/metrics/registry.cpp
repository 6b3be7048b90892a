/*
 * Keeps named gauges in a registry and writes their current values as text, a HELP and a TYPE line
 * followed by one line per sample. Collectors pass the checks in Register once; after that
 * Exposition asks each to append its own text, while Gather returns the same data as Family
 * objects. Both work on a copy of the collector list, so the registry's lock is not held while
 * values are read. Each GaugeVec guards its values with a lock of its own, so output is consistent
 * within one GaugeVec but not across collectors.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "log/log.h"

namespace agent::metrics {

// Joins the non-empty parts with underscores: "sys", "host", "cpu_usage" gives sys_host_cpu_usage,
// and an empty subsystem leaves no double underscore. An empty name gives an empty result whatever
// the prefix, which Register then refuses.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Letters are compared by range, so the result does not depend on the locale. A digit is refused
// only in first place: "a1" passes, "1a" does not.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than metric names: no colon, and no leading double underscore, a prefix the text format
// reserves for internal labels. A single leading underscore passes.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Nothing is checked here; a bad name or label surfaces only when the collector is registered.
Collector::Collector(const Opts& opts, std::vector<std::string> label_names)
    : fq_name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(opts.Help),
      label_names_(std::move(label_names)) {}

// Adds one sample even if the gauge was never set, so a plain gauge is always present in the
// output of Gather, while a GaugeVec without values is left out.
void Gauge::Collect(std::vector<Sample>& out) const { out.push_back(Sample{{}, Value()}); }

// Computes once how to get from the caller's label order to the sorted order used for keys and
// output. Labels {"process", "pid"} give order_ {1, 0} and sorted_names_ {"pid", "process"}. The
// body has to read label_names_, since the parameter label_names has been moved into the base.
GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : Collector(opts, std::move(label_names)) {
  order_.resize(label_names_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  for (size_t i : order_) sorted_names_.push_back(label_names_[i]);
}

// Expects values already in sorted label order and of the right number; both Set overloads see to
// that. Looking the key up first lets an existing entry be overwritten without inserting, and the
// key is moved only when it is new.
void GaugeVec::SetSorted(std::vector<std::string> sorted_values, double v) {
  std::lock_guard lk(mu_);
  auto it = values_.find(sorted_values);
  if (it != values_.end())
    it->second = v;
  else
    values_.emplace(std::move(sorted_values), v);
}

// Only Set reports a mismatch in the log; Get and Delete compare the count themselves and fail
// quietly.
bool GaugeVec::CheckCardinality(size_t got) const {
  if (got == label_names_.size()) return true;
  ERRORF(
      "[metrics][GaugeVec] inconsistent label cardinality for %s: expected %d label values but got "
      "%d\n",
      fq_name_, label_names_.size(), got);
  return false;
}

bool GaugeVec::Set(const std::vector<std::string>& label_values, double v) {
  if (!CheckCardinality(label_values.size())) return false;
  std::vector<std::string> key;
  key.reserve(order_.size());
  // Position i of the caller's list moves to its sorted place: with order_ {1, 0}, {"web", "42"}
  // becomes the key {"42", "web"}. The key is built before SetSorted takes the lock, which keeps
  // the locked part short.
  for (size_t i : order_) key.push_back(label_values[i]);
  SetSorted(std::move(key), v);
  return true;
}

// Takes a braced list of literals or views without a temporary vector of strings; the strings are
// made once, in the key. An initializer_list has no index operator, hence begin()[i].
bool GaugeVec::Set(std::initializer_list<std::string_view> label_values, double v) {
  if (!CheckCardinality(label_values.size())) return false;
  std::vector<std::string> key;
  key.reserve(order_.size());
  for (size_t i : order_) key.emplace_back(label_values.begin()[i]);
  SetSorted(std::move(key), v);
  return true;
}

// An empty result means either a wrong number of values or a combination that was never set or has
// been deleted.
std::optional<double> GaugeVec::Get(const std::vector<std::string>& label_values) const {
  if (label_values.size() != label_names_.size()) return std::nullopt;
  std::vector<std::string> key;
  for (size_t i : order_) key.push_back(label_values[i]);
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Returns true only if the entry existed. When the last one goes, the metric's header disappears
// from the output too.
bool GaugeVec::Delete(const std::vector<std::string>& label_values) {
  if (label_values.size() != label_names_.size()) return false;
  std::vector<std::string> key;
  key.reserve(order_.size());
  for (size_t i : order_) key.push_back(label_values[i]);
  std::lock_guard lk(mu_);
  return values_.erase(key) > 0;
}

size_t GaugeVec::Size() const {
  std::lock_guard lk(mu_);
  return values_.size();
}

// Appends to out and keeps what is already there. Keys are stored in sorted label order, so key[i]
// pairs with sorted_names_[i], not with label_names_[i].
void GaugeVec::Collect(std::vector<Sample>& out) const {
  std::lock_guard lk(mu_);
  out.reserve(out.size() + values_.size());
  for (const auto& [key, v] : values_) {
    Sample s;
    s.labels.reserve(key.size());
    for (size_t i = 0; i < key.size(); ++i) s.labels.emplace_back(sorted_names_[i], key[i]);
    s.value = v;
    out.push_back(std::move(s));
  }
}

// A refused collector leaves the registry unchanged. Duplicates are judged by full name alone, so
// two collectors with the same name clash even if their labels differ.
Status Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return Error{"nil collector"};
  if (!ValidMetricName(c->FQName()))
    return Error{"\"" + c->FQName() + "\" is not a valid metric name"};
  for (const auto& l : c->LabelNames()) {
    if (!ValidLabelName(l))
      return Error{"\"" + l + "\" is not a valid label name for metric \"" + c->FQName() + "\""};
  }
  // Sorting a copy brings equal names next to each other, {"a", "b", "a"} becoming {"a", "a",
  // "b"}, and leaves the collector's own label order alone, which Set relies on.
  std::vector<std::string> names = c->LabelNames();
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end())
    return Error{"duplicate label names in metric \"" + c->FQName() + "\""};
  // The search for a duplicate and the insertion share one lock; otherwise two threads could both
  // find the name free and add it twice.
  std::lock_guard lk(mu_);
  for (const auto& have : collectors_) {
    if (have->FQName() == c->FQName())
      return Error{"duplicate metrics collector registration attempted: " + c->FQName()};
  }
  collectors_.push_back(std::move(c));
  return Status::Ok();
}

bool Registry::IsRegistered(std::string_view fq_name) const {
  std::lock_guard lk(mu_);
  for (const auto& have : collectors_)
    if (have->FQName() == fq_name) return true;
  return false;
}

// Can be called before the collectors exist: names are matched anew on each output, and one that
// matches nothing is skipped.
void Registry::SetOrder(std::vector<std::string> fq_names) {
  std::lock_guard lk(mu_);
  order_ = std::move(fq_names);
}

// Listed collectors come first, in list order, then the rest as registered. With a, b, c
// registered and the order c, x, a, the result is c, a, b. The returned pointers keep the
// collectors alive after the lock is released.
std::vector<std::shared_ptr<Collector>> Registry::Ordered() const {
  std::lock_guard lk(mu_);
  if (order_.empty()) return collectors_;
  std::vector<std::shared_ptr<Collector>> out;
  out.reserve(collectors_.size());
  // Marks collectors already placed, so a name listed twice does not output its metric twice and
  // the last loop can find the remainder.
  std::vector<bool> taken(collectors_.size(), false);
  for (const auto& name : order_) {
    for (size_t i = 0; i < collectors_.size(); ++i) {
      if (!taken[i] && collectors_[i]->FQName() == name) {
        out.push_back(collectors_[i]);
        taken[i] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < collectors_.size(); ++i)
    if (!taken[i]) out.push_back(collectors_[i]);
  return out;
}

void RegisterOrLog(Registry& registry, std::shared_ptr<Collector> c) {
  // Unlike MustRegister this accepts null: the name is then empty and Register's error is logged.
  std::string name = c ? c->FQName() : std::string();
  Status st = registry.Register(std::move(c));
  if (!st.ok()) ERROR("[metrics][Register] register gauge", name, "failed:", st.error());
}

// Returns the gauge even if registration was refused; it can still be set, but its values do not
// show up in this registry's output.
std::shared_ptr<GaugeVec> HostGaugeVec(Registry& registry, std::string name, std::string help,
                                       std::vector<std::string> labels) {
  auto g = std::make_shared<GaugeVec>(Opts{"sys", "host", std::move(name), std::move(help)},
                                      std::move(labels));
  RegisterOrLog(registry, g);
  return g;
}

// For a gauge that should stay out of the output for now; the caller can pass it to a registry
// later.
std::shared_ptr<Gauge> UnregisteredHostGauge(std::string name, std::string help) {
  return std::make_shared<Gauge>(Opts{"sys", "host", std::move(name), std::move(help)});
}

std::shared_ptr<Gauge> HostGauge(Registry& registry, std::string name, std::string help) {
  auto g = UnregisteredHostGauge(std::move(name), std::move(help));
  RegisterOrLog(registry, g);
  return g;
}

// Entries must equal the full names byte for byte, capital letters included, or the gauge falls
// behind the listed ones. Used as a registry's order, the list fixes the place of the memory
// gauges however late they are registered.
const std::vector<std::string>& AgentGaugeOrder() {
  static const auto* order = new std::vector<std::string>{
      "sys_host_cpu_usage",
      "sys_host_cpu_iowait",
      "sys_host_cpu_irq",
      "sys_host_cpu_softirq",
      "sys_host_cpu_idle",
      "sys_host_cpu_user",
      "sys_host_cpu_nice",
      "sys_host_cpu_system",
      "sys_host_cpu_steal",
      "sys_host_cpu_guest",
      "sys_host_disk_io_read_requests",
      "sys_host_disk_io_write_requests",
      "sys_host_disk_io_util",
      "sys_host_disk_df_free",
      "sys_host_disk_df_used",
      "sys_host_disk_df_free_percent",
      "sys_host_disk_df_used_percent",
      "sys_host_disk_inodes_free",
      "sys_host_disk_inodes_used",
      "sys_host_disk_inodes_free_percent",
      "sys_host_disk_inodes_used_percent",
      "sys_host_disk_io_read_bytes",
      "sys_host_disk_io_Write_bytes",
      "sys_host_net_in_bytes",
      "sys_host_net_out_bytes",
      "sys_host_net_in_percent",
      "sys_host_net_out_percent",
      "sys_host_loadavg1min",
      "sys_host_loadavg5min",
      "sys_host_loadavg15min",
      "sys_host_plugin_current_latency",
      "sys_host_plugin_max_latency",
      "sys_host_plugin_fail_num",
      "sys_host_process_alive",
      "transfer_connections_create",
      "heartbeat_connections_create",
      "sys_host_memory_used",
      "sys_host_memory_free",
      "sys_host_memory_used_percent",
      "sys_host_memory_free_percent",
  };
  return *order;
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs = Ordered();
  std::vector<Family> out;
  out.reserve(cs.size());
  for (const auto& c : cs) {
    Family f;
    c->Collect(f.samples);
    // Samples are collected before the texts are filled in, so an empty family costs no string
    // copies and leaves no header without data.
    if (f.samples.empty()) continue;
    f.name = c->FQName();
    f.help = c->Help();
    f.type = c->Type();
    out.push_back(std::move(f));
  }
  return out;
}

std::string Registry::Exposition() const {
  std::vector<std::shared_ptr<Collector>> cs = Ordered();
  std::string out;
  // The previous output size plus some room for growth is reserved to avoid repeated reallocation.
  // It is only a hint, so relaxed ordering is enough: a stale value from a concurrent call costs
  // memory or time, never correctness.
  out.reserve(last_size_.load(std::memory_order_relaxed) + 256);
  for (const auto& c : cs) c->AppendText(out);
  last_size_.store(out.size(), std::memory_order_relaxed);
  return out;
}

namespace {

void AppendHeader(std::string& out, const std::string& name, const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscapedHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

}  // namespace

// The general route for a collector without its own version: it gathers the samples into one
// family and lets WriteText format it. Without samples nothing is written, not even the header.
void Collector::AppendText(std::string& out) const {
  std::vector<Family> one(1);
  Collect(one[0].samples);
  if (one[0].samples.empty()) return;
  one[0].name = fq_name_;
  one[0].help = help_;
  one[0].type = Type();
  WriteText(one, out);
}

// Writes straight from the stored values without building Sample objects, so a change to the line
// format in WriteText has to be repeated here. The lock is held throughout, which makes a
// concurrent Set wait until the text is done.
void GaugeVec::AppendText(std::string& out) const {
  std::lock_guard lk(mu_);
  if (values_.empty()) return;
  AppendHeader(out, fq_name_, help_);
  for (const auto& [key, v] : values_) {
    out += fq_name_;
    out += '{';
    for (size_t i = 0; i < key.size(); ++i) {
      if (i) out += ',';
      out += sorted_names_[i];
      out += "=\"";
      AppendEscapedLabelValue(out, key[i]);
      out += '"';
    }
    out += "} ";
    AppendValue(out, v);
    out += '\n';
  }
}

void AppendEscapedHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// Label values stand between double quotes, so a quote must be escaped here, while help text may
// contain it as is. A line break would otherwise split the sample over two lines.
void AppendEscapedLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

// Chooses between plain and exponent notation from the decimal exponent: 12.5 stays 12.5, while
// 1234567 becomes 1.234567e+06. The special values are handled first because the format's
// spellings NaN, +Inf and -Inf differ from those of to_chars.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Also true for negative zero, which is therefore written without a sign.
  if (v == 0) {
    out += '0';
    return;
  }
  // Shortest round-trip digits, taken from the scientific form "d.ddde[+-]xx".
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 24 characters in this form, so the buffer suffices. For 12.5 it writes "1.25e+01", from
  // which the code below takes digits "125" and exponent 1.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (neg) out += '-';
  // Exponents from -4 to 5 are written plainly: 100000 stays as it is, 1000000 becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits; larger ones keep all of theirs, as in 1e+100.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the point: 12.5 has exponent 1, so "125" is split after 2 digits.
  // When there are fewer digits than that, zeros fill up, as in 100000, where "1" is followed by
  // five.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

// Writes a header for every family passed in, even one without samples; Gather and
// Collector::AppendText drop those beforehand. Text is appended, so earlier content of out
// remains.
void WriteText(const std::vector<Family>& families, std::string& out) {
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscapedHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
    for (const auto& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += s.labels[i].first;
          out += "=\"";
          AppendEscapedLabelValue(out, s.labels[i].second);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      AppendValue(out, s.value);
      out += '\n';
    }
  }
}

}  // namespace agent::metrics
