// The agent's logger under the gateway's namespace: the gateway writes the same leveled lines.
#pragma once

#include "log/log.h"

namespace gateway {

using agent::DEBUGF;
using agent::ERRORF;
using agent::INFOF;
using agent::WARNF;

}  // namespace gateway
