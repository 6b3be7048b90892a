// The upstream-sink binary: registration in a real ZooKeeper, what it records, its fail and
// reject switches, and the agent's own clients talking to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "discovery/name_service.h"
#include "name_node.pb.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/zk_server.h"
#include "upstream/hbs_client.h"
#include "upstream/outbound.h"
#include "upstream/transfer_client.h"
#include "upstream_fixture.h"

#ifndef SINK_BIN
#define SINK_BIN ""
#endif

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls every 20 ms on the steady clock, which a change of the system time doesn't move. The check
// after the loop catches a condition that came true during the last sleep, and gives a limit of
// zero one try.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return cond();
}

// A file that can't be opened gives an empty list, the same as an empty file, so a test must check
// the size before it indexes.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Values differ by position, 0.5, 1.5, 2.5 and so on, so a recorded line can be matched to its
// input. Tags are left unset.
std::vector<MetricValuePtr> Batch(int n) {
  std::vector<MetricValuePtr> out;
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<MetricValue>();
    v->Metric = "sys.host.load.1min";
    v->Endpoint = "127.0.0.2";
    v->Value = 0.5 + i;
    v->Timestamp = 1700000000;
    v->MetricType = "gauge";
    v->Frequency = 60;
    out.push_back(std::move(v));
  }
  return out;
}

