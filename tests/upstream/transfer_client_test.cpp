// The five transfer calls against real in-process gRPC servers.
#include "upstream/transfer_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "messages/log_forms.h"
#include "messages/text_form.h"
#include "support/net.h"
#include "upstream_fixture.h"

namespace agent {
namespace {

using testing::FakeUpstream;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

// Runs one transfer client against in-process gRPC servers and checks what each call returns, what
// the server received, and the counters, cached connections and log lines it leaves behind. Tests
// start servers on loopback addresses, register them by hand under "transferns" for the main
// cluster or "transfergray" for the gray one, and run a call to its end through the fixture's
// synchronous wrappers. Config, names, cache and counters are shared by the calls of one test, so
// later expectations build on earlier calls. The log capture is shared more widely, so tests that
// read it take a mark first and look only at what follows.
std::vector<MetricValuePtr> Batch(int n, const std::string& metric = "sys.host.cpu.usage") {
  std::vector<MetricValuePtr> out;
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<MetricValue>();
    v->Metric = metric;
    v->Endpoint = "127.0.0.2";
    v->Tags = "cpu=cpu" + std::to_string(i);
    v->Value = i * 1.5;
    v->Timestamp = 1700000000 + i;
    v->MetricType = "gauge";
    v->Frequency = 60;
    out.push_back(std::move(v));
  }
  return out;
}

// Builds a request as a third-party caller would hand it over: values and token are set, while Ip
// and session identifier stay empty so that a test can see what the client fills in. With n = 0 or
// an empty token it leads to the early returns.
zantor3lite::TransferRequest PushRequest(int n, const std::string& token) {
  zantor3lite::TransferRequest req;
  for (int i = 0; i < n; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("app.requests");
    v->set_endpoint("127.0.0.2");
    v->set_value(i);
    v->set_timestamp(1700000000);
  }
  req.set_token(token);
  return req;
}

// The pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b, and takes
// lower-case hex only. regex_match needs the whole string to fit, so surrounding text makes it
// fail.
bool IsUuidV4(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Members are built in the order they are declared, whatever the initializer list says: the loop
// before the pool and cache that use it, and the client last because it takes config, names, cache
// and counters. Keep that order when adding members; destruction runs the other way, so the client
// goes before the things it was given.
class TransferClientTest : public ::testing::Test {
 protected:
  TransferClientTest()
      : cfg_(testing::TestConfig()),
        cache_(loop_, &pool_, loop_.env()),
        client_(out_, cfg_, names_, cache_, stats_) {}

  // Changes the config after the client was built. The tests rely on the next call seeing the new
  // address, timeout or token without a new client.
  void SetConfig(const std::function<void(GlobalConfig&)>& f) { cfg_.Update(f); }

  // The calls, each run to its end on the loop.
  Status Update(std::vector<MetricValuePtr> values, int attempt) {
    // Attempt 0 is a first try and 1 a repeated one; the number matters because the request is
    // expected in the log for attempt 0 but not for attempt 1.
    return Await(client_.Send(Cluster::kMain, testing::Encode(std::move(values)), attempt));
  }
  Status UpdateGray(std::vector<MetricValuePtr> values) {
    return Await(client_.Send(Cluster::kGray, testing::Encode(std::move(values)), 0));
  }
  Status StringUpdate(std::vector<zantor3lite::TransferStringRequest::MetricValue> values) {
    return Await(client_.StringUpdate(std::move(values)));
  }
  // The request goes in by pointer because the client may write to it, filling in a missing Ip or
  // session. Awaiting the call here keeps the caller's object alive until the client is done with
  // it.
  ThirdPartResult ThirdPartUpload(zantor3lite::TransferRequest& req, int retry) {
    return Await(client_.ThirdPartUpload(Cluster::kMain, &req, retry));
  }
  ThirdPartResult ThirdPartGrayUpload(zantor3lite::TransferRequest& req, int retry) {
    return Await(client_.ThirdPartUpload(Cluster::kGray, &req, retry));
  }
  template <class T>
  T Await(Task<T> t) {
    return testing::AwaitOn(loop_, std::move(t));
  }

  LogCapture& log_ = LogCapture::Shared();
  EventLoop loop_;
  WorkPool pool_{loop_, 1, "test-pool"};
  Outbound out_{loop_, &pool_};
  NameContainer names_;
  ConfigHolder cfg_;
  GrpcCache cache_;
  UpstreamStats stats_;
  TransferClient client_;
};

TEST_F(TransferClientTest, UpdateSendsTheBatchAndCountsSuccess) {
  FakeUpstream a("127.0.0.2");
  // The latency counters are expected to repeat this figure from the reply, not a measured time,
  // which is why they can be compared for equality.
  a.SetLatency(7);
  testing::Register(names_, "transferns", {&a});

  ASSERT_TRUE(Update(Batch(3), 0).ok());
  auto got = a.Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), "127.0.0.2");
  EXPECT_EQ(got[0].token(), "5038172946");
  EXPECT_TRUE(IsUuidV4(got[0].sessionid())) << got[0].sessionid();
  ASSERT_EQ(got[0].metricvalues_size(), 3);
  EXPECT_EQ(got[0].metricvalues(2).tags(), "cpu=cpu2");
  // The third value is 2 * 1.5 = 3.0, which a double holds exactly, so plain equality works.
  EXPECT_EQ(got[0].metricvalues(2).value(), 3.0);
  EXPECT_EQ(got[0].metricvalues(2).frequency(), 60);
  // Success is counted in values, not in calls: 3 here, and the batches of 2 and 1 below bring it
  // to 6.
  EXPECT_EQ(stats_.TransferSuccessNum, 3);
  EXPECT_EQ(stats_.TransferCurrentLatency, 7);
  EXPECT_EQ(stats_.TransferMaxLatency, 7);
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 1);

  // Steady state: the cached connection carries the next calls; the maximum only rises.
  a.SetLatency(3);
  ASSERT_TRUE(Update(Batch(2), 1).ok());
  a.SetLatency(9);
  ASSERT_TRUE(Update(Batch(1), 0).ok());
  EXPECT_EQ(stats_.TransferSuccessNum, 6);
  EXPECT_EQ(stats_.TransferCurrentLatency, 9);
  EXPECT_EQ(stats_.TransferMaxLatency, 9);
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 1);
  // The server saw a single peer over three calls, which confirms the reuse from the other side
  // and not just by the client's own counter.
  EXPECT_EQ(a.Peers().size(), 1u);

  auto all = a.Updates();
  ASSERT_EQ(all.size(), 3u);
  std::set<std::string> sessions;
  for (const auto& r : all) sessions.insert(r.sessionid());
  EXPECT_EQ(sessions.size(), 3u) << "a fresh session identifier per call";
}

