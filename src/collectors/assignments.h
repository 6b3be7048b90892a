// What the heartbeat server assigns this host to watch, beside its plugins: the processes
// (MonitorProcesses) and the ports (MonitorPorts) of its latest plugin-list answer. The plugin
// synchroniser replaces each list whole; the process and port collectors take the list of the
// moment at the start of a pass and work on that snapshot. Both lists are empty until the first
// answer. Loop thread only (the synchroniser and the collectors run on the event loop); a pool
// job works on the snapshot taken on the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zantor3_lite.pb.h"

namespace agent {

using MonitorProcessList = std::vector<zantor3lite::MonitorProcess>;
using PortList = std::vector<uint32_t>;

class Assignments {
 public:
  Assignments()
      : processes_(std::make_shared<const MonitorProcessList>()),
        ports_(std::make_shared<const PortList>()) {}
  Assignments(const Assignments&) = delete;
  Assignments& operator=(const Assignments&) = delete;

  std::shared_ptr<const MonitorProcessList> Processes() const { return processes_; }
  std::shared_ptr<const PortList> Ports() const { return ports_; }
  void SetProcesses(MonitorProcessList list) {
    processes_ = std::make_shared<const MonitorProcessList>(std::move(list));
  }
  void SetPorts(PortList list) { ports_ = std::make_shared<const PortList>(std::move(list)); }

 private:
  std::shared_ptr<const MonitorProcessList> processes_;
  std::shared_ptr<const PortList> ports_;
};

}  // namespace agent
