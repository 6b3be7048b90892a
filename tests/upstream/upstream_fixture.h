// Shared pieces of the upstream tests: a configuration, a name container filled by hand, and
// in-process servers on 127.0.0.x.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "support/fake_upstream.h"
#include "support/log_capture.h"
#include "support/loop_testing.h"
#include "upstream/batch.h"

namespace agent::testing {

inline NameNodeContent Record(const std::string& ip, int port) {
  NameNodeContent r;
  r.set_ip(ip);
  r.set_port(static_cast<uint32_t>(port));
  return r;
}

// Registers the servers under the short name, as a fetch from ZooKeeper would.
inline void Register(NameContainer& names, const std::string& short_name,
                     const std::vector<const FakeUpstream*>& servers) {
  std::vector<std::string> paths;
  std::vector<NameNodeContent> recs;
  for (const auto* s : servers) {
    paths.push_back("/" + short_name + "/" + s->Addr());
    recs.push_back(Record(s->ip(), s->port()));
  }
  names.SetNameBatch(short_name, paths, recs);
}

// A batch of values encoded for the wire.
inline std::shared_ptr<const EncodedBatch> Encode(std::vector<MetricValuePtr> values) {
  return std::make_shared<const EncodedBatch>(
      std::make_shared<const std::vector<MetricValuePtr>>(std::move(values)));
}

inline GlobalConfig TestConfig() {
  GlobalConfig c;
  c.Ip = "127.0.0.2";
  c.Transfer.Timeout = 5;
  c.Transfer.Token = "5038172946";
  c.Heartbeat.Timeout = 5;
  return c;
}

}  // namespace agent::testing