TEST_F(TransferClientTest, UpdateLogsTheRequestOnlyOnAFirstAttempt) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  size_t mark = log_.Mark();
  // The metric names differ between the two calls so that the captured text tells which of them
  // logged its body.
  ASSERT_TRUE(Update(Batch(1, "first.attempt.metric"), 0).ok());
  ASSERT_TRUE(Update(Batch(1, "second.attempt.metric"), 1).ok());
  std::string text = log_.Since(mark);
  EXPECT_THAT(text,
              HasSubstr("[DEBUG][grpc][Update] request to transfer: " + a.Addr() + ",body: "));
  EXPECT_THAT(text, HasSubstr("first.attempt.metric"));
  EXPECT_THAT(text, Not(HasSubstr("second.attempt.metric")));
  // The expected text stops after the opening quote of SessionId because the identifier is new for
  // each call and cannot be written down here.
  EXPECT_THAT(text,
              HasSubstr("[grpc][Update] response from transfer: " + a.Addr() +
                        R"(,body: {"Total":1,"Invalid":0,"Latency":0,"Message":"","SessionId":")"));
}

// No server is registered, so a lookup would fail. Success therefore shows that an empty batch
// returns before it, and the empty log that it does so silently.
TEST_F(TransferClientTest, EmptyBatchSucceedsWithoutLookupOrConnection) {
  size_t mark = log_.Mark();
  EXPECT_TRUE(Update(Batch(0), 0).ok());
  EXPECT_TRUE(cache_.GetConnNums().empty());
  EXPECT_EQ(log_.Since(mark), "");
}

