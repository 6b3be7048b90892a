/*
 * Runs a real gRPC server inside the test process. Each handler calls Enter, which copies the
 * current behaviour and waits out the delay, then stores the request, calls Count and answers from
 * that copy. Setters and record getters share mu_ with the handlers, which run on gRPC's own
 * threads. Count wakes WaitForCalls, so a test can wait for traffic and then read the records.
 */
#include "support/fake_upstream.h"

#include <thread>

namespace agent::testing {

// Being nested, it may use the private members of FakeUpstream, which owns it; s_ is only a back
// pointer.
class FakeUpstream::TransferImpl final : public zantor3::Transfer::Service {
 public:
  explicit TransferImpl(FakeUpstream* s) : s_(s) {}

  grpc::Status Update(grpc::ServerContext* ctx, const zantor3::TransferRequest* req,
                      zantor3::TransferResponse* resp) override {
    // Added before Enter, so values count as soon as the request is in, even if the call is then
    // delayed or failed, and also with recording off.
    s_->update_values_.fetch_add(req->metricvalues_size());
    Behaviour b = s_->Enter(ctx);
    if (s_->record_) {
      std::lock_guard lk(s_->mu_);
      s_->updates_.push_back(*req);
    }
    // Counting comes after storing: a test woken by WaitForCalls finds the request in Updates. The
    // reply may not have been sent yet.
    s_->Count();
    if (b.fail) return grpc::Status(b.code, b.fail_message);
    int64_t n = req->metricvalues_size();
    // A negative setting means the number of values received. For 5 values with total -1 and
    // invalid 2 the reply says 5 and 2; with invalid -1 it says 5 and 5.
    resp->set_total(b.total < 0 ? n : b.total);
    resp->set_invalid(b.invalid < 0 ? n : b.invalid);
    resp->set_latency(b.latency);
    resp->set_message(b.message);
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  // Follows the same steps as Update, but its values are not added to update_values_.
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const zantor3::TransferStringRequest* req,
                            zantor3::TransferStringResponse* resp) override {
    Behaviour b = s_->Enter(ctx);
    if (s_->record_) {
      std::lock_guard lk(s_->mu_);
      s_->string_updates_.push_back(*req);
    }
    s_->Count();
    if (b.fail) return grpc::Status(b.code, b.fail_message);
    int64_t n = req->metricvalues_size();
    resp->set_total(b.total < 0 ? n : b.total);
    resp->set_invalid(b.invalid < 0 ? n : b.invalid);
    resp->set_latency(b.latency);
    resp->set_message(b.message);
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  FakeUpstream* s_;
};

// These handlers store their requests without looking at record_. Failed calls are stored and
// counted as well.
class FakeUpstream::HbsImpl final : public zantor3::HeartBeater::Service {
 public:
  explicit HbsImpl(FakeUpstream* s) : s_(s) {}

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const zantor3::KernelLogConfRequest* req,
                             zantor3::KernelLogConfResponse* resp) override {
    Behaviour b = s_->Enter(ctx);
    {
      std::lock_guard lk(s_->mu_);
      s_->klog_calls_.push_back(*req);
    }
    s_->Count();
    if (b.fail) return grpc::Status(b.code, b.fail_message);
    *resp = b.klog;
    // Set after the copy, which overwrites the whole message including any session id in the
    // prepared answer.
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const zantor3::HeartbeatAliveRequest* req,
                              zantor3::HeartbeatAliveResponse* resp) override {
    Behaviour b = s_->Enter(ctx);
    {
      std::lock_guard lk(s_->mu_);
      s_->alives_.push_back(*req);
    }
    s_->Count();
    if (b.fail) return grpc::Status(b.code, b.fail_message);
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(req->timestamp());
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext* ctx, const zantor3::MonitorItemsRequest* req,
                            zantor3::MonitorItemsResponse* resp) override {
    Behaviour b = s_->Enter(ctx);
    {
      std::lock_guard lk(s_->mu_);
      s_->items_calls_.push_back(*req);
    }
    s_->Count();
    if (b.fail) return grpc::Status(b.code, b.fail_message);
    *resp = b.items;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext* ctx, const zantor3::ReportVersionRequest* req,
                             zantor3::ReportVersionResponse* resp) override {
    Behaviour b = s_->Enter(ctx);
    {
      std::lock_guard lk(s_->mu_);
      s_->versions_.push_back(*req);
    }
    s_->Count();
    if (b.fail) return grpc::Status(b.code, b.fail_message);
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  FakeUpstream* s_;
};

FakeUpstream::FakeUpstream(const std::string& ip, int port, bool record)
    : ip_(ip), port_(port), record_(record) {
  transfer_ = std::make_unique<TransferImpl>(this);
  hbs_ = std::make_unique<HbsImpl>(this);
  // ok() tests port_, so a failed start has to clear it; a requested port would otherwise still
  // look like success.
  if (!Start()) port_ = 0;
}

FakeUpstream::FakeUpstream(const Options& opts)
    : ip_(opts.ip),
      port_(opts.port),
      record_(opts.record),
      max_receive_bytes_(opts.max_receive_bytes),
      max_concurrent_streams_(opts.max_concurrent_streams) {
  transfer_ = std::make_unique<TransferImpl>(this);
  hbs_ = std::make_unique<HbsImpl>(this);
  if (!Start()) port_ = 0;
}

FakeUpstream::~FakeUpstream() { Shutdown(); }

// With port_ 0 the system picks a port. The bound port is saved in port_, so a later Restart binds
// the same address again.
bool FakeUpstream::Start() {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(ip_ + ":" + std::to_string(port_), grpc::InsecureServerCredentials(),
                           &selected);
  if (max_receive_bytes_ > 0) builder.SetMaxReceiveMessageSize(max_receive_bytes_);
  if (max_concurrent_streams_ > 0)
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_concurrent_streams_);
  builder.RegisterService(transfer_.get());
  builder.RegisterService(hbs_.get());
  server_ = builder.BuildAndStart();
  // `selected` stays 0 when the address could not be bound, so both results are checked.
  if (!server_ || selected == 0) {
    server_.reset();
    return false;
  }
  port_ = selected;
  return true;
}

void FakeUpstream::Shutdown() {
  if (server_) {
    // Calls still open after 200 ms are cancelled. Wait then blocks until running handlers have
    // returned, so one sleeping in Enter can hold this up for its full delay.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
}

// Does nothing while the server runs. Behaviour, records and counters live in FakeUpstream, not in
// the services, so they carry over.
bool FakeUpstream::Restart() {
  if (server_) return true;
  // Services cannot be registered twice with the same instance across servers in every gRPC
  // version; make fresh ones.
  transfer_ = std::make_unique<TransferImpl>(this);
  hbs_ = std::make_unique<HbsImpl>(this);
  return Start();
}

FakeUpstream::Behaviour FakeUpstream::Enter(grpc::ServerContext* ctx) {
  Behaviour b;
  {
    std::lock_guard lk(mu_);
    if (record_ || peers_.size() < 1024) peers_.insert(ctx->peer());
    // The handler works on this copy, so a setter called during the delay affects later calls
    // only.
    b = b_;
    // Only the copy is made to fail; the code and message in b_ stay as set. After SetFailNext(2)
    // the next two calls fail, whatever their method, and the third follows b_.
    if (b_.fail_next > 0) {
      --b_.fail_next;
      b.fail = true;
      b.code = grpc::StatusCode::UNAVAILABLE;
      b.fail_message = kFailMessage;
    }
  }
  // Sleeps without the lock, so that other calls and the setters are not held up.
  if (b.delay.count() > 0) std::this_thread::sleep_for(b.delay);
  return b;
}

void FakeUpstream::Count() {
  {
    // calls_ is atomic, but it is raised under mu_ so that the change cannot fall between a
    // waiter's check and its going to sleep, which would lose the wake-up.
    std::lock_guard lk(mu_);
    calls_.fetch_add(1);
  }
  cv_.notify_all();
}

void FakeUpstream::SetFail(bool fail, grpc::StatusCode code) { SetFail(fail, code, kFailMessage); }
void FakeUpstream::SetFail(bool fail, grpc::StatusCode code, const std::string& message) {
  std::lock_guard lk(mu_);
  b_.fail = fail;
  b_.code = code;
  b_.fail_message = message;
}
void FakeUpstream::SetFailNext(int n) {
  std::lock_guard lk(mu_);
  // Replaces what is left of an earlier count; 0 cancels it.
  b_.fail_next = n;
}
void FakeUpstream::SetInvalid(int64_t n) {
  std::lock_guard lk(mu_);
  b_.invalid = n;
}
void FakeUpstream::SetTotal(int64_t n) {
  std::lock_guard lk(mu_);
  b_.total = n;
}
void FakeUpstream::SetLatency(int64_t ms) {
  std::lock_guard lk(mu_);
  b_.latency = ms;
}
void FakeUpstream::SetMessage(const std::string& m) {
  std::lock_guard lk(mu_);
  b_.message = m;
}
void FakeUpstream::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  b_.delay = d;
}
void FakeUpstream::SetMonitorItems(const zantor3::MonitorItemsResponse& r) {
  std::lock_guard lk(mu_);
  b_.items = r;
}
void FakeUpstream::SetKlogConfs(const zantor3::KernelLogConfResponse& r) {
  std::lock_guard lk(mu_);
  b_.klog = r;
}

std::vector<zantor3::TransferRequest> FakeUpstream::Updates() const {
  // The lock covers the copying, so the caller gets a consistent list while calls go on.
  std::lock_guard lk(mu_);
  return updates_;
}
std::vector<zantor3::TransferStringRequest> FakeUpstream::StringUpdates() const {
  std::lock_guard lk(mu_);
  return string_updates_;
}
std::vector<zantor3::HeartbeatAliveRequest> FakeUpstream::Alives() const {
  std::lock_guard lk(mu_);
  return alives_;
}
std::vector<zantor3::ReportVersionRequest> FakeUpstream::Versions() const {
  std::lock_guard lk(mu_);
  return versions_;
}
std::vector<zantor3::MonitorItemsRequest> FakeUpstream::MonitorItemsCalls() const {
  std::lock_guard lk(mu_);
  return items_calls_;
}
std::vector<zantor3::KernelLogConfRequest> FakeUpstream::KlogCalls() const {
  std::lock_guard lk(mu_);
  return klog_calls_;
}
std::set<std::string> FakeUpstream::Peers() const {
  std::lock_guard lk(mu_);
  return peers_;
}

// `n` is a total since construction, not a number of further calls: after 3 calls, waiting for 2
// more takes n = 5. Returns false if the limit passes first.
bool FakeUpstream::WaitForCalls(int64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return calls_.load() >= n; });
}

// Leaves calls_ and update_values_ alone, so totals for WaitForCalls go on counting from before.
void FakeUpstream::ClearRecords() {
  std::lock_guard lk(mu_);
  updates_.clear();
  string_updates_.clear();
  alives_.clear();
  versions_.clear();
  items_calls_.clear();
  klog_calls_.clear();
  peers_.clear();
}

}  // namespace agent::testing
