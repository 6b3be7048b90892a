/*
 * Builds the five host collectors in place from one set of options, over the same registry and
 * kernel paths.
 */
#include "collectors/host.h"

namespace agent::collectors {

// Several members read o, so none of them may move out of it.
HostCollectors::HostCollectors(ConfigHolder& config, metrics::Registry& gauges, HostOptions o)
    : cpu(gauges, o.paths.proc_root),
      memload(gauges, o.paths.proc_root),
      df(config, gauges, o.paths.Mounts(), o.statfs, o.statfs_limit, o.pool),
      disk(config, gauges, o.paths.proc_root,
           o.kernel_release ? *o.kernel_release : sys::KernelRelease(), o.env ? *o.env : RealEnv()),
      net(config, gauges, o.paths.proc_root, o.paths.sys_root, o.env ? *o.env : RealEnv()) {}

}  // namespace agent::collectors