// Nothing is registered under either short name, so the calls can succeed only through the
// configured address.
TEST_F(TransferClientTest, FixedAddressReplacesTheNameService) {
  FakeUpstream fixed("127.0.0.3");
  SetConfig([&](GlobalConfig& c) { c.Transfer.Addr = fixed.Addr(); });
  ASSERT_TRUE(Update(Batch(2), 0).ok());
  ASSERT_TRUE(StringUpdate({}).ok());
  auto req = PushRequest(1, "t");
  EXPECT_TRUE(ThirdPartUpload(req, 0).status.ok());
  // The batch and the third-party upload arrive through the same server method, hence two here;
  // the string call is recorded apart.
  EXPECT_EQ(fixed.Updates().size(), 2u);
  EXPECT_EQ(fixed.StringUpdates().size(), 1u);

  // The gray calls never use the fixed address.
  Status g = UpdateGray(Batch(1));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "get UpdateGary addr from zk failed");
}

TEST_F(TransferClientTest, NoServerFailsBeforeAnyConnectionEvenWithIdleOnes) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  ASSERT_TRUE(Update(Batch(1), 0).ok());
  ASSERT_EQ(cache_.GetConnNums().at(a.Addr()), 1);
  // Empties the name's server list while the server itself stays up with an idle connection to it.
  // A failure after this can only come from the lookup, which must not be bypassed by using the
  // cached connection.
  names_.SetNameBatch("transferns", {}, {});
  size_t mark = log_.Mark();
  Status s = Update(Batch(1), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "get transfer addr from zk failed");
  EXPECT_EQ(a.Updates().size(), 1u);
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[ERROR][grpc][Update] get transfer addr from zk failed:"));
  EXPECT_EQ(cache_.GetConnNums().at(a.Addr()), 1) << "the idle connection stays unused";
}

TEST_F(TransferClientTest, FailedUpdateDropsTheServersIdleConnections) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  // Two idle connections to A.
  {
    // Both connections are held at once, so the second request cannot be given the first one. They
    // go back to the cache at the end of the block, which leaves two idle ones for the failing
    // call to clear.
    auto t1 = cache_.GetOneConn(a.Addr());
    auto t2 = cache_.GetOneConn(a.Addr());
    ASSERT_TRUE(t1.ok() && t2.ok());
  }
  ASSERT_EQ(cache_.GetConnNums().at(a.Addr()), 2);
  a.SetFail(true);
  size_t mark = log_.Mark();
  Status s = Update(Batch(2), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), HasSubstr("code = Unavailable"));
  EXPECT_THAT(log_.Since(mark), HasSubstr("[ERROR][grpc][Update] sender to transfer: " + a.Addr() +
                                          " failed: rpc error: code = Unavailable"));
  EXPECT_TRUE(cache_.GetConnNums().empty()) << "entry and every idle connection gone";
  EXPECT_EQ(stats_.TransferSuccessNum, 0);

  // The second attempt dials afresh.
  a.SetFail(false);
  // The count is taken as a baseline, so the check does not depend on what earlier dials added.
  // One more afterwards means the retry found nothing to reuse.
  int64_t created = stats_.TransferCreateGrpcConnections;
  ASSERT_TRUE(Update(Batch(2), 1).ok());
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, created + 1);
}

