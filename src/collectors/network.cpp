/*
 * Derives traffic rates per interface from pairs of cumulative counters. UpdateIfStats shifts a
 * new reading into the pairs; NetMetrics, NetDelta and the two percent methods just read them, so
 * calling these again before the next update gives the same answer. An interface needs two updates
 * before it has a difference to report. The map has no lock: the methods that use it assert that
 * they run on the bound loop, which keeps readers from meeting a half-shifted pair.
 */
#include "collectors/network.h"

#include <mutex>

#include "log/log.h"

namespace agent::collectors {

int64_t NetInBytes(const sys::NetIf& L, const sys::NetIf& P) { return L.InBytes - P.InBytes; }
int64_t NetOutBytes(const sys::NetIf& L, const sys::NetIf& P) { return L.OutBytes - P.OutBytes; }
int64_t NetInPackages(const sys::NetIf& L, const sys::NetIf& P) {
  return L.InPackages - P.InPackages;
}
int64_t NetOutPackages(const sys::NetIf& L, const sys::NetIf& P) {
  return L.OutPackages - P.OutPackages;
}
int64_t NetInDropped(const sys::NetIf& L, const sys::NetIf& P) { return L.InDropped - P.InDropped; }
int64_t NetOutDropped(const sys::NetIf& L, const sys::NetIf& P) {
  return L.OutDropped - P.OutDropped;
}
int64_t NetInErrors(const sys::NetIf& L, const sys::NetIf& P) { return L.InErrors - P.InErrors; }
int64_t NetOutErrors(const sys::NetIf& L, const sys::NetIf& P) { return L.OutErrors - P.OutErrors; }
// Integer division drops the fraction, so 2.9 s counts as 2 and 0.9 s as 0; a caller that divides
// by this must rule out 0 first.
int64_t NetTS(const sys::NetIf& L, const sys::NetIf& P) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(L.TS - P.TS).count() / 1000000000;
}

namespace {

int64_t Delta(const NetIfPair& pair, NetDeltaFn f) {
  if (!pair[0] || !pair[1]) return 0;
  return f(*pair[0], *pair[1]);
}

// Multiplies before dividing so that small shares survive: 3 dropped of 200 packets give 300 / 200
// = 1, while dividing first would give 0. Without packets the result is 0, even if some were
// dropped.
int64_t DroppedPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  // Wide arithmetic: forged counters must not overflow into a trapping division.
  return static_cast<int64_t>(static_cast<__int128>(dropped) * 100 / packets);
}

}  // namespace

NetGauges::NetGauges(metrics::Registry& r)
    : NetInBytes(metrics::HostGaugeVec(r, "net_in_bytes", "node net in bytes", {"iface"})),
      NetOutBytes(metrics::HostGaugeVec(r, "net_out_bytes", "node net out bytes", {"iface"})),
      NetInPercent(metrics::HostGaugeVec(r, "net_in_percent", "node net in percent", {"iface"})),
      NetOutPercent(
          metrics::HostGaugeVec(r, "net_out_percent", "node net out percent", {"iface"})) {}

NetCollector::NetCollector(ConfigHolder& config, metrics::Registry& registry, std::string proc_root,
                           std::string sys_root, Env& env)
    : gauges(registry),
      config_(config),
      proc_root_(std::move(proc_root)),
      sys_root_(std::move(sys_root)),
      env_(env) {}

Status NetCollector::UpdateIfStats() {
  ConfigPtr cfg = config_.Get();
  auto reading = sys::NetIfs(Items(cfg->Collector.IfacePrefix), proc_root_, sys_root_, env_.Now());
  if (!reading.ok()) {
    ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.error());
    return Error{reading.error()};
  }
  bound_.AssertOnLoop("NetCollector");
  for (sys::NetIf& r : *reading) {
    // A new name gets an empty pair here, so its slot 1 is still empty after the first shift. The
    // lookup has to come before the reading is moved away, as it uses the name inside it.
    NetIfPair& pair = ifaceStatsMap_[r.Iface];
    // The old latest must reach slot 1 before the new reading overwrites slot 0. Interfaces
    // missing from this reading keep their pair.
    pair[1] = std::move(pair[0]);
    pair[0] = std::move(r);
  }
  return Status::Ok();
}

// Gives the plain difference, not a rate; passing NetTS as f gets the matching seconds. The lookup
// uses find so that asking for an unknown name does not add it.
int64_t NetCollector::NetDelta(const std::string& iface, NetDeltaFn f) const {
  bound_.AssertOnLoop("NetCollector");
  auto it = ifaceStatsMap_.find(iface);
  if (it == ifaceStatsMap_.end()) return 0;
  return Delta(it->second, f);
}

