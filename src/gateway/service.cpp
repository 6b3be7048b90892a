/*
 * Answers the agents' gRPC calls. Both transfer methods run through the Write template, which
 * encodes the values into pieces, hands them to the RemoteWriteClient and normally returns while
 * the call is still open; a callback on the client's thread then completes it. The heartbeat
 * methods fill their answer from the assignment store or the request and finish before they
 * return. Each RPC also notes the calling agent in the shared AgentTable and updates the shared
 * counters, so these objects must outlive the services.
 */
#include "gateway/service.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "base/text.h"
#include "gateway/log.h"
#include "gateway/mapping.h"

namespace gateway {

namespace {

// Caps how long a call's samples may wait for the store, however far off the caller's deadline is.
constexpr auto kLongestWait = std::chrono::seconds(60);

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The caller's deadline on the steady clock (at most a minute away).
Clock::time_point Deadline(const grpc::CallbackServerContext* ctx) {
  // The deadline is wall-clock time, so only the span left is carried over to the steady clock,
  // where later clock changes cannot move it. A caller without a deadline gets 60 seconds; a
  // deadline already past gives a time point before now, which the write client answers as out of
  // time.
  auto left = ctx->deadline() - std::chrono::system_clock::now();
  if (left > kLongestWait) left = kLongestWait;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Skips empty parts, so a separator stands only between two real texts.
void Join(std::string& out, const std::string& part) {
  if (part.empty()) return;
  if (!out.empty()) out += "; ";
  out += part;
}

// Maps the values of one call (`value_of(v, out)` gives a value's number, false when there is
// none), hands the samples to the store client and finishes the call when they are written.
// Counts and reports what could not become a sample.
template <class Req, class Resp, class ValueOf>
grpc::ServerUnaryReactor* Write(grpc::CallbackServerContext* ctx, const Req* req, Resp* resp,
                                RemoteWriteClient& client, Counters& counters, AgentTable& agents,
                                ValueOf value_of, const char* not_numbers) {
  const Clock::time_point start = Clock::now();
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  agents.Heard(req->ip(), NowUnix());
  resp->set_sessionid(req->sessionid());
  resp->set_total(req->metricvalues_size());

  // Lives as long as the thread and serves many calls, so its dropped count keeps growing; the
  // difference from the value taken here is this call's share.
  thread_local SeriesEncoder encoder;
  const int64_t dropped_before = encoder.stats().dropped;
  const int64_t max_batch = client.options().max_batch_samples;
  std::vector<Piece> pieces;
  Piece cur;
  int64_t invalid = 0;
  int64_t non_numbers = 0;
  for (const auto& v : req->metricvalues()) {
    double value = 0;
    if (!value_of(v, value)) {
      ++non_numbers;
      DEBUGF("[gateway][StringUpdate] not a number, not stored: %s %s %s = %v", v.endpoint(),
             v.metric(), v.tags(), v.value());
      continue;
    }
    // A fresh piece gets room for 128 bytes a value, counted up to one batch: with a batch of
    // 2000, a call of 50 values reserves 6400 bytes and one of 5000 reserves 256000.
    if (cur.samples == 0)
      cur.series.reserve(
          static_cast<size_t>(std::min<int64_t>(max_batch, req->metricvalues_size())) * 128);
    if (!encoder.Append(cur.series, v.metric(), v.endpoint(), v.tags(), value, v.timestamp())) {
      ++invalid;
      continue;
    }
    // Cutting here keeps each piece within one request, as Submit expects: 4500 good values with a
    // batch of 2000 give pieces of 2000, 2000 and 500, the last one pushed after the loop.
    if (++cur.samples >= max_batch) {
      pieces.push_back(std::move(cur));
      cur = Piece{};
    }
  }
  if (cur.samples > 0) pieces.push_back(std::move(cur));
  counters.tags_dropped.fetch_add(encoder.stats().dropped - dropped_before,
                                  std::memory_order_relaxed);
  counters.values_invalid.fetch_add(invalid, std::memory_order_relaxed);
  counters.string_values_dropped.fetch_add(non_numbers, std::memory_order_relaxed);

  std::string message;
  if (invalid > 0)
    Join(message, std::to_string(invalid) +
                      " values cannot be samples (no metric name or time stamp out of range)");
  if (non_numbers > 0) Join(message, std::to_string(non_numbers) + not_numbers);
  const int64_t unusable = invalid + non_numbers;

  // Copies what it needs from this frame, because it normally runs after Write has returned. The
  // response must be filled in before Finish and not touched afterwards, as gRPC may then release
  // it.
  auto finish = [reactor, resp, start, &counters, unusable, message](const WriteOutcome& o) {
    resp->set_invalid(unusable + o.refused);
    std::string text = message;
    Join(text, o.message);
    resp->set_message(text);
    resp->set_latency(ElapsedMs(start));
    counters.update_latency.Observe(std::chrono::duration<double>(Clock::now() - start).count());
    // The reason goes into the status, since gRPC does not deliver the response message of a
    // failed call. One unavailable piece fails the whole call, even if its other pieces were
    // written.
    if (o.unavailable) {
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, o.message));
    } else {
      reactor->Finish(grpc::Status::OK);
    }
  };
  // With no usable value there is nothing to wait for: 3 unusable values finish at once with OK,
  // total 3 and invalid 3.
  if (pieces.empty()) {
    finish(WriteOutcome{});
    return reactor;
  }
  // Submit gets a copy of finish, so the original can still close the call when Submit returns
  // false. Submit does not run its copy in that case, which keeps the reactor from being finished
  // twice.
  if (!client.Submit(std::move(pieces), Deadline(ctx), finish)) {
    counters.calls_overloaded.fetch_add(1, std::memory_order_relaxed);
    WriteOutcome busy;
    busy.unavailable = true;
    busy.message = "gateway busy: too many samples waiting for the store";
    finish(busy);
  }
  return reactor;
}

}  // namespace

