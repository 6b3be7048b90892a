/*
 * Runs a real Prometheus server as a child process on a loopback port and talks to it through
 * one-shot HTTP exchanges. Construction writes the configuration, picks a port and waits for
 * readiness; a restart reuses the same directory and port, so stored samples and the write URL
 * outlast a simulated outage. Queries go through the GET helper and come back as labelled series
 * with millisecond time stamps. Failures surface as an empty string, false or an empty result.
 */
#include "gateway_e2e/prometheus.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/net.h"

namespace gateway::testing {

using namespace std::chrono_literals;

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 stay valid for isalnum and index the hex table within 0 to 15;
  // "{" (0x7B) becomes "%7B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

std::string Body(const std::string& answer, bool need_ok) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  if (need_ok && answer.compare(0, 12, "HTTP/1.0 200") != 0 &&
      answer.compare(0, 12, "HTTP/1.1 200") != 0)
    return "";
  return answer.substr(end + 4);
}

}  // namespace

std::string HttpGet(const std::string& ip, int port, const std::string& target) {
  // An HTTP/1.0 request keeps the server from answering in chunks, which Body does not decode.
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
  return Body(agent::testing::TcpExchange(ip, port, req, 5000ms), true);
}

std::string HttpPost(const std::string& ip, int port, const std::string& target,
                     const std::string& body) {
  const std::string req =
      "POST " + target + " HTTP/1.0\r\nHost: " + ip +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // Returned whole, status line included, so the caller can check the status itself.
  return agent::testing::TcpExchange(ip, port, req, 10000ms);
}

Prometheus::Prometheus(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_ + "/data");
  // The out-of-order window lets samples replayed after an outage be stored although newer ones of
  // the same series already arrived.
  agent::testing::WriteAll(dir_ + "/prometheus.yml",
                           "global:\n  scrape_interval: 1h\n"
                           "storage:\n  tsdb:\n    out_of_order_time_window: 1h\n");
  port_ = agent::testing::FreePort();
  ready_ = StartProcess();
}

Prometheus::~Prometheus() { Stop(); }

std::string Prometheus::WriteUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write";
}

std::string Prometheus::Stderr() const { return proc_ ? proc_->Stderr() : ""; }

bool Prometheus::StartProcess() {
  // The death signal keeps the server from outliving a test process that crashes.
  proc_ = std::make_unique<agent::testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--",
                               "/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                               "--storage.tsdb.path=" + dir_ + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                               "--web.enable-remote-write-receiver", "--log.level=warn"},
      dir_);
  for (int i = 0; i < 600; ++i) {
    if (HttpGet("127.0.0.1", port_, "/-/ready").find("Ready") != std::string::npos) return true;
    // An early exit ends the wait at once; proc_ is kept so that Stderr can still tell why.
    if (proc_->Wait(0ms) >= 0) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void Prometheus::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (proc_->Wait(30s) < 0) {
    proc_->Signal(SIGKILL);
    proc_->Wait(10s);
  }
  ready_ = false;
}

bool Prometheus::Restart() {
  Stop();
  ready_ = StartProcess();
  return ready_;
}

std::vector<Series> Prometheus::Query(const std::string& promql, double time) const {
  std::string target = "/api/v1/query?query=" + UrlEncode(promql);
  // Without a time, Prometheus evaluates the query at its current time.
  if (time > 0) target += "&time=" + agent::json::FormatDouble(time);
  const std::string body = HttpGet("127.0.0.1", port_, target);
  std::vector<Series> out;
  auto doc = agent::json::Parse(body);
  if (!doc.ok()) return out;
  const agent::json::Value* data = doc->Find("data");
  const agent::json::Value* result = data ? data->Find("result") : nullptr;
  if (!result) return out;
  auto point = [](const agent::json::Value& p) {
    // Seconds become rounded milliseconds, 1700000000.123 giving 1700000000123; the value is
    // parsed from text because the API sends it as a string.
    return std::make_pair(static_cast<int64_t>(p.items[0].number * 1000 + 0.5),
                          std::strtod(p.items[1].text.c_str(), nullptr));
  };
  for (const agent::json::Value& r : result->items) {
    Series s;
    if (const agent::json::Value* m = r.Find("metric"))
      for (const auto& member : m->members) s.labels[member.first] = member.second.text;
    // An instant query yields one "value" per series, a range selector such as m[60s] a list of
    // "values".
    if (const agent::json::Value* v = r.Find("value"); v && v->items.size() == 2)
      s.points.push_back(point(*v));
    if (const agent::json::Value* vs = r.Find("values"))
      for (const auto& p : vs->items)
        if (p.items.size() == 2) s.points.push_back(point(p));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace gateway::testing
