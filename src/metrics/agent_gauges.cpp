/*
 * Builds the process's gauges and puts them into the metrics registry in two steps. The
 * constructor creates all of them, then registers everything except the memory gauges in a fixed
 * sequence; RegisterMemGauges adds those four later, at most once. Each gauge is shared between
 * this object, whose public pointers are used to set values, and the registry, which reads it for
 * output. A refused registration is only logged, so the pointer stays usable while its values stay
 * out of the registry's output.
 */
#include "metrics/agent_gauges.h"

#include "log/log.h"

namespace agent::metrics {

namespace {

// Label names are taken by value: the constructor passes the same const lists repeatedly, so each
// gauge gets its own copy to move from. Their order here is the order in which callers must later
// give label values to Set.
std::shared_ptr<GaugeVec> Vec(const char* ns, const char* sub, const char* name, const char* help,
                              std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(Opts{ns, sub, name, help}, std::move(labels));
}

// A gauge without labels, named under the fixed sys and host prefix: "loadavg1min" becomes
// sys_host_loadavg1min.
std::shared_ptr<Gauge> Plain(const char* name, const char* help) {
  return std::make_shared<Gauge>(Opts{"sys", "host", name, help});
}

// c must not be null, as its name is read before Register gets a chance to refuse it.
void MustRegister(Registry& r, std::shared_ptr<Collector> c) {
  // The name is copied out first because c is moved into Register and is empty by the time a
  // failure is logged.
  std::string name = c->FQName();
  Status st = r.Register(std::move(c));
  if (!st.ok()) ERROR("[metrics][Register] register gauge", name, "failed:", st.error());
}

}  // namespace

// The registry is kept by reference because RegisterMemGauges needs it again after construction.
AgentGauges::AgentGauges(Registry& registry) : registry_(registry) {
  // For file systems the device value comes first and the mount value second in each Set, Get or
  // Delete call. GaugeVec checks only the number of values, so swapped values would be stored
  // without complaint.
  const std::vector<std::string> cpu{"cpu"}, dev{"device"}, dev_mount{"device", "mount"},
      iface{"iface"};
  CpuUsage = Vec("sys", "host", "cpu_usage", "node cpu usage", cpu);
  CpuIowait = Vec("sys", "host", "cpu_iowait", "node cpu iowait", cpu);
  CpuIrq = Vec("sys", "host", "cpu_irq", "node cpu irq", cpu);
  CpuSoftIrq = Vec("sys", "host", "cpu_softirq", "node cpu softirq", cpu);
  CpuIdle = Vec("sys", "host", "cpu_idle", "node cpu idle", cpu);
  CpuUser = Vec("sys", "host", "cpu_user", "node cpu user", cpu);
  CpuNice = Vec("sys", "host", "cpu_nice", "node cpu nice", cpu);
  CpuSystem = Vec("sys", "host", "cpu_system", "node cpu system", cpu);
  CpuSteal = Vec("sys", "host", "cpu_steal", "node cpu steal", cpu);
  CpuGuest = Vec("sys", "host", "cpu_guest", "node cpu guest", cpu);
  IoReadRequests = Vec("sys", "host", "disk_io_read_requests", "node disk read iops", dev);
  IoWriteRequests = Vec("sys", "host", "disk_io_write_requests", "node disk write iops", dev);
  IoUtil = Vec("sys", "host", "disk_io_util", "node disk io util", dev);
  DfFree = Vec("sys", "host", "disk_df_free", "node disk df free", dev_mount);
  DfUsed = Vec("sys", "host", "disk_df_used", "node disk df used", dev_mount);
  DfFreePercent =
      Vec("sys", "host", "disk_df_free_percent", "node disk df free percent", dev_mount);
  DfUsedPercent =
      Vec("sys", "host", "disk_df_used_percent", "node disk df used percent", dev_mount);
  InodesFree = Vec("sys", "host", "disk_inodes_free", "node disk inodes free", dev_mount);
  InodesUsed = Vec("sys", "host", "disk_inodes_used", "node disk inodes used", dev_mount);
  InodesFreePercent =
      Vec("sys", "host", "disk_inodes_free_percent", "node disk inodes free percent", dev_mount);
  InodesUsedPercent =
      Vec("sys", "host", "disk_inodes_used_percent", "node disk inodes used percent", dev_mount);
  IoReadBytes = Vec("sys", "host", "disk_io_read_bytes", "node disk io read bytes", dev);
  // The capital W is part of the exported name. AgentGaugeOrder spells it the same way and names
  // are compared exactly, so a change here has to be made there too.
  IoWriteBytes = Vec("sys", "host", "disk_io_Write_bytes", "node disk io write bytes", dev);
  NetInBytes = Vec("sys", "host", "net_in_bytes", "node net in bytes", iface);
  NetOutBytes = Vec("sys", "host", "net_out_bytes", "node net out bytes", iface);
  NetInPercent = Vec("sys", "host", "net_in_percent", "node net in percent", iface);
  NetOutPercent = Vec("sys", "host", "net_out_percent", "node net out percent", iface);
  LoadAvg1Min = Plain("loadavg1min", "node load avg 1 min");
  LoadAvg5Min = Plain("loadavg5min", "node load avg 5 min");
  LoadAvg15Min = Plain("loadavg15min", "node load avg 15 min");
  PluginCurrentLatency =
      Vec("sys", "host", "plugin_current_latency", "node plugin current latency", {"plugin"});
  PluginMaxLatency =
      Vec("sys", "host", "plugin_max_latency", "node plugin max latency", {"plugin"});
  PluginFailNum = Vec("sys", "host", "plugin_fail_num", "node plugin fail number", {"plugin"});
  // With empty help text the HELP line ends after the name. Callers pass process, then pid, but
  // GaugeVec sorts labels by name, so Set({"web", "42"}, 1) is exported as
  // {pid="42",process="web"}.
  ProcessAlive = Vec("sys", "host", "process_alive", "", {"process", "pid"});
  // This gauge and the next share subsystem and name and differ only in the namespace. That keeps
  // the full names apart, transfer_connections_create and heartbeat_connections_create; with equal
  // ones the second registration would be refused as a duplicate.
  TransferConnectionsCreate =
      Vec("transfer", "connections", "create", "connections create nums", {"connections"});
  HeartbeatConnectionsCreate =
      Vec("heartbeat", "connections", "create", "connections create nums", {"connections"});
  // The memory gauges are created here but left out of the loop below. Their pointers are
  // therefore valid from the start and can be set before they are registered.
  MemUsed = Plain("memory_used", "node memory used");
  MemFree = Plain("memory_free", "node memory free");
  MemUsedPercent = Plain("memory_used_percent", "node memory used percent");
  MemFreePercent = Plain("memory_free_percent", "node memory free percent");

  // The sequence matters: a registry without an explicit order outputs collectors as they were
  // registered. It matches AgentGaugeOrder up to the memory gauges. The element type is spelled
  // out because the list mixes GaugeVec and Gauge, which only share the base Collector. A new
  // start-up gauge has to be added here as well as created above, or it never reaches the
  // registry.
  for (std::shared_ptr<Collector> c :
       std::initializer_list<std::shared_ptr<Collector>>{CpuUsage,
                                                         CpuIowait,
                                                         CpuIrq,
                                                         CpuSoftIrq,
                                                         CpuIdle,
                                                         CpuUser,
                                                         CpuNice,
                                                         CpuSystem,
                                                         CpuSteal,
                                                         CpuGuest,
                                                         IoReadRequests,
                                                         IoWriteRequests,
                                                         IoUtil,
                                                         DfFree,
                                                         DfUsed,
                                                         DfFreePercent,
                                                         DfUsedPercent,
                                                         InodesFree,
                                                         InodesUsed,
                                                         InodesFreePercent,
                                                         InodesUsedPercent,
                                                         IoReadBytes,
                                                         IoWriteBytes,
                                                         NetInBytes,
                                                         NetOutBytes,
                                                         NetInPercent,
                                                         NetOutPercent,
                                                         LoadAvg1Min,
                                                         LoadAvg5Min,
                                                         LoadAvg15Min,
                                                         PluginCurrentLatency,
                                                         PluginMaxLatency,
                                                         PluginFailNum,
                                                         ProcessAlive,
                                                         TransferConnectionsCreate,
                                                         HeartbeatConnectionsCreate}) {
    // c is the loop's own copy of the pointer, so moving it away leaves the member pointing at the
    // gauge.
    MustRegister(registry_, std::move(c));
  }
}

// These gauges join after the start-up ones, so without an explicit order they come last in the
// output.
void AgentGauges::RegisterMemGauges() {
  bool expected = false;
  // The exchange succeeds for exactly one caller, even when several threads arrive together; the
  // others return at once. The flag turns true before the loop runs, so MemGaugesRegistered() can
  // report true a moment before the last gauge is in the registry. It is not reset when a
  // registration fails, so there is no second attempt.
  if (!mem_registered_.compare_exchange_strong(expected, true)) return;
  for (std::shared_ptr<Collector> c : std::initializer_list<std::shared_ptr<Collector>>{
           MemUsed, MemFree, MemUsedPercent, MemFreePercent}) {
    MustRegister(registry_, std::move(c));
  }
}

}  // namespace agent::metrics