// Does not divide by time, unlike NetMetrics, which sends the same difference per second.
double NetCollector::NetInPercent(const std::string& iface) const {
  bound_.AssertOnLoop("NetCollector");
  auto it = ifaceStatsMap_.find(iface);
  if (it == ifaceStatsMap_.end() || !it->second[0] || !it->second[1]) return 0;
  return it->second[0]->InPercent - it->second[1]->InPercent;
}

double NetCollector::NetOutPercent(const std::string& iface) const {
  bound_.AssertOnLoop("NetCollector");
  auto it = ifaceStatsMap_.find(iface);
  if (it == ifaceStatsMap_.end() || !it->second[0] || !it->second[1]) return 0;
  return it->second[0]->OutPercent - it->second[1]->OutPercent;
}

CollectorResult NetCollector::NetMetrics() {
  const std::string g(kGauge);
  MetricValues out;
  bound_.AssertOnLoop("NetCollector");
  for (const auto& [i, pair] : ifaceStatsMap_) {
    if (!pair[0] || !pair[1]) continue;
    const sys::NetIf& L = *pair[0];
    const sys::NetIf& P = *pair[1];
    // With 4000 bytes before and 10000 now, 2 s apart, the rate below is 6000 / 2 = 3000 per
    // second. Readings whose times run backwards also give less than 1 and are skipped.
    int64_t secs = NetTS(L, P);
    if (secs < 1) continue;  // less than a whole second apart: no rate to give
    double duration = static_cast<double>(secs);
    int64_t in_bytes = NetInBytes(L, P), out_bytes = NetOutBytes(L, P);
    int64_t in_pk = NetInPackages(L, P), out_pk = NetOutPackages(L, P);
    int64_t in_err = NetInErrors(L, P), out_err = NetOutErrors(L, P);
    int64_t in_drop = NetInDropped(L, P), out_drop = NetOutDropped(L, P);
    double in_pct = L.InPercent - P.InPercent;
    double out_pct = L.OutPercent - P.OutPercent;
    double in_rate = static_cast<double>(in_bytes) / duration;
    double out_rate = static_cast<double>(out_bytes) / duration;
    bool vent = i.find("vent") != std::string::npos;
    std::string tag = "iface=" + i;
    out.push_back(NewTaggedValue("sys.host.net.in.bytes", g, tag, in_rate));
    out.push_back(NewTaggedValue("sys.host.net.out.bytes", g, tag, out_rate));
    out.push_back(
        NewTaggedValue("sys.host.net.in.packets", g, tag, static_cast<double>(in_pk) / duration));
    out.push_back(
        NewTaggedValue("sys.host.net.out.packets", g, tag, static_cast<double>(out_pk) / duration));
    out.push_back(
        NewTaggedValue("sys.host.net.in.errors", g, tag, static_cast<double>(in_err) / duration));
    out.push_back(
        NewTaggedValue("sys.host.net.out.errors", g, tag, static_cast<double>(out_err) / duration));
    // Drops are sent as the count over the interval, not per second like bytes, packets and
    // errors.
    out.push_back(NewTaggedValue("sys.host.net.in.dropped", g, tag, static_cast<double>(in_drop)));
    out.push_back(
        NewTaggedValue("sys.host.net.out.dropped", g, tag, static_cast<double>(out_drop)));
    if (!vent) {
      out.push_back(NewTaggedValue("sys.host.net.in.percent", g, tag, in_pct / duration));
      out.push_back(NewTaggedValue("sys.host.net.out.percent", g, tag, out_pct / duration));
    }
    out.push_back(NewTaggedValue("sys.host.net.in.dropped.percent", g, tag,
                                 static_cast<double>(DroppedPercent(in_drop, in_pk))));
    out.push_back(NewTaggedValue("sys.host.net.out.dropped.percent", g, tag,
                                 static_cast<double>(DroppedPercent(out_drop, out_pk))));
    gauges.NetInBytes->Set({i}, in_rate);
    gauges.NetOutBytes->Set({i}, out_rate);
    // The percent gauges are set for names containing "vent" too; just the list leaves those
    // values out.
    gauges.NetInPercent->Set({i}, in_pct / duration);
    gauges.NetOutPercent->Set({i}, out_pct / duration);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::collectors
