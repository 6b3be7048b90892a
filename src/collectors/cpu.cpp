/*
 * Turns cumulative CPU counters into percentages over the time between two samples. UpdateCpuStat
 * fills a two-slot history; CpuMetrics and the single-value getters read it and leave the
 * arithmetic to ComputeCpuPercents. The pair is kept per CPU line, so one slot may hold entries of
 * different ages for different CPUs. The history has no lock: its users must run on the event
 * loop, which the AssertOnLoop calls check.
 */
#include "collectors/cpu.h"

#include <cmath>
#include <mutex>

#include "log/log.h"
#include "metrics/catalog.h"

namespace agent::collectors {

// One NaN rejects the whole line. When no counter moved, each percentage is 0 / 0, which is NaN.
bool CpuPercents::HasNaN() const {
  for (double v : {usage, idle, iowait, irq, softirq, user, nice, system, steal, guest})
    if (std::isnan(v)) return true;
  return false;
}

CpuPercents ComputeCpuPercents(const sys::CpuUsage& L, const sys::CpuUsage& P) {
  // Subtracts as integers before converting, so a small difference between large counters keeps
  // its precision.
  auto d = [](uint64_t a, uint64_t b) { return static_cast<double>(a - b); };
  double d_t = d(L.Total, P.Total);
  double d_i = d(L.Idle, P.Idle);
  CpuPercents p;
  // Usage is whatever was not idle: with a Total delta of 200 and an Idle delta of 150, usage is
  // 100 * 50 / 200 = 25 and idle is 75.
  p.usage = 100 * (d_t - d_i) / d_t;
  p.idle = 100 * d_i / d_t;
  // The unsigned difference would wrap to a huge number here, so a backward step is caught before
  // subtracting.
  if (L.Iowait < P.Iowait) {
    WARN(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    p.iowait = 0;
  } else {
    p.iowait = 100 * d(L.Iowait, P.Iowait) / d_t;
  }
  p.irq = 100 * d(L.Irq, P.Irq) / d_t;
  p.softirq = 100 * d(L.SoftIrq, P.SoftIrq) / d_t;
  p.user = 100 * d(L.User, P.User) / d_t;
  p.nice = 100 * d(L.Nice, P.Nice) / d_t;
  p.system = 100 * d(L.System, P.System) / d_t;
  p.steal = 100 * d(L.Steal, P.Steal) / d_t;
  p.guest = 100 * d(L.Guest, P.Guest) / d_t;
  return p;
}

CpuGauges::CpuGauges(metrics::Registry& r)
    : CpuUsage(metrics::HostGaugeVec(r, "cpu_usage", "node cpu usage", {"cpu"})),
      CpuIowait(metrics::HostGaugeVec(r, "cpu_iowait", "node cpu iowait", {"cpu"})),
      CpuIrq(metrics::HostGaugeVec(r, "cpu_irq", "node cpu irq", {"cpu"})),
      CpuSoftIrq(metrics::HostGaugeVec(r, "cpu_softirq", "node cpu softirq", {"cpu"})),
      CpuIdle(metrics::HostGaugeVec(r, "cpu_idle", "node cpu idle", {"cpu"})),
      CpuUser(metrics::HostGaugeVec(r, "cpu_user", "node cpu user", {"cpu"})),
      CpuNice(metrics::HostGaugeVec(r, "cpu_nice", "node cpu nice", {"cpu"})),
      CpuSystem(metrics::HostGaugeVec(r, "cpu_system", "node cpu system", {"cpu"})),
      CpuSteal(metrics::HostGaugeVec(r, "cpu_steal", "node cpu steal", {"cpu"})),
      CpuGuest(metrics::HostGaugeVec(r, "cpu_guest", "node cpu guest", {"cpu"})) {}

// The header builds stat_file_ from the member proc_root_, which must therefore stay declared
// before it.
CpuCollector::CpuCollector(metrics::Registry& registry, std::string proc_root)
    : gauges(registry), proc_root_(std::move(proc_root)) {}

Status CpuCollector::UpdateCpuStat() {
  auto sample = sys::CurrentProcStat(stat_file_);  // logs its own failure
  if (!sample.ok()) return Error{sample.error()};
  sys::ProcStat ps = std::move(sample).value();
  bound_.AssertOnLoop("CpuCollector");
  auto& h = procStatHistory_;
  if (h[0] && h[1]) {
    for (auto& [name, cur] : ps.Cpus) {
      auto s0 = h[0]->Cpus.find(name);
      if (s0 == h[0]->Cpus.end()) continue;
      auto s1 = h[1]->Cpus.find(name);
      if (s1 == h[1]->Cpus.end()) continue;
      if (cur.Total == s0->second.Total) {
        // The counters did not move: keep the last pair that differed.
        cur = s0->second;
        // The shift below then restores the old pair for this CPU. With totals 1200 and 1100 in
        // the slots and a new 1200, the slots end as 1200 and 1100 again; a plain shift would
        // leave 1200 twice and every percentage NaN.
        s0->second = s1->second;
      }
    }
  }
  // Slot 0 has to move down before the new sample overwrites it.
  h[1] = std::move(h[0]);
  h[0] = std::move(ps);
  return Status::Ok();
}

bool CpuCollector::CpuPrepared() const {
  bound_.AssertOnLoop("CpuCollector");
  // The first sample shifts an empty slot 0 into slot 1, so slot 1 holds a value only from the
  // second successful sample on.
  return procStatHistory_[1].has_value();
}

std::array<std::optional<sys::ProcStat>, 2> CpuCollector::GetProcStats() const {
  bound_.AssertOnLoop("CpuCollector");
  return procStatHistory_;
}

// Entries that are not found stay zero. A CPU unknown to both slots, or a history with one sample,
// gives a Total delta of 0 and so NaN, which callers of the getters must expect.
CpuPercents CpuCollector::Percents(const std::string& cpu) const {
  bound_.AssertOnLoop("CpuCollector");
  sys::CpuUsage L, P;
  if (procStatHistory_[0]) {
    auto it = procStatHistory_[0]->Cpus.find(cpu);
    if (it != procStatHistory_[0]->Cpus.end()) L = it->second;
  }
  if (!procStatHistory_[1])
    P = L;  // no previous sample: every delta counts as 0
  else if (auto it = procStatHistory_[1]->Cpus.find(cpu); it != procStatHistory_[1]->Cpus.end())
    P = it->second;
  return ComputeCpuPercents(L, P);
}

CollectorResult CpuCollector::CpuMetrics() {
  std::optional<sys::ProcStat> last, prev;
  {
    bound_.AssertOnLoop("CpuCollector");
    // An empty list, not a missing one: RunPass logs it at info level instead of as an error.
    if (!procStatHistory_[1]) return MetricValues{};
    last = procStatHistory_[0];
    prev = procStatHistory_[1];
  }
  int higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  MetricValues out;
  out.reserve(last->Cpus.size() * 10 + 4);
  for (const auto& [name, L] : last->Cpus) {
    auto pit = prev->Cpus.find(name);
    if (pit == prev->Cpus.end()) continue;
    CpuPercents p = ComputeCpuPercents(L, pit->second);
    if (p.HasNaN()) {
      ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name, L.Total);
      continue;
    }
    // The "cpu" line sums all processors, so it stays out of the per-CPU counts. The thresholds
    // overlap: a softirq of 87 raises the counts for 50, 70 and 85 but not 90.
    if (name != "cpu") {
      if (p.softirq >= 50) ++higher50;
      if (p.softirq >= 70) ++higher70;
      if (p.softirq >= 85) ++higher85;
      if (p.softirq >= 90) ++higher90;
    }
    gauges.CpuUsage->Set({name}, p.usage);
    gauges.CpuIowait->Set({name}, p.iowait);
    gauges.CpuIrq->Set({name}, p.irq);
    gauges.CpuSoftIrq->Set({name}, p.softirq);
    gauges.CpuIdle->Set({name}, p.idle);
    gauges.CpuUser->Set({name}, p.user);
    gauges.CpuNice->Set({name}, p.nice);
    gauges.CpuSystem->Set({name}, p.system);
    gauges.CpuSteal->Set({name}, p.steal);
    gauges.CpuGuest->Set({name}, p.guest);
    std::string tag = "cpu=" + name;
    const std::string gauge(kGauge);
    out.push_back(NewTaggedValue(catalog::CpuUsage.Name, gauge, tag, p.usage));
    out.push_back(NewTaggedValue(catalog::CpuIoWait.Name, gauge, tag, p.iowait));
    out.push_back(NewTaggedValue(catalog::CpuIrq.Name, gauge, tag, p.irq));
    out.push_back(NewTaggedValue(catalog::CpuSoftIrq.Name, gauge, tag, p.softirq));
    out.push_back(NewTaggedValue(catalog::CpuIdle.Name, gauge, tag, p.idle));
    out.push_back(NewTaggedValue(catalog::CpuUser.Name, gauge, tag, p.user));
    out.push_back(NewTaggedValue(catalog::CpuNice.Name, gauge, tag, p.nice));
    out.push_back(NewTaggedValue(catalog::CpuSystem.Name, gauge, tag, p.system));
    out.push_back(NewTaggedValue(catalog::CpuSteal.Name, gauge, tag, p.steal));
    out.push_back(NewTaggedValue(catalog::CpuGuest.Name, gauge, tag, p.guest));
  }
  const std::string gauge(kGauge);
  // The counts are sent even when they are 0.
  out.push_back(NewTaggedValue(catalog::CpuSoftIrqHigher50.Name, gauge, "", higher50));
  out.push_back(NewTaggedValue(catalog::CpuSoftIrqHigher70.Name, gauge, "", higher70));
  out.push_back(NewTaggedValue(catalog::CpuSoftIrqHigher85.Name, gauge, "", higher85));
  out.push_back(NewTaggedValue(catalog::CpuSoftIrqHigher90.Name, gauge, "", higher90));
  return out;
}

}  // namespace agent::collectors
