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
#include "upstream/batch.h"
#include "support/fake_upstream.h"
#include "support/log_capture.h"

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

// Runs a task to its end on `loop` (real time) and returns its result.
template <class T>
T AwaitOn(EventLoop& loop, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  Scope scope(loop);
  std::optional<T> out;
  scope.Spawn([](Task<T> t, std::optional<T>& out) -> Task<void> {
    T v = co_await t;
    out = std::move(v);
  }(std::move(task), out));
  loop.RunUntil([&] { return scope.Active() == 0; }, limit);
  EXPECT_TRUE(out.has_value()) << "the task did not complete in time";
  return std::move(out).value();
}

// The same for a task without a result.
inline void AwaitOn(EventLoop& loop, Task<void> task,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  Scope scope(loop);
  scope.Spawn(std::move(task));
  EXPECT_TRUE(loop.RunUntil([&] { return scope.Active() == 0; }, limit))
      << "the task did not complete in time";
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