// Runs the sink as a child process and steers it from outside: options and an assignment file at
// the start, signals while it runs, and its stderr and output files to see what it did. The steps
// build on each other, since the files grow through the whole test.
TEST(UpstreamSinkTest, RegistersRecordsAndFailsOnDemand) {
  ASSERT_STRNE(SINK_BIN, "") << "the sink binary was not built";
  auto& zk = testing::ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  // Clears what an earlier run may have left under this path, before the sink registers; an old
  // child would break the check for exactly one.
  ASSERT_TRUE(zk.Delete("/sinktest").ok());
  testing::LogCapture::Shared();

  std::string dir = testing::MakeTempDir("sink");
  testing::WriteAll(dir + "/assign.json", R"({
    "plugins":[{"Id":7,"Frequency":30,"ScriptName":"disk.sh","ScriptMD5":"0123","ScriptTimeout":10}],
    "processes":[{"ProcessName":"sshd","ProcessType":1}],
    "ports":[22,8080],
    "klog":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"}]})");
  // Port 0 lets the system pick a free one, so runs don't collide. The sink writes the port it got
  // to the file given by --port-file.
  testing::ChildProcess sink(
      {SINK_BIN, "--listen", "127.0.0.3:0", "--zk", zk.ConnStr(), "--register",
       "/sinktest/transfer,/sinktest/hbs", "--out", dir + "/values.jsonl", "--calls",
       dir + "/calls.jsonl", "--assign", dir + "/assign.json", "--port-file", dir + "/port"},
      dir);
  ASSERT_TRUE(sink.started());
  // Waits for the second of the two paths passed to --register. The port file and both
  // registrations are read right after this, so the test relies on them being ready once this line
  // appears.
  ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "registered /sinktest/hbs", seconds(20)))
      << sink.Stderr();
  int port = std::stoi(testing::ReadAll(dir + "/port"));
  std::string addr = "127.0.0.3:" + std::to_string(port);

  // The registration: an ephemeral child "<ip>:<port>" with the encoded record.
  auto kids = zk.Children("/sinktest/transfer");
  ASSERT_TRUE(kids.ok());
  EXPECT_THAT(*kids, ::testing::ElementsAre(addr));
  naming::NameNodeContent rec;
  ASSERT_TRUE(rec.ParseFromString(*zk.Get("/sinktest/transfer/" + addr)));
  EXPECT_EQ(rec.ip(), "127.0.0.3");
  EXPECT_EQ(rec.port(), static_cast<uint32_t>(port));

  // The agent's own pieces find it through the name service.
  GlobalConfig c;
  c.Ip = "127.0.0.2";
  c.Zk = zk.ConnStr();
  c.Transfer.Ns = "/sinktest/transfer";
  c.Heartbeat.Ns = "/sinktest/hbs";
  c.Transfer.Timeout = 5;
  c.Heartbeat.Timeout = 5;
  // A distinctive text, so that a search of the calls file at the end can't match it by chance.
  c.Transfer.Token = "sink-token-31337";
  ConfigHolder cfg(c);
  EventLoop loop;
  NameContainer names;
  zk::ZkConnPool pool(loop);
  UpstreamStats stats;
  Outbound out(loop, nullptr);
  // One cache for each client, so transfer and heartbeat connections are kept apart. Both are
  // declared outside the block below and outlive the clients that use them.
  GrpcCache tcache(loop, nullptr, loop.env()), hcache(loop, nullptr, loop.env());
  {
    NameService ns(loop, cfg, names, pool);
    // Must finish before the clients are used: it fills names, from which they look up their
    // servers.
    testing::AwaitOn(loop, ns.InitNameService());
    ASSERT_EQ(*names.InstanceAddr("transferns"), addr);
    TransferClient transfer_client(out, cfg, names, tcache, stats);
    HbsClient hbs_client(out, cfg, names, hcache, stats, loop.env());
    auto update = [&](std::vector<MetricValuePtr> values, int attempt) {
      return testing::AwaitOn(
          loop, transfer_client.Send(Cluster::kMain, testing::Encode(std::move(values)), attempt));
    };
    // Lets the test write each heartbeat call as a plain function that returns the finished
    // result. It holds references, so it must not outlive loop and hbs_client.
    struct {
      EventLoop& loop;
      HbsClient& c;
      Result<zantor3lite::MonitorItemsResponse> MinePlugins(std::string ip) {
        return testing::AwaitOn(loop, c.MinePlugins(std::move(ip)));
      }
      Result<zantor3lite::KernelLogConfResponse> MineKernelLogKeywords(std::string ip) {
        return testing::AwaitOn(loop, c.MineKernelLogKeywords(std::move(ip)));
      }
      Result<zantor3lite::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t n, std::string ip) {
        return testing::AwaitOn(loop, c.MineHeartbeatAlive(n, std::move(ip)));
      }
      Status ReportVersion(std::string ip, std::string v) {
        return testing::AwaitOn(loop, c.ReportVersion(std::move(ip), std::move(v)));
      }
    } hbs{loop, hbs_client};

    ASSERT_TRUE(update(Batch(3), 0).ok());
    auto lines = Lines(dir + "/values.jsonl");
    // One line per value, not per request. lines[1] is the value with i = 1, hence 1.5, and it has
    // no Tags key because the tags were empty.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[1],
        R"({"Metric":"sys.host.load.1min","Endpoint":"127.0.0.2","Value":1.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");

    auto items = hbs.MinePlugins("127.0.0.2");
    ASSERT_TRUE(items.ok()) << items.error();
    ASSERT_EQ(items->monitoritems_size(), 1);
    EXPECT_EQ(items->monitoritems(0).scriptname(), "disk.sh");
    EXPECT_EQ(items->monitorprocesses(0).processname(), "sshd");
    EXPECT_EQ(items->monitorports_size(), 2);
    auto klog = hbs.MineKernelLogKeywords("127.0.0.2");
    ASSERT_TRUE(klog.ok());
    EXPECT_EQ(klog->klogconfs(0).content(), "Out of memory");
    EXPECT_TRUE(hbs.MineHeartbeatAlive(4, "127.0.0.2").ok());
    EXPECT_TRUE(hbs.ReportVersion("127.0.0.2", "2.4.4").ok());

    // Fail switch.
    sink.Signal(SIGUSR1);
    // A signal is handled at some later moment, so the test waits for the sink's own message; a
    // call sent too early could still be answered in the old mode.
    ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "fail mode on", seconds(5)));
    Status failed = update(Batch(1), 0);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), HasSubstr("code = Unavailable"));
    EXPECT_FALSE(hbs.MineHeartbeatAlive(5, "127.0.0.2").ok());
    sink.Signal(SIGUSR1);
    // The same signal switches the mode back. The text differs from the one above, so the earlier
    // message can't satisfy this wait.
    ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "fail mode off", seconds(5)));
    EXPECT_TRUE(update(Batch(1), 1).ok());

    // Reject switch.
    sink.Signal(SIGUSR2);
    ASSERT_TRUE(sink.WaitForText(sink.stderr_path(), "reject mode on", seconds(5)));
    // Built by hand with a token of its own, different from the configured one, so that the calls
    // file can be searched for both.
    zantor3lite::TransferRequest push;
    push.set_token("pusher-token");
    for (int i = 0; i < 2; ++i) {
      auto* v = push.add_metricvalues();
      v->set_metric("app.x");
      v->set_endpoint("127.0.0.2");
      v->set_timestamp(1700000000);
    }
    // The request is passed by address, so it must stay alive until the call has finished; waiting
    // here ensures that.
    auto r = testing::AwaitOn(loop, transfer_client.ThirdPartUpload(Cluster::kMain, &push, 0));
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.res_info["RetCode"].number, kRetAllInvalid);
    // Three values from the first batch plus one sent after fail mode went off. Neither the failed
    // batch nor the two rejected values added a line.
    EXPECT_EQ(Lines(dir + "/values.jsonl").size(), 4u) << "rejected values are not recorded";
    // Shuts down while the loop can still run: the tasks are told to stop and the connections
    // closed, then the loop turns until the name service has no task left, for five seconds at
    // most. The objects they use go out of scope right after.
    ns.Stop();
    out.Stop();
    tcache.CloseAll();
    hcache.CloseAll();
    loop.RunUntil([&] { return ns.ActiveTasks() == 0; }, seconds(5));
  }

  // Every call was recorded, never with a token.
  std::string calls = testing::ReadAll(dir + "/calls.jsonl");
  // The text ends at the opening quote of SessionId, since the id changes from call to call.
  EXPECT_THAT(calls,
              HasSubstr(R"("Method":"Update","Outcome":"ok","Values":3,"Request":{"SessionId":")"));
  EXPECT_THAT(calls, HasSubstr(R"("Method":"HeartbeatAlive","Outcome":"failed")"));
  EXPECT_THAT(
      calls,
      HasSubstr(
          R"("Method":"ReportVersion","Outcome":"ok","Request":{"Ip":"127.0.0.2","Version":"2.4.4")"));
  EXPECT_THAT(calls, HasSubstr(R"("Outcome":"rejected")"));
  // Both tokens were really sent, so their absence shows that the sink leaves them out of its
  // records.
  EXPECT_THAT(calls, Not(HasSubstr("sink-token-31337")));
  EXPECT_THAT(calls, Not(HasSubstr("pusher-token")));

  // Stopping removes the registration.
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(seconds(10)), 0);
  // Polled instead of checked once, because the removal may become visible only a little after the
  // process has ended.
  EXPECT_TRUE(Eventually([&] { return zk.Children("/sinktest/transfer")->empty(); }));
}

// Tells two kinds of failure apart by exit code: 2 with the usage text for an unknown option, 1
// for an option that is valid but names a file that can't be parsed.
TEST(UpstreamSinkTest, RejectsBadArguments) {
  ASSERT_STRNE(SINK_BIN, "");
  std::string dir = testing::MakeTempDir("sink-args");
  testing::ChildProcess bad({SINK_BIN, "--no-such-flag"}, dir);
  EXPECT_EQ(bad.Wait(seconds(10)), 2);
  EXPECT_THAT(bad.Stderr(), HasSubstr("usage: upstream-sink"));
  testing::WriteAll(dir + "/assign.json", "{not json");
  // No --zk or --register is passed, so the test needs no ZooKeeper and the error must come from
  // the assignment file.
  testing::ChildProcess broken({SINK_BIN, "--assign", dir + "/assign.json"}, dir);
  EXPECT_EQ(broken.Wait(seconds(10)), 1);
  EXPECT_THAT(broken.Stderr(), HasSubstr("assignments"));
}

}  // namespace
}  // namespace agent
