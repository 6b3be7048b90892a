// The push and bare-metal handlers wired to the real transfer and heartbeat clients, which talk to
// in-process upstream servers on loopback. Handlers are called directly with built requests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/pool.h"
#include "http/bare_metal.h"
#include "http/push.h"
#include "upstream/hbs_client.h"
#include "upstream/transfer_client.h"
#include "upstream/upstream_fixture.h"

namespace agent::http {

class HttpHandlerTest : public ::testing::Test {
 protected:
  HttpHandlerTest()
      : cfg_(testing::TestConfig()),
        transfer_cache_(loop_, &pool_, loop_.env()),
        hbs_cache_(loop_, &pool_, loop_.env()),
        transfer_(out_, cfg_, names_, transfer_cache_, stats_),
        hbs_(out_, cfg_, names_, hbs_cache_, stats_, clock_),
        push_(cfg_, transfer_, counters_, &pool_),
        bare_(cfg_, transfer_, hbs_, counters_, &pool_) {
    clock_.SetNowUnix(1700000123);
  }

  void SetUp() override {
    ASSERT_TRUE(up_.ok());
    testing::Register(names_, "transferns", {&up_});
    testing::Register(names_, "heartbeatns", {&up_});
  }

  static HttpRequest Post(std::string path, std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "application/json");
    r.peer = "127.0.0.1";
    return r;
  }

  // Runs one handler task to its end on the loop.
  HttpResponse Run(Task<HttpResponse> t) { return testing::AwaitOn(loop_, std::move(t)); }

  testing::LogCapture& log_ = testing::LogCapture::Shared();
  testing::FakeUpstream up_{"127.0.0.2"};
  EventLoop loop_;
  WorkPool pool_{loop_, 1, "test-pool"};
  Outbound out_{loop_, &pool_};
  NameContainer names_;
  ConfigHolder cfg_;
  SimEnv clock_;
  GrpcCache transfer_cache_;
  GrpcCache hbs_cache_;
  UpstreamStats stats_;
  PushCounters counters_;
  TransferClient transfer_;
  HbsClient hbs_;
  PushEndpoints push_;
  BareMetalEndpoints bare_;
};

}  // namespace agent::http
