// The registration in ZooKeeper (a real server): every node made with the name-service record,
// the wait for it, and the removal at the stop.
#include "gateway/registrar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/net.h"
#include "support/zk_server.h"

namespace gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(Registrar, RegistersEveryNodeAndRemovesThemAtTheStop) {
  auto& zk = agent::testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  Registrar r(zk.ConnStr(), {"/regtest/transfer", "/regtest/heartbeat"}, "127.0.0.2", 8433);
  const std::vector<std::string> nodes = r.Nodes();
  EXPECT_THAT(nodes,
              ElementsAre("/regtest/transfer/127.0.0.2:8433", "/regtest/heartbeat/127.0.0.2:8433"));
  r.Start();
  ASSERT_TRUE(r.WaitRegistered(seconds(30)));
  EXPECT_TRUE(r.registered());
  for (const std::string& node : nodes) {
    agent::Result<std::string> data = zk.Get(node);
    ASSERT_TRUE(data.ok()) << node << ": " << data.error();
    EXPECT_EQ(*data, agent::testing::NameNodeData("127.0.0.2", 8433)) << node;
  }
  r.Stop();
  EXPECT_FALSE(r.registered());
  for (const std::string& node : nodes) EXPECT_FALSE(zk.Exists(node)) << node;
}

TEST(Registrar, WaitRegisteredIsFalseWhileZooKeeperCannotBeReached) {
  // Nothing listens on the port: the registrar keeps trying, and the wait ends unregistered.
  const int port = agent::testing::FreePort();
  Registrar r("127.0.0.1:" + std::to_string(port), {"/regtest/none"}, "127.0.0.2", 8433);
  r.Start();
  EXPECT_FALSE(r.WaitRegistered(milliseconds(300)));
  EXPECT_FALSE(r.registered());
  r.Stop();
}

}  // namespace
}  // namespace gateway