TEST_F(TransferClientTest, DeadlineComesFromTransferTimeout) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  // Zero and negative timeouts do not mean "no limit": the deadline has already passed when the
  // call begins, so it must fail at once.
  for (int64_t timeout : {0, -3}) {
    SetConfig([&](GlobalConfig& c) { c.Transfer.Timeout = timeout; });
    auto start = std::chrono::steady_clock::now();
    Status s = Update(Batch(1), 0);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), HasSubstr("DeadlineExceeded"));
    // The bound of one second tells an immediate failure from one that waited, for instance for
    // the 5 seconds of the test config.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(StringUpdate({}).ok());
    auto req = PushRequest(1, "t");
    EXPECT_EQ(ThirdPartUpload(req, 0).res_info["RetCode"].number, kRetCallFailed);
  }
  // Two rounds of three calls, and none of the six reached the server.
  EXPECT_EQ(a.Calls(), 0);
  // A call slower than its deadline fails too.
  SetConfig([&](GlobalConfig& c) { c.Transfer.Timeout = 1; });
  // The timeout is in seconds, so with 1 a reply held back for 1500 ms comes half a second too
  // late.
  a.SetDelay(std::chrono::milliseconds(1500));
  Status s = Update(Batch(1), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), HasSubstr("DeadlineExceeded"));
}

TEST_F(TransferClientTest, StringUpdateSendsTextValuesOnAFreshConnection) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  zantor3lite::TransferStringRequest::MetricValue v;
  v.set_metric("app.state");
  v.set_endpoint("127.0.0.2");
  v.set_value("running");
  v.set_timestamp(1700000000);
  size_t mark = log_.Mark();
  // Two calls in a row, because a single one could not show the difference: through the cache the
  // second would reuse the first connection and the server would see one peer instead of two.
  ASSERT_TRUE(StringUpdate({v, v}).ok());
  ASSERT_TRUE(StringUpdate({v}).ok());
  auto got = a.StringUpdates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].metricvalues_size(), 2);
  EXPECT_EQ(got[0].metricvalues(0).value(), "running");
  EXPECT_EQ(got[0].token(), "5038172946");
  EXPECT_EQ(got[0].ip(), "127.0.0.2");
  EXPECT_EQ(a.Peers().size(), 2u) << "one connection per call";
  EXPECT_TRUE(cache_.GetConnNums().empty()) << "nothing cached";
  // Text values are not added to the counter of the regular batches.
  EXPECT_EQ(stats_.TransferSuccessNum, 0);
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][StringUpdate] request to transfer: " + a.Addr() +
                              R"(,body: {"sessionid":")"));
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("metricvalues":[{"metric":"app.state","endpoint":"127.0.0.2","tags":"","value":"running","timestamp":1700000000})"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][StringUpdate] response from transfer: " + a.Addr()));

  a.SetFail(true);
  mark = log_.Mark();
  EXPECT_FALSE(StringUpdate({v}).ok());
  EXPECT_THAT(
      log_.Since(mark),
      HasSubstr("[ERROR][grpc][StringUpdate] sender to transfer: " + a.Addr() + " failed: "));
}

// Only the main cluster has a server at first, so a gray call that fell back to it would succeed
// and be noticed here.
TEST_F(TransferClientTest, UpdateGrayGoesToTheGrayClusterOnly) {
  FakeUpstream main("127.0.0.2"), gray("127.0.0.3");
  testing::Register(names_, "transferns", {&main});
  size_t mark = log_.Mark();
  Status s = UpdateGray(Batch(1));
  ASSERT_FALSE(s.ok());
  // The returned error and the log line below are worded differently, and both are compared letter
  // by letter, including the spelling UpdateGary. A change of either text in the client has to be
  // made here too.
  EXPECT_EQ(s.error(), "get UpdateGary addr from zk failed");
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[ERROR][grpc][UpdateGary] get transfer addr from zk failed:"));

  testing::Register(names_, "transfergray", {&gray});
  mark = log_.Mark();
  ASSERT_TRUE(UpdateGray(Batch(4)).ok());
  ASSERT_TRUE(UpdateGray(Batch(1)).ok());
  EXPECT_EQ(gray.Updates().size(), 2u);
  EXPECT_EQ(gray.Updates()[0].metricvalues_size(), 4);
  EXPECT_EQ(gray.Updates()[0].token(), "5038172946");
  EXPECT_EQ(main.Calls(), 0);
  EXPECT_TRUE(cache_.GetConnNums().empty());
  EXPECT_EQ(stats_.TransferSuccessNum, 0);
  std::string text = log_.Since(mark);
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][UpdateGary] request to transfer: " + gray.Addr()));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][UpdateGary] response from transfer: " + gray.Addr()));

  gray.SetFail(true);
  EXPECT_FALSE(UpdateGray(Batch(1)).ok());
}

