// The gateway's configuration: what it requires and what it refuses.
#include "gateway/config.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(GatewayConfig, RequiredKeysAndChecks) {
  // A key with its value but without outer braces, so that each case can append it after its own
  // keys and close the object itself.
  const std::string url = R"("remote_write": {"url": "http://127.0.0.1:9090/api/v1/write"})";
  struct Case {
    std::string json;
    bool ok;
  };
  // A wildcard or empty listen host is no address that others could connect to, so it needs a
  // concrete "advertise"; a wildcard there is refused as well. Port 70000 exceeds 65535, a timeout
  // may be a fraction but not 0, and a header value with a line break would split into a second
  // header.
  const Case cases[] = {
      {R"({"listen": "127.0.0.1:8433", )" + url + "}", true},
      {R"({"listen": "0.0.0.0:8433", "advertise": "127.0.0.15:8433", )" + url + "}", true},
      {R"({"listen": "[::1]:8433", )" + url + "}", true},
      {R"({"listen": "0.0.0.0:8433", )" + url + "}", false},  // whom to register?
      {R"({"listen": ":8433", )" + url + "}", false},
      {R"({"listen": "0.0.0.0:8433", "advertise": "0.0.0.0:8433", )" + url + "}", false},
      {"{" + url + "}", false},
      {R"({"listen": "127.0.0.1", )" + url + "}", false},
      {R"({"listen": "127.0.0.1:70000", )" + url + "}", false},
      {R"({"listen": "127.0.0.1:8433"})", false},
      {R"({"listen": "127.0.0.1:8433", "remote_write": {"url": "ftp://x/w"}})", false},
      {R"({"listen": "127.0.0.1:8433", "remote_write": {"url": "http://x/w", "timeout_s": 0}})",
       false},
      {R"({"listen": "127.0.0.1:8433", "remote_write": {"url": "http://x/w", "timeout_s": 0.5}})",
       true},
      {R"({"listen": "127.0.0.1:8433", "remote_write": {"url": "http://x/w", "max_inflight": 0}})",
       false},
      {R"({"listen": "127.0.0.1:8433", "remote_write": {"url": "http://x/w",
           "headers": {"X-Bad": "a\r\nInjected: 1"}}})",
       false},
      {R"({"listen": "127.0.0.1:8433", "http_listen": "nowhere", )" + url + "}", false},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.json);
    // The JSON is printed with a failure, as the cases have no names of their own.
    EXPECT_EQ(cfg.ok(), c.ok) << c.json << (cfg.ok() ? "" : " -> " + cfg.error());
  }
  // Only the required keys are given here, so the values checked below are the defaults.
  auto cfg = ParseConfig(R"({"listen": "127.0.0.1:8433", )" + url + "}");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->transfer_ns, "/zantor3/transfer");
  EXPECT_EQ(cfg->hbs_ns, "/zantor3/hbs");
  EXPECT_EQ(cfg->remote_write.timeout_s, 2);
}

}  // namespace
}  // namespace gateway
