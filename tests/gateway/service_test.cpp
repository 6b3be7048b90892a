// The gateway's gRPC services in-process, called through real gRPC stubs, writing to a real
// in-process remote-write receiver.
#include "gateway/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/file.h"
#include "gateway/receiver.h"
#include "support/temp_dir.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using testing::RemoteWriteReceiver;

// Runs the whole path in one process: stub, gRPC server, service, write client, receiver. The
// services take references to the client, the store, the counters and the table, so those are
// declared earlier and the server later, which makes the server go first at destruction.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiver has to run first, because its port, and with it the URL for the client, is
    // known only after Start.
    ASSERT_TRUE(rx_.Start().ok());
    WriteOptions opts;
    opts.url = rx_.Url();
    // Small enough that the test with 250 values has to be split.
    opts.max_batch_samples = 100;
    client_ = std::make_unique<RemoteWriteClient>(opts, counters_);
    ASSERT_TRUE(client_->Start().ok());
    ASSERT_TRUE(agent::WriteFile(dir_ / "assign.json", R"({"default": {
        "processes": [{"name": "sshd", "type": 1}], "ports": [22],
        "klog": [{"short": "oom", "pattern": "Out of memory"}]},
        "hosts": {"127.0.0.9": {"ports": [8080]}}})")
                    .ok());
    // The store is filled by an explicit Refresh here, before any service can be asked for
    // assignments.
    store_ = std::make_unique<AssignmentStore>(dir_ / "assign.json", dir_.path(), "http://x/");
    ASSERT_TRUE(store_->Refresh());
    transfer_ = std::make_unique<TransferService>(*client_, counters_, agents_);
    heartbeat_ = std::make_unique<HeartbeatService>(*store_, counters_, agents_);
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose; the number is written to port by BuildAndStart, so the
    // channel can be made only after it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(transfer_.get());
    b.RegisterService(heartbeat_.get());
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ && port > 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    tstub_ = zantor3::Transfer::NewStub(channel);
    hstub_ = zantor3::HeartBeater::NewStub(channel);
  }
  void TearDown() override {
    // The server stops before the client, since a call still running in a service may need it.
    // Calls not finished within 5 seconds are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    client_->Stop();
  }

  grpc::Status Update(const zantor3::TransferRequest& req, zantor3::TransferResponse* resp) {
    grpc::ClientContext ctx;
    // Without a deadline a call that never gets its answer would hang the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return tstub_->Update(&ctx, req, resp);
  }
  static void Add(zantor3::TransferRequest& req, const std::string& metric, const std::string& tags,
                  double value) {
    auto* v = req.add_metricvalues();
    v->set_metric(metric);
    v->set_endpoint("127.0.0.2");
    v->set_tags(tags);
    v->set_value(value);
    v->set_timestamp(1700000000);
    v->set_metrictype("gauge");
  }

  agent::testing::TempDir dir_;
  RemoteWriteReceiver rx_;
  Counters counters_;
  AgentTable agents_;
  std::unique_ptr<RemoteWriteClient> client_;
  std::unique_ptr<AssignmentStore> store_;
  std::unique_ptr<TransferService> transfer_;
  std::unique_ptr<HeartbeatService> heartbeat_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<zantor3::Transfer::Stub> tstub_;
  std::unique_ptr<zantor3::HeartBeater::Stub> hstub_;
};

TEST_F(ServiceTest, UpdateAnswersAfterTheStoreAndReportsWhatItRefused) {
  zantor3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("127.0.0.2");
  Add(req, "sys.host.mem.used", "kind=ram,broken", 42.5);
  Add(req, "", "", 1);  // no metric name: not a sample
  Add(req, "push.value", "app=x", 7);
  zantor3::TransferResponse resp;
  grpc::Status st = Update(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // total counts all values received, refused ones included: 3 in, 1 invalid, so 2 samples reach
  // the receiver.
  EXPECT_EQ(resp.total(), 3);
  EXPECT_EQ(resp.invalid(), 1);
  EXPECT_EQ(resp.sessionid(), "s-1");
  EXPECT_NE(resp.message().find("cannot be samples"), std::string::npos) << resp.message();
  // No waiting is needed: Update answers only after the store has, so the samples are already
  // there.
  auto samples = rx_.AcceptedSamples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].labels, "__name__=sys_host_mem_used,endpoint=127.0.0.2,kind=ram");
  EXPECT_EQ(samples[0].value, 42.5);
  EXPECT_EQ(samples[0].timestamp_ms, 1700000000000);
  // The tag "broken" has no "=", so it is dropped alone while its value is still stored. The value
  // without a metric name is counted apart, in values_invalid.
  EXPECT_EQ(counters_.tags_dropped.load(), 1);
  EXPECT_EQ(counters_.values_invalid.load(), 1);

  // A refusal is an answer, with the store's reason; an outage is UNAVAILABLE.
  rx_.SetPolicy([](const testing::Received&) {
    // A 400 means that the same data would be refused again, so the call succeeds and reports the
    // values as invalid.
    return RemoteWriteReceiver::Answer{400, "out of bounds"};
  });
  st = Update(req, &resp);
  ASSERT_TRUE(st.ok());
  // One value had no metric name and the store refused the other two, which makes 3.
  EXPECT_EQ(resp.invalid(), 3);
  EXPECT_NE(resp.message().find("out of bounds"), std::string::npos) << resp.message();
  rx_.SetPolicy([](const testing::Received&) {
    return RemoteWriteReceiver::Answer{503, "restarting"};
  });
  st = Update(req, &resp);
  // With a 503 nothing is known to be wrong with the data, so the call itself fails and the sender
  // can tell an outage from a refusal.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(st.error_message().find("503"), std::string::npos) << st.error_message();

  // A large call goes out in requests of at most max_batch_samples.
  rx_.SetPolicy(nullptr);
  zantor3::TransferRequest big;
  // The tag differs for each value, which gives 250 separate series.
  for (int i = 0; i < 250; ++i) Add(big, "m", "i=" + std::to_string(i), i);
  // The receiver has already counted the requests of the steps above, so only the difference tells
  // about this call.
  const int64_t before = rx_.requests();
  ASSERT_TRUE(Update(big, &resp).ok());
  EXPECT_EQ(resp.invalid(), 0);
  // 250 values at no more than 100 each go out as 100, 100 and 50.
  EXPECT_EQ(rx_.requests() - before, 3);
  // The calls above came from one ip, and the large one sets none, so it adds no agent.
  EXPECT_EQ(agents_.Current(std::time(nullptr)), 1);
}

