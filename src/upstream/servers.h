// The registered servers of a cluster as the connection caches see them.
#pragma once

#include <set>
#include <string>

#include "base/result.h"
#include "discovery/name_container.h"
#include "upstream/grpc_cache.h"

namespace agent {

// "ip:port" of every server registered under the short name (the name service's error when it
// has none).
Result<std::set<std::string>> GetAllServiceAddr(const NameContainer& names,
                                                const std::string& short_name);

// One pass of a cache's sweeper: closes the idle connections of every address that is no longer
// registered under `short_name`. A name-service failure skips the pass (logged).
void ClearExpireConns(GrpcCache& cache, const NameContainer& names, const std::string& short_name);

}  // namespace agent