bool ParseNumber(const std::string& text, double& out) {
  std::string_view t = agent::Trim(text, " \t");
  // from_chars rejects a leading plus sign, so one is taken off first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  // The end pointer must reach the end of the text, so "12abc" fails although 12 could be read. A
  // number too large for a double fails through ec.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && ptr == t.data() + t.size();
}

TransferService::TransferService(RemoteWriteClient& client, Counters& counters, AgentTable& agents)
    : client_(client), counters_(counters), agents_(agents) {}

grpc::ServerUnaryReactor* TransferService::Update(grpc::CallbackServerContext* ctx,
                                                  const zantor3::TransferRequest* req,
                                                  zantor3::TransferResponse* resp) {
  return Write(
      ctx, req, resp, client_, counters_, agents_,
      [](const zantor3::TransferRequest::MetricValue& v, double& out) {
        out = v.value();
        return true;
      },
      "");
}

grpc::ServerUnaryReactor* TransferService::StringUpdate(grpc::CallbackServerContext* ctx,
                                                        const zantor3::TransferStringRequest* req,
                                                        zantor3::TransferStringResponse* resp) {
  return Write(
      ctx, req, resp, client_, counters_, agents_,
      [](const zantor3::TransferStringRequest::MetricValue& v, double& out) {
        return ParseNumber(v.value(), out);
      },
      " values are not numbers (not stored)");
}

HeartbeatService::HeartbeatService(AssignmentStore& store, Counters& counters, AgentTable& agents)
    : store_(store), counters_(counters), agents_(agents) {}

grpc::ServerUnaryReactor* HeartbeatService::KernelLogConf(grpc::CallbackServerContext* ctx,
                                                          const zantor3::KernelLogConfRequest* req,
                                                          zantor3::KernelLogConfResponse* resp) {
  // No store write is awaited in the heartbeat methods, so the reactor is finished before it is
  // returned. The latency is observed first and covers the work, not the sending.
  const Clock::time_point start = Clock::now();
  agents_.Heard(req->ip(), NowUnix());
  counters_.assignment_calls.fetch_add(1, std::memory_order_relaxed);
  store_.KernelLogConf(req->ip(), resp);
  resp->set_sessionid(req->sessionid());
  DEBUGF("[gateway][KernelLogConf] %s: %d keywords", req->ip(), resp->klogconfs_size());
  counters_.heartbeat_latency.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* HeartbeatService::HeartbeatAlive(
    grpc::CallbackServerContext* ctx, const zantor3::HeartbeatAliveRequest* req,
    zantor3::HeartbeatAliveResponse* resp) {
  const Clock::time_point start = Clock::now();
  // One reading of the clock serves both the agent table and the reply, so the two agree.
  const int64_t now = NowUnix();
  agents_.Heartbeat(req->ip(), req->count(), now);
  counters_.heartbeats.fetch_add(1, std::memory_order_relaxed);
  resp->set_ip(req->ip());
  resp->set_count(req->count());
  resp->set_timestamp(now);
  DEBUGF("[gateway][HeartbeatAlive] %s: count %d", req->ip(), req->count());
  counters_.heartbeat_latency.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* HeartbeatService::MonitorItems(grpc::CallbackServerContext* ctx,
                                                         const zantor3::MonitorItemsRequest* req,
                                                         zantor3::MonitorItemsResponse* resp) {
  const Clock::time_point start = Clock::now();
  agents_.Heard(req->ip(), NowUnix());
  counters_.assignment_calls.fetch_add(1, std::memory_order_relaxed);
  store_.MonitorItems(req->ip(), resp);
  resp->set_sessionid(req->sessionid());
  DEBUGF("[gateway][MonitorItems] %s: %d plugins, %d processes, %d ports", req->ip(),
         resp->monitoritems_size(), resp->monitorprocesses_size(), resp->monitorports_size());
  counters_.heartbeat_latency.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* HeartbeatService::ReportVersion(grpc::CallbackServerContext* ctx,
                                                          const zantor3::ReportVersionRequest* req,
                                                          zantor3::ReportVersionResponse* resp) {
  const Clock::time_point start = Clock::now();
  agents_.Version(req->ip(), req->version(), NowUnix());
  counters_.version_reports.fetch_add(1, std::memory_order_relaxed);
  resp->set_sessionid(req->sessionid());
  INFOF("[gateway][ReportVersion] %s runs version %s", req->ip(), req->version());
  counters_.heartbeat_latency.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace gateway
