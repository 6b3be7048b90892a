/*
 * Maps short names to ZooKeeper paths and paths to decoded address records, and picks one instance
 * at random for a caller. SetNameBatch replaces the path list of a name and SetName appends to it;
 * lookups go from the name to a path in MapNameValues, then to its record in MapNNC. The methods
 * that touch these maps assert that they run on the loop and take no lock. Nothing here erases
 * from MapNNC, so a record outlasts the lists that named it.
 */
#include "discovery/name_container.h"

#include <map>
#include <mutex>

#include "base/json.h"
#include "base/rand.h"
#include "log/log.h"

namespace agent {

Result<ServerInstance> NameContainer::GetName(const std::string& short_name) const {
  bound_.AssertOnLoop("NameContainer");
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return Error{"shortname to zk node empty"};
  const std::vector<std::string>& paths = it->second;
  if (paths.empty()) return Error{"shortname length to zk node empty"};
  // The list size is the bound given to RandInt, so the emptiness check must come first. A path
  // listed twice has two chances to be picked.
  const std::string& path = paths[static_cast<size_t>(RandInt(static_cast<int64_t>(paths.size())))];
  if (path.empty()) {
    ERRORF("[name_container]no full name for short name %s", short_name);
    return Error{"no full name"};
  }
  auto rec = MapNNC.find(path);
  if (rec == MapNNC.end()) {
    ERRORF("[name_container]no name node content for full name %s", path);
    return Error{"no name node"};
  }
  return ServerInstance{rec->second.ip(), static_cast<int64_t>(rec->second.port())};
}

// Turns the error of GetName into a log line, for callers that only need to know whether there is
// an instance.
std::optional<ServerInstance> NameContainer::GetInstance(const std::string& short_name) const {
  Result<ServerInstance> r = GetName(short_name);
  if (!r.ok()) {
    ERROR(r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

std::optional<std::string> NameContainer::InstanceAddr(const std::string& short_name) const {
  std::optional<ServerInstance> inst = GetInstance(short_name);
  // A record may exist with an empty ip or port 0; neither can be dialled, so both count as no
  // address.
  if (!inst || inst->ip.empty() || inst->port == 0) return std::nullopt;
  return inst->ip + ":" + std::to_string(inst->port);
}

Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& short_name) const {
  bound_.AssertOnLoop("NameContainer");
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return Error{"shortname to zk node empty"};
  if (it->second.empty()) return Error{"shortname length to zk node empty"};
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& path : it->second) {
    auto rec = MapNNC.find(path);
    // A path without a record yields a default one, which keeps the result as long as the path
    // list and in its order.
    out.push_back(rec == MapNNC.end() ? NameNodeContent() : rec->second);
  }
  return out;
}

void NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& paths,
                                 const std::vector<NameNodeContent>& records) {
  bound_.AssertOnLoop("NameContainer");
  // Creates the entry even when nothing is stored below, so a later GetName reports an empty list
  // rather than an unknown name.
  std::vector<std::string>& list = MapNameValues[short_name];
  list.clear();
  if (paths.empty() || records.empty()) return;
  // The two lists run in parallel; a shorter record list limits the pairs taken.
  size_t n = std::min(paths.size(), records.size());
  // With three paths and two records, the third path is dropped and not listed.
  for (size_t k = 0; k < n; ++k) {
    MapNNC[paths[k]] = records[k];
    list.push_back(paths[k]);
  }
}

// Appends without looking for duplicates: a repeated path gets its record overwritten and is
// listed twice.
void NameContainer::SetName(const std::string& short_name, const std::string& full_name,
                            const NameNodeContent& record) {
  bound_.AssertOnLoop("NameContainer");
  MapNNC[full_name] = record;
  MapNameValues[short_name].push_back(full_name);
}

// Keeps the name with an empty list, and adds it if it was unknown.
void NameContainer::ClearNameValues(const std::string& short_name) {
  bound_.AssertOnLoop("NameContainer");
  MapNameValues[short_name].clear();
}

Result<NameNodeContent> NameContainer::Decode(const std::string& data) {
  NameNodeContent rec;
  // The partial parse accepts data without its required fields, so the checks below can name them;
  // with both absent the text reads "ip, port".
  if (!rec.ParsePartialFromString(data))
    return Error{"proto: cannot parse invalid wire-format data"};
  // The lite runtime cannot name missing fields itself.
  std::string missing;
  if (!rec.has_ip()) missing = "ip";
  if (!rec.has_port()) missing += missing.empty() ? "port" : ", port";
  if (!missing.empty()) return Error{"proto: required field " + missing + " not set"};
  return rec;
}

std::string NameContainer::Dump() const {
  // Copied into ordered maps, so keys come out sorted and equal contents give equal text.
  std::map<std::string, std::string> nnc;
  std::map<std::string, std::vector<std::string>> values;
  {
    bound_.AssertOnLoop("NameContainer");
    for (const auto& [path, rec] : MapNNC) nnc[path] = rec.ip() + ":" + std::to_string(rec.port());
    for (const auto& [name, paths] : MapNameValues) values[name] = paths;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("MapNNC");
  json::EncodeValue(w, nnc);
  w.Key("MapNameValues");
  json::EncodeValue(w, values);
  w.EndObject();
  return w.Take();
}

}  // namespace agent