// ---------------------------------------------------------------------------
// Third-party uploads

std::string ResJson(const ResInfo& r) { return json::Encode(r); }

// The empty request runs before a server is registered, so its success shows that missing values
// are noticed ahead of the lookup. Each later case supplies what the earlier ones lacked and stops
// at another return code, ending with a call that succeeds.
TEST_F(TransferClientTest, ThirdPartUploadReturnCodes) {
  FakeUpstream a("127.0.0.2");

  // No values: success with 110104.
  auto empty = PushRequest(0, "t");
  empty.set_sessionid("caller-session");
  auto r = ThirdPartUpload(empty, 0);
  EXPECT_TRUE(r.status.ok());
  // Comparing the whole table as one string also checks which keys are absent, which single
  // lookups would miss. The keys stand in alphabetical order in the expected text.
  EXPECT_EQ(
      ResJson(r.res_info),
      R"({"Message":"empty point","RetCode":110104,"SessionId":"caller-session","Total":0,"Valid":0})");

  // No transfer server.
  auto req = PushRequest(2, "t");
  r = ThirdPartUpload(req, 0);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "get transfer addr from zk failed");
  EXPECT_EQ(
      ResJson(r.res_info),
      R"({"Message":"get transfer addr from zk failed","RetCode":110105,"SessionId":"","Total":2,"Valid":0})");

  testing::Register(names_, "transferns", {&a});

  // No token: Ip and SessionId are filled in place first.
  auto notoken = PushRequest(2, "");
  r = ThirdPartUpload(notoken, 0);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "Third part request token is empty");
  EXPECT_EQ(r.res_info["RetCode"].number, 110107);
  EXPECT_EQ(r.res_info["Message"].text, "Third part request token is empty");
  EXPECT_EQ(notoken.ip(), "127.0.0.2");
  EXPECT_TRUE(IsUuidV4(notoken.sessionid()));
  EXPECT_EQ(r.res_info["SessionId"].text, "") << "the table shows the session as received";
  EXPECT_EQ(a.Calls(), 0);

  // The call fails.
  a.SetFail(true);
  // Takes a fresh request, since a call can write Ip and session into the one it is given and the
  // next case should not inherit them.
  req = PushRequest(2, "t");
  r = ThirdPartUpload(req, 0);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.res_info["RetCode"].number, 110108);
  EXPECT_THAT(r.res_info["Message"].text, HasSubstr("code = Unavailable"));
  a.SetFail(false);

  // Clean success: Valid = n, no Message, no RetCode; the caller's Ip and session are kept.
  req = PushRequest(4, "t");
  req.set_ip("127.0.0.44");
  req.set_sessionid("s-1");
  a.SetLatency(11);
  r = ThirdPartUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(ResJson(r.res_info), R"({"SessionId":"s-1","Total":4,"Valid":4})");
  EXPECT_EQ(a.Updates().back().ip(), "127.0.0.44");
  EXPECT_EQ(a.Updates().back().sessionid(), "s-1");
  // Third-party values have counters of their own; the regular success counter further down must
  // stay at 0 although 4 values were delivered.
  EXPECT_EQ(stats_.ThirdPart.SuccessNum, 4);
  EXPECT_EQ(stats_.ThirdPart.CurrentLatency, 11);
  EXPECT_EQ(stats_.ThirdPart.MaxLatency, 11);
  EXPECT_EQ(stats_.TransferSuccessNum, 0);
  EXPECT_TRUE(cache_.GetConnNums().empty()) << "one connection per call, nothing cached";
}