TEST_F(ServiceTest, StringUpdateStoresNumbersAndCountsTheRest) {
  zantor3::TransferStringRequest req;
  // Blanks around a number and an exponent are accepted, so " 7 " is 7 and "1e3" is 1000; "abc"
  // and the empty text make the 2 invalid ones.
  for (const char* text : {"12.5", " 7 ", "abc", "", "1e3"}) {
    auto* v = req.add_metricvalues();
    v->set_metric("s.value");
    v->set_endpoint("h");
    v->set_value(text);
    v->set_timestamp(1700000000);
  }
  zantor3::TransferStringResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(tstub_->StringUpdate(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.total(), 5);
  EXPECT_EQ(resp.invalid(), 2);
  EXPECT_NE(resp.message().find("not numbers"), std::string::npos) << resp.message();
  auto samples = rx_.AcceptedSamples();
  ASSERT_EQ(samples.size(), 3u);
  // The accepted values keep their order, with the refused ones simply left out between them.
  EXPECT_EQ(samples[0].value, 12.5);
  EXPECT_EQ(samples[1].value, 7);
  EXPECT_EQ(samples[2].value, 1000);
  EXPECT_EQ(counters_.string_values_dropped.load(), 2);
}

TEST_F(ServiceTest, HeartbeatMethods) {
  {
    zantor3::MonitorItemsRequest req;
    req.set_ip("127.0.0.9");
    req.set_sessionid("m-1");
    zantor3::MonitorItemsResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(hstub_->MonitorItems(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.sessionid(), "m-1");
    ASSERT_EQ(resp.monitorports_size(), 1);
    // The host's own port replaces the default 22, while the process list, which the host does not
    // name, comes from the default.
    EXPECT_EQ(resp.monitorports(0), 8080u);
    ASSERT_EQ(resp.monitorprocesses_size(), 1);
  }
  {
    zantor3::KernelLogConfRequest req;
    // This address has no entry under "hosts", so it gets the default's klog list.
    req.set_ip("127.0.0.2");
    zantor3::KernelLogConfResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(hstub_->KernelLogConf(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.klogconfs_size(), 1);
    EXPECT_EQ(resp.klogconfs(0).shortname(), "oom");
  }
  // Two calls with different counts let the table checks below tell the number of heartbeats from
  // the count last sent.
  for (int count : {1, 2}) {
    zantor3::HeartbeatAliveRequest req;
    req.set_ip("127.0.0.2");
    req.set_count(count);
    zantor3::HeartbeatAliveResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(hstub_->HeartbeatAlive(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.count(), count);
    EXPECT_EQ(resp.ip(), "127.0.0.2");
    // The request sets no timestamp, so the one in the answer comes from the gateway.
    EXPECT_GT(resp.timestamp(), 1700000000);
  }
  {
    zantor3::ReportVersionRequest req;
    req.set_ip("127.0.0.2");
    req.set_version("2.4.4");
    req.set_sessionid("v-1");
    zantor3::ReportVersionResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(hstub_->ReportVersion(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.sessionid(), "v-1");
  }
  // A copy of the table, looked up only after count has shown that the key exists, because
  // operator[] would add an empty row.
  auto table = agents_.Snapshot();
  ASSERT_EQ(table.count("127.0.0.2"), 1u);
  EXPECT_EQ(table["127.0.0.2"].heartbeats, 2);
  EXPECT_EQ(table["127.0.0.2"].last_count, 2);
  EXPECT_EQ(table["127.0.0.2"].version, "2.4.4");
  EXPECT_EQ(table["127.0.0.2"].version_reports, 1);
  EXPECT_EQ(agents_.Current(std::time(nullptr)), 2);
  EXPECT_EQ(counters_.heartbeats.load(), 2);
}

}  // namespace
}  // namespace gateway
