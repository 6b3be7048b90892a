/*
 * Reads a cluster's addresses from the name service and uses them to sweep a connection cache.
 * Records with the same address and port merge into one entry.
 */
#include "upstream/servers.h"

#include "base/text.h"
#include "log/log.h"

namespace agent {

Result<std::set<std::string>> GetAllServiceAddr(const NameContainer& names,
                                                const std::string& short_name) {
  Result<std::vector<NameNodeContent>> recs = names.GetNameBatch(short_name);
  if (!recs.ok()) return Error{recs.error()};
  std::set<std::string> out;
  for (const auto& r : *recs) out.insert(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

void ClearExpireConns(GrpcCache& cache, const NameContainer& names, const std::string& short_name) {
  Result<std::set<std::string>> live = GetAllServiceAddr(names, short_name);
  // Returning here keeps a failed lookup from passing for an empty cluster, which would close
  // every idle connection in the cache.
  if (!live.ok()) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.error());
    return;
  }
  std::vector<std::string> expired = cache.SweepExcept(*live);
  if (!expired.empty())
    INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", BracketList(expired));
}

}  // namespace agent
