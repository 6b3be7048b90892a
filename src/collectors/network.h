// Network interface rates from the two latest /proc/net/dev readings of every interface.
//
// The network sampler calls UpdateIfStats every "net" interval; the net collection group calls
// NetMetrics.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/result.h"
#include "config/config.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "sys/netdev.h"

namespace agent::collectors {

// Slot 0: latest reading; slot 1: the previous one, or empty.
using NetIfPair = std::array<std::optional<sys::NetIf>, 2>;

// Deltas of one interface's pair, latest (L) minus previous (P).
int64_t NetInBytes(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetOutBytes(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetInPackages(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetOutPackages(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetInDropped(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetOutDropped(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetInErrors(const sys::NetIf& L, const sys::NetIf& P);
int64_t NetOutErrors(const sys::NetIf& L, const sys::NetIf& P);
// Whole seconds between the readings (remainder dropped).
int64_t NetTS(const sys::NetIf& L, const sys::NetIf& P);

using NetDeltaFn = int64_t (*)(const sys::NetIf&, const sys::NetIf&);

// The network gauges, label iface.
struct NetGauges {
  explicit NetGauges(metrics::Registry& registry);
  std::shared_ptr<metrics::GaugeVec> NetInBytes, NetOutBytes, NetInPercent, NetOutPercent;
};

class NetCollector {
 public:
  // Checks every later call against `loop`'s thread (debug builds): the sampler, the
  // collection and the HTTP handlers all run on the loop.
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }
  NetCollector(ConfigHolder& config, metrics::Registry& registry, std::string proc_root,
               std::string sys_root, Env& env);

  NetGauges gauges;

  // Reads the interfaces selected by collector.ifaceprefix and shifts their pairs. Interfaces are
  // never removed. A failed reading is logged and changes nothing.
  Status UpdateIfStats();
  // `f` applied to the interface's pair; 0 when unknown or without a previous reading.
  int64_t NetDelta(const std::string& iface, NetDeltaFn f) const;
  // Difference of the cumulative link-capacity shares; 0 without a full pair.
  double NetInPercent(const std::string& iface) const;
  double NetOutPercent(const std::string& iface) const;

  // Twelve values per interface with a full pair (ten for names containing "vent": no
  // utilisation), tag "iface=<name>". An interface whose readings are less than one whole second
  // apart is skipped. No list when nothing was produced. Sets the four network gauges.
  CollectorResult NetMetrics();

 private:
  ConfigHolder& config_;
  std::string proc_root_;
  std::string sys_root_;
  Env& env_;
  LoopBound bound_;
  std::map<std::string, NetIfPair> ifaceStatsMap_;
};

}  // namespace agent::collectors
