// The remote-write client against a real in-process HTTP receiver: what each kind of answer
// means for a call, the protocol's headers, batching across calls, the rewrite of a refused batch
// call by call, and the limits.
#include "gateway/write_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "gateway/mapping.h"
#include "gateway/receiver.h"
#include "support/net.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using testing::RemoteWriteReceiver;

// One piece of `n` samples of metric `metric`, tags "call=<call>".
Piece MakePiece(const std::string& metric, const std::string& call, int n,
                int64_t ts = 1700000000) {
  SeriesEncoder enc;
  Piece p;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(enc.Append(p.series, metric, "h", "call=" + call, i, ts + i));
    ++p.samples;
  }
  return p;
}

// Submits and waits for the outcome.
WriteOutcome Write(RemoteWriteClient& client, std::vector<Piece> pieces,
                   Clock::time_point deadline = Clock::now() + 10s) {
  std::promise<WriteOutcome> p;
  auto f = p.get_future();
  EXPECT_TRUE(client.Submit(std::move(pieces), deadline,
                            [&p](WriteOutcome o) { p.set_value(std::move(o)); }));
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

WriteOptions Options(const std::string& url) {
  WriteOptions o;
  o.url = url;
  o.timeout = 2000ms;
  return o;
}

TEST(WriteClient, AnswerClasses) {
  struct Case {
    int status;
    const char* body;
    bool unavailable;
    int64_t written, refused;
  };
  const Case cases[] = {
      {204, "", false, 3, 0},
      {200, "", false, 3, 0},
      {400, "out of order sample", false, 0, 3},
      {404, "", false, 0, 3},
      {413, "too big", false, 0, 3},
      {429, "slow down", true, 0, 0},
      {500, "tsdb broke", true, 0, 0},
      {503, "", true, 0, 0},
  };
  RemoteWriteReceiver rx;
  ASSERT_TRUE(rx.Start().ok());
  Counters counters;
  RemoteWriteClient client(Options(rx.Url()), counters);
  ASSERT_TRUE(client.Start().ok());
  for (const Case& c : cases) {
    rx.SetPolicy([&c](const testing::Received&) {
      return RemoteWriteReceiver::Answer{c.status, c.body};
    });
    WriteOutcome o = Write(client, {MakePiece("m", "x", 3)});
    EXPECT_EQ(o.unavailable, c.unavailable) << c.status;
    EXPECT_EQ(o.written, c.written) << c.status;
    EXPECT_EQ(o.refused, c.refused) << c.status;
    if (c.status >= 400) {
      EXPECT_NE(o.message.find("HTTP " + std::to_string(c.status)), std::string::npos) << o.message;
      EXPECT_NE(o.message.find(c.body), std::string::npos) << o.message;
    }
  }
  EXPECT_EQ(counters.samples_written.load(), 6);
  EXPECT_EQ(counters.samples_refused.load(), 9);
  EXPECT_EQ(counters.write_errors.load(), 3);

  // Every request carried the protocol's headers and decoded to the samples sent.
  for (const auto& r : rx.Log()) {
    EXPECT_EQ(r.content_encoding, "snappy");
    EXPECT_EQ(r.content_type, "application/x-protobuf");
    EXPECT_EQ(r.version, "0.1.0");
    EXPECT_EQ(r.samples, 3);
  }
  EXPECT_EQ(StoreAnswer::kRetry, ClassifyAnswer(0));
  EXPECT_EQ(StoreAnswer::kRetry, ClassifyAnswer(302));
}

TEST(WriteClient, NetworkErrorsAndTimeoutsAskForARetry) {
  Counters counters;
  const int closed = agent::testing::FreePort();
  RemoteWriteClient refused(Options("http://127.0.0.1:" + std::to_string(closed) + "/w"), counters);
  ASSERT_TRUE(refused.Start().ok());
  WriteOutcome o = Write(refused, {MakePiece("m", "x", 2)});
  EXPECT_TRUE(o.unavailable);
  EXPECT_EQ(o.written + o.refused, 0);

  RemoteWriteReceiver slow;
  ASSERT_TRUE(slow.Start().ok());
  slow.SetPolicy([](const testing::Received&) {
    std::this_thread::sleep_for(800ms);
    return RemoteWriteReceiver::Answer{};
  });
  WriteOptions opts = Options(slow.Url());
  opts.timeout = 200ms;
  RemoteWriteClient client(opts, counters);
  ASSERT_TRUE(client.Start().ok());
  o = Write(client, {MakePiece("m", "x", 2)});
  EXPECT_TRUE(o.unavailable);
  EXPECT_NE(o.message.find("remote write"), std::string::npos) << o.message;
  EXPECT_EQ(counters.write_errors.load(), 2);
}

// Calls that wait while the only slot is busy go together in the next request; when the store
// refuses that request, each call's samples are written again on their own, so only the call
// with the bad sample is refused.
TEST(WriteClient, BatchesWaitingCallsAndRewritesARefusedBatchCallByCall) {
  RemoteWriteReceiver rx;
  ASSERT_TRUE(rx.Start().ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> arrived{0};
  rx.SetPolicy([released, &arrived](const testing::Received& r) {
    ++arrived;
    released.wait();  // the first request holds the slot until the others are queued
    for (const auto& s : testing::Samples(r.request)) {
      if (s.labels.find("call=bad") != std::string::npos)
        return RemoteWriteReceiver::Answer{400, "out of order sample"};
    }
    return RemoteWriteReceiver::Answer{204, ""};
  });
  WriteOptions opts = Options(rx.Url());
  opts.max_inflight = 1;
  opts.max_batch_samples = 100;
  Counters counters;
  RemoteWriteClient client(opts, counters);
  ASSERT_TRUE(client.Start().ok());

  std::vector<std::promise<WriteOutcome>> outcomes(4);
  const char* calls[] = {"first", "a", "bad", "b"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.Submit({MakePiece("m", calls[i], 5)}, Clock::now() + 10s,
                              [&outcomes, i](WriteOutcome o) { outcomes[i].set_value(o); }));
    if (i == 0) {
      for (int k = 0; k < 1000 && arrived == 0; ++k) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(arrived, 1);
    }
  }
  EXPECT_EQ(client.pending_samples(), 20);
  release.set_value();
  std::vector<WriteOutcome> got;
  for (auto& p : outcomes) got.push_back(p.get_future().get());
  for (int i : {0, 1, 3}) {
    EXPECT_FALSE(got[i].unavailable) << calls[i];
    EXPECT_EQ(got[i].written, 5) << calls[i];
    EXPECT_EQ(got[i].refused, 0) << calls[i];
  }
  EXPECT_FALSE(got[2].unavailable);
  EXPECT_EQ(got[2].refused, 5);
  EXPECT_EQ(got[2].written, 0);
  EXPECT_NE(got[2].message.find("out of order sample"), std::string::npos) << got[2].message;
  EXPECT_EQ(client.pending_samples(), 0);

  // Requests: "first" alone, then a, bad and b together (refused), then each again alone.
  std::vector<int64_t> sizes;
  for (const auto& r : rx.Log()) sizes.push_back(r.samples);
  EXPECT_EQ(sizes, (std::vector<int64_t>{5, 15, 5, 5, 5}));
  EXPECT_EQ(counters.samples_written.load(), 15);
  EXPECT_EQ(counters.samples_refused.load(), 5);
}

TEST(WriteClient, BoundsPendingSamplesAndRespectsTheCallersDeadline) {
  RemoteWriteReceiver rx;
  ASSERT_TRUE(rx.Start().ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rx.SetPolicy([released](const testing::Received&) {
    released.wait();
    return RemoteWriteReceiver::Answer{};
  });
  WriteOptions opts = Options(rx.Url());
  opts.max_inflight = 1;
  opts.max_pending_samples = 10;
  Counters counters;
  RemoteWriteClient client(opts, counters);
  ASSERT_TRUE(client.Start().ok());

  std::promise<WriteOutcome> first, second, late;
  // A call larger than the limit is taken while nothing is pending...
  ASSERT_TRUE(client.Submit({MakePiece("m", "big", 12)}, Clock::now() + 10s,
                            [&first](WriteOutcome o) { first.set_value(o); }));
  // ...but nothing more until it is done.
  EXPECT_FALSE(client.Submit({MakePiece("m", "more", 1)}, Clock::now() + 10s,
                             [](WriteOutcome) { ADD_FAILURE() << "not taken, never called"; }));
  release.set_value();
  EXPECT_EQ(first.get_future().get().written, 12);

  // A call whose caller gives up before an answer could come back is not sent.
  const int64_t before = rx.requests();
  ASSERT_TRUE(client.Submit({MakePiece("m", "late", 1)}, Clock::now() + 100ms,
                            [&late](WriteOutcome o) { late.set_value(o); }));
  WriteOutcome o = late.get_future().get();
  EXPECT_TRUE(o.unavailable);
  EXPECT_EQ(rx.requests(), before);
  ASSERT_TRUE(client.Submit({MakePiece("m", "ok", 2)}, Clock::now() + 10s,
                            [&second](WriteOutcome o) { second.set_value(o); }));
  EXPECT_EQ(second.get_future().get().written, 2);
}

}  // namespace
}  // namespace gateway