TEST_F(TransferClientTest, ThirdPartUploadPartialAndTotalRejection) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});

  a.SetInvalid(2);
  a.SetTotal(5);
  auto req = PushRequest(5, "t");
  auto r = ThirdPartUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.res_info["Total"].number, 5);
  // Valid is the difference of the other two figures: 5 - 2 = 3. As long as some values are
  // accepted the upload counts as a success, with a Message but no RetCode.
  EXPECT_EQ(r.res_info["Valid"].number, 3);
  EXPECT_EQ(r.res_info["Invalid"].number, 2);
  EXPECT_EQ(r.res_info["Message"].text, "points total:5,invalid num:2");
  EXPECT_EQ(r.res_info.count("RetCode"), 0u);
  EXPECT_EQ(stats_.ThirdPart.InvalidPoints, 2);

  a.SetInvalid(-1);  // all
  // With -1 the reply's Total follows the number of values received, 3 in the next call, instead
  // of staying at the 5 set above.
  a.SetTotal(-1);
  req = PushRequest(3, "t");
  r = ThirdPartUpload(req, 0);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "points total:3,invalid num:3");
  EXPECT_EQ(r.res_info["Valid"].number, 0);
  EXPECT_EQ(r.res_info["Invalid"].number, 3);
  EXPECT_EQ(r.res_info["RetCode"].number, 110109);
  // The figure is 3, not 2 + 3 = 5: InvalidPoints holds the rejections of the latest upload and is
  // not a running sum.
  EXPECT_EQ(stats_.ThirdPart.InvalidPoints, 3);
  EXPECT_EQ(stats_.ThirdPartGray.InvalidPoints, 0);
}

// The gray result table differs from the main one: its key is SessionID instead of SessionId,
// Invalid is present from the start with 0, and no RetCode appears in the cases below. Code that
// reads both tables cannot share the key names.
TEST_F(TransferClientTest, ThirdPartGrayUpload) {
  FakeUpstream main("127.0.0.2"), gray("127.0.0.3");
  testing::Register(names_, "transferns", {&main});

  auto req = PushRequest(4, "t");
  req.set_sessionid("g-1");
  auto r = ThirdPartGrayUpload(req, 0);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(
      ResJson(r.res_info),
      R"({"Invalid":0,"Message":"get transfer addr from zk failed","SessionID":"g-1","Total":4})");

  testing::Register(names_, "transfergray", {&gray});
  gray.SetLatency(4);
  r = ThirdPartGrayUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(ResJson(r.res_info), R"({"Invalid":0,"SessionID":"g-1","Total":4,"Valid":4})");
  EXPECT_EQ(stats_.ThirdPartGray.SuccessNum, 4);
  EXPECT_EQ(stats_.ThirdPartGray.CurrentLatency, 4);
  EXPECT_EQ(stats_.ThirdPart.SuccessNum, 0);
  EXPECT_EQ(main.Calls(), 0);

  // Two of four rejected: partial success, only the gray figure moves.
  stats_.ThirdPart.InvalidPoints = 17;
  gray.SetInvalid(2);
  r = ThirdPartGrayUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.res_info["Valid"].number, 2);
  EXPECT_EQ(r.res_info["Invalid"].number, 2);
  EXPECT_EQ(r.res_info["Message"].text, "points total:4,invalid num:2");
  EXPECT_EQ(r.res_info.count("RetCode"), 0u);
  EXPECT_EQ(stats_.ThirdPartGray.InvalidPoints, 2);
  EXPECT_EQ(stats_.ThirdPart.InvalidPoints, 17);

  // All rejected: error with the reply's Total.
  gray.SetInvalid(-1);
  // Four values are sent and four rejected while the reply claims a Total of 9. The call must
  // still fail, so total rejection is not judged by comparing Invalid with the reply's Total.
  gray.SetTotal(9);
  r = ThirdPartGrayUpload(req, 0);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "points total:9,invalid num:4");
  EXPECT_EQ(r.res_info.count("RetCode"), 0u);

  // Empty values: success, the table as started.
  auto empty = PushRequest(0, "t");
  r = ThirdPartGrayUpload(empty, 0);
  EXPECT_TRUE(r.status.ok());
  // Valid and Message are missing here, whereas the main call answers an empty request with a
  // Message, a RetCode and Valid 0.
  EXPECT_EQ(ResJson(r.res_info), R"({"Invalid":0,"SessionID":"","Total":0})");

  auto notoken = PushRequest(1, "");
  r = ThirdPartGrayUpload(notoken, 0);
  EXPECT_EQ(r.status.error(), "Third part request token is empty");
  EXPECT_EQ(r.res_info.count("RetCode"), 0u);
}

// Requests of thousands of values are built on the pool, long replies read there; what is sent
// and the request and response lines (longer than the logger's long-message bound) are the same
// as for small ones.
TEST_F(TransferClientTest, LargeRequestsAndRepliesAreSentAndLoggedWhole) {
  FakeUpstream a("127.0.0.2");
  const std::string message(size_t{1} << 20, 'm');
  a.SetMessage(message);
  testing::Register(names_, "transferns", {&a});
  // Both short names lead to the same server, so its latest received request is the right one to
  // compare whichever cluster a case uses.
  testing::Register(names_, "transfergray", {&a});
  constexpr int kValues = 3000;
  // The server records one generated message type while the text form is made from the other, so
  // the request is carried over as bytes. Building the expected line from what arrived also covers
  // the session identifier, which the test cannot predict.
  auto lite = [](const zantor3::TransferRequest& r) {
    zantor3lite::TransferRequest l;
    EXPECT_TRUE(l.ParseFromString(r.SerializeAsString()));
    return l;
  };
  struct Case {
    const char* line;  // up to the address
    std::function<bool()> call;
  };
  // The first two cases share this request. The first upload fills in Ip and session, and the
  // second then treats them as the caller's own.
  auto req = PushRequest(kValues, "caller-token");
  const Case cases[] = {
      {"[INFO][grpc][ThirdPartUpdate] request to transfer: ",
       [&] { return ThirdPartUpload(req, 0).status.ok(); }},
      {"[INFO][grpc][ThirdPartGaryUpload] request to transfer: ",
       [&] { return ThirdPartGrayUpload(req, 0).status.ok(); }},
      {"[DEBUG][grpc][Update] request to transfer: ",
       [&] { return Update(Batch(kValues), 0).ok(); }},
      {"[INFO][grpc][UpdateGary] request to transfer: ",
       [&] { return UpdateGray(Batch(kValues)).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    size_t mark = log_.Mark();
    ASSERT_TRUE(c.call());
    zantor3lite::TransferRequest got = lite(a.Updates().back());
    EXPECT_EQ(got.metricvalues_size(), kValues);
    EXPECT_FALSE(got.token().empty());
    const std::string line = c.line + a.Addr() + ",body: " + TextForm(got) + "\n";
    // Makes sure the line is longer than 64 * 1024 = 65536 bytes; with a shorter one the test
    // would pass without exercising long messages.
    ASSERT_GT(line.size(), size_t{64} << 10);
    const std::string text = log_.Since(mark);
    EXPECT_THAT(text, HasSubstr(line));
    std::string reply_line = c.line;
    // "request to" is 10 characters long. Replacing it turns the request prefix into that of the
    // reply, with the same level and method name.
    reply_line.replace(reply_line.find("request to"), 10, "response from");
    EXPECT_THAT(text, HasSubstr(reply_line + a.Addr() + R"(,body: {"Total":)"));
    EXPECT_THAT(text, HasSubstr(R"("Message":")" + message + R"(","SessionId":")"));
  }

  zantor3lite::TransferStringRequest::MetricValue v;
  v.set_metric("app.state");
  v.set_endpoint("127.0.0.2");
  v.set_value("running");
  v.set_timestamp(1700000000);
  size_t mark = log_.Mark();
  ASSERT_TRUE(StringUpdate(std::vector(kValues, v)).ok());
  zantor3lite::TransferStringRequest got;
  ASSERT_TRUE(got.ParseFromString(a.StringUpdates().back().SerializeAsString()));
  EXPECT_EQ(got.metricvalues_size(), kValues);
  EXPECT_EQ(got.token(), "5038172946");
  EXPECT_THAT(log_.Since(mark),
              HasSubstr("[INFO][grpc][StringUpdate] request to transfer: " + a.Addr() +
                        ",body: " + json::Encode(FormatTransferStringRequest(got)) + "\n"));
}

TEST_F(TransferClientTest, NoLogLineEverCarriesTheToken) {
  const std::string token = "tok-9f8e7d6c5b";
  SetConfig([&](GlobalConfig& c) { c.Transfer.Token = token; });
  FakeUpstream a("127.0.0.2"), g("127.0.0.3");
  testing::Register(names_, "transferns", {&a});
  testing::Register(names_, "transfergray", {&g});
  zantor3lite::TransferStringRequest::MetricValue sv;
  sv.set_metric("m");
  sv.set_value("v");

  size_t mark = log_.Mark();
  // Both outcomes are needed because failed calls log other lines than successful ones, and either
  // could carry the token.
  for (bool fail : {false, true}) {
    a.SetFail(fail);
    g.SetFail(fail);
    (void)Update(Batch(2), 0);
    (void)UpdateGray(Batch(2));
    (void)StringUpdate({sv});
    auto req = PushRequest(2, token);
    (void)ThirdPartUpload(req, 0);
    (void)ThirdPartGrayUpload(req, 0);
  }
  std::string text = log_.Since(mark);
  // The calls did log their requests and replies...
  for (const char* line :
       {"[grpc][Update] request to transfer", "[grpc][UpdateGary] request to transfer",
        "[grpc][StringUpdate] request to transfer", "[grpc][ThirdPartUpdate] request to transfer",
        "[grpc][ThirdPartGaryUpload] request to transfer", "[grpc][Update] sender to transfer",
        "[grpc][ThirdPartGaryUpload] response from transfer"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // ...but never the token.
  EXPECT_THAT(text, Not(HasSubstr(token)));
  // Looks for the field name as well, which catches a line that prints the field with some other
  // value. The match is case-sensitive.
  EXPECT_THAT(text, Not(HasSubstr("Token")));
  // The servers did receive it.
  EXPECT_EQ(a.Updates().front().token(), token);
}

TEST_F(TransferClientTest, CachedConnectionsIgnoreTheProxyOneShotOnesHonourIt) {
  FakeUpstream a("127.0.0.2");
  testing::Register(names_, "transferns", {&a});
  // A proxy address where nothing listens.
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  ::setenv("grpc_proxy", proxy.c_str(), 1);
  // This call has to dial as well, since nothing is cached yet, so its success is not owed to a
  // connection made before the variable was set. The variable is removed before the checks so that
  // later tests do not run with it.
  Status cached = Update(Batch(1), 0);
  Status oneshot = StringUpdate({});
  ::unsetenv("grpc_proxy");
  EXPECT_TRUE(cached.ok()) << cached.error();
  EXPECT_FALSE(oneshot.ok()) << "the one-shot call went through the (dead) proxy";
  EXPECT_EQ(a.Updates().size(), 1u);
  EXPECT_EQ(a.StringUpdates().size(), 0u);
}

TEST_F(TransferClientTest, ConcurrentUpdatesEachUseTheirOwnConnection) {
  FakeUpstream a("127.0.0.2");
  // Holding each reply for 300 ms makes the four calls overlap. Without it an early call could
  // return its connection in time for a later one, and fewer than 4 would be dialled.
  a.SetDelay(std::chrono::milliseconds(300));
  testing::Register(names_, "transferns", {&a});
  Scope scope(loop_);
  int ok = 0;
  for (int i = 0; i < 4; ++i) {
    // The client and the counter are passed as parameters because a coroutine keeps its parameters
    // in its own frame. Captures would live in the temporary lambda, which is gone after this
    // statement while the task still runs.
    scope.Spawn([](TransferClient& c, int& ok) -> Task<void> {
      Status s = co_await c.Send(Cluster::kMain, testing::Encode(Batch(10)), 0);
      if (s.ok()) ++ok;
    }(client_, ok));
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return scope.Active() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(ok, 4);
  // Four calls of 10 values each. The increments need no lock, as the tasks all run on the one
  // loop.
  EXPECT_EQ(stats_.TransferSuccessNum, 40);
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 4);
  EXPECT_EQ(cache_.GetConnNums().at(a.Addr()), 4);
}

}  // namespace
}  // namespace agent
