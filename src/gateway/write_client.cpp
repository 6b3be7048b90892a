/*
 * Sends queued samples to the store from one thread that drives libcurl. Submit queues a call's
 * pieces and wakes that thread; StartRequests joins pieces into requests, Run collects finished
 * transfers, and Finish settles each piece or puts it back in the queue. CompletePiece runs the
 * call's callback after its last piece. The queue, the pending count and the start and stop flags
 * are shared under mu_; requests, handles and call outcomes belong to the client's thread.
 */
#include "gateway/write_client.h"

#include <curl/curl.h>
#include <snappy.h>

#include <algorithm>
#include <utility>

#include "gateway/log.h"

namespace gateway {

namespace {

constexpr size_t kReplyCap = 4096;   // bytes of a store's answer kept for its reason
constexpr size_t kMessageCap = 512;  // bytes of that reason passed on to the caller
constexpr auto kLeastTime = std::chrono::milliseconds(50);  // shortest request worth sending

size_t KeepReply(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const size_t len = size * n;
  // Only the first 4096 bytes are kept, but the full length must be returned, because libcurl
  // takes a smaller number as a write error and fails the transfer. With 4000 bytes held, a chunk
  // of 200 adds 96 and still returns 200.
  if (reply->size() < kReplyCap) reply->append(data, std::min(len, kReplyCap - reply->size()));
  return len;
}

// The store's reason, on one line and not too long.
std::string Reason(long status, const std::string& reply) {
  std::string text = reply.substr(0, kMessageCap);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string out = "remote write: HTTP " + std::to_string(status);
  if (!text.empty()) out += ": " + text;
  return out;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

StoreAnswer ClassifyAnswer(long http_status) {
  if (http_status >= 200 && http_status < 300) return StoreAnswer::kAccepted;
  // 429 is the one 4xx answer that leads to a retry. A redirect ends up as a retry too, because
  // the requests are not set to follow it.
  if (http_status >= 400 && http_status < 500 && http_status != 429) return StoreAnswer::kRefused;
  return StoreAnswer::kRetry;
}

// Shared by the queued pieces of one call. Once they are queued, only the client's thread touches
// pieces_left and outcome, so these need no lock.
struct RemoteWriteClient::Call {
  size_t pieces_left = 0;
  WriteOutcome outcome;
  Clock::time_point deadline;
  std::function<void(WriteOutcome)> done;
};

struct RemoteWriteClient::Queued {
  std::shared_ptr<Call> call;
  std::string series;
  int64_t samples = 0;
  bool alone = false;  // refused in company: goes on its own
};

// During a transfer libcurl holds raw pointers to body, reply, error and the Request itself. It
// therefore lives on the heap and must not be freed before its handle has left the multi handle.
struct RemoteWriteClient::Request {
  CURL* easy = nullptr;
  std::vector<Queued> pieces;
  std::string body;
  std::string reply;
  char error[CURL_ERROR_SIZE] = {};
  Clock::time_point start;
};

RemoteWriteClient::RemoteWriteClient(WriteOptions opts, Counters& counters)
    : opts_(std::move(opts)), counters_(counters) {
  GlobalInit();
  // With no request slot the queue would never drain, and Stop would wait for it forever.
  opts_.max_inflight = std::max(1, opts_.max_inflight);
  opts_.max_batch_samples = std::max<int64_t>(1, opts_.max_batch_samples);
}

RemoteWriteClient::~RemoteWriteClient() {
  Stop();
  // Stop has joined the thread by now, so no transfer is using these handles. The header list goes
  // last because the easy handles point to it.
  for (void* e : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(e));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (header_list_) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

agent::Status RemoteWriteClient::Start() {
  if (opts_.url.empty()) return agent::Error{"remote write: no url"};
  CURLM* multi = curl_multi_init();
  if (!multi) return agent::Error{"remote write: cannot start libcurl"};
  multi_ = multi;
  curl_slist* headers = nullptr;
  // The empty Expect entry stops libcurl from sending that header, which could make it wait for a
  // 100 answer before it sends the body.
  for (const char* h :
       {"Content-Encoding: snappy", "Content-Type: application/x-protobuf",
        "X-Prometheus-Remote-Write-Version: 0.1.0", "User-Agent: agent-gateway/2.4.4", "Expect:"})
    headers = curl_slist_append(headers, h);
  for (const auto& [name, value] : opts_.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  header_list_ = headers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  thread_ = std::thread([this] { Run(); });
  return agent::Status::Ok();
}

bool RemoteWriteClient::Submit(std::vector<Piece> pieces, Clock::time_point deadline,
                               std::function<void(WriteOutcome)> done) {
  // In this one case done runs on the caller's thread.
  if (pieces.empty()) {
    done(WriteOutcome{});
    return true;
  }
  int64_t samples = 0;
  for (const Piece& p : pieces) samples += p.samples;
  auto call = std::make_shared<Call>();
  call->pieces_left = pieces.size();
  call->deadline = deadline;
  call->done = std::move(done);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || !started_) return false;
    // With 99000 samples pending and a limit of 100000, a call of 2000 is turned away whole,
    // before any of it is queued or counted.
    if (pending_samples_ > 0 && pending_samples_ + samples > opts_.max_pending_samples)
      return false;
    pending_samples_ += samples;
    for (Piece& p : pieces) queue_.push_back(Queued{call, std::move(p.series), p.samples, false});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return true;
}

// Can be called again, or without Start. It joins the client's thread, so a done callback must not
// call it.
void RemoteWriteClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
}

int64_t RemoteWriteClient::pending_samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_samples_;
}

// Settles one piece; a call of 3 pieces gets its callback on the third. The pending count goes
// down first and mu_ is free while the callback runs, so the callback may itself call Submit and
// find the room given back.
void RemoteWriteClient::CompletePiece(Queued& piece, Clock::time_point) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_samples_ -= piece.samples;
  }
  piece.series = std::string();
  Call& call = *piece.call;
  if (--call.pieces_left == 0) {
    auto done = std::move(call.done);
    done(std::move(call.outcome));
  }
}

void RemoteWriteClient::StartRequests() {
  auto* multi = static_cast<CURLM*>(multi_);
  while (static_cast<int>(in_flight_.size()) < opts_.max_inflight) {
    std::vector<Queued> batch;
    int64_t samples = 0;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping = stopping_;
      while (!queue_.empty()) {
        Queued& q = queue_.front();
        // The first piece is always taken, later ones only while they fit: with a limit of 2000,
        // pieces of 800, 700 and 600 give a batch of 1500 and leave the third waiting. A piece
        // marked alone neither joins a batch nor lets others join its own.
        if (!batch.empty() && (q.alone || samples + q.samples > opts_.max_batch_samples)) break;
        samples += q.samples;
        batch.push_back(std::move(q));
        queue_.pop_front();
        if (batch.front().alone) break;
      }
    }
    if (batch.empty()) return;

    // Pieces whose caller would give up before an answer could reach it are not sent.
    const Clock::time_point now = Clock::now();
    auto timeout = opts_.timeout;
    std::vector<Queued> send;
    send.reserve(batch.size());
    for (Queued& q : batch) {
      // With a margin of 200 ms, a deadline 1000 ms away leaves 800 ms for the request, while one
      // 240 ms away leaves 40, below the least time, and the piece is failed. The shortest time
      // left in the batch limits the whole request. During a stop, queued pieces are failed here
      // too, which empties the queue.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q.call->deadline - now -
                                                                        opts_.deadline_margin);
      if (stopping || left < kLeastTime) {
        q.call->outcome.unavailable = true;
        q.call->outcome.message =
            stopping ? "gateway stopping" : "remote write: no time left before the deadline";
        CompletePiece(q, now);
        continue;
      }
      timeout = std::min(timeout, left);
      send.push_back(std::move(q));
    }
    if (send.empty()) continue;

    auto req = std::make_unique<Request>();
    req->pieces = std::move(send);
    std::string raw;
    size_t raw_size = 0;
    for (const Queued& q : req->pieces) raw_size += q.series.size();
    raw.reserve(raw_size);
    // The encoded entries are items of one repeated protobuf field, so joining their bytes end to
    // end gives a valid WriteRequest.
    for (const Queued& q : req->pieces) raw += q.series;
    snappy::Compress(raw.data(), raw.size(), &req->body);

    CURL* easy;
    if (!idle_handles_.empty()) {
      easy = static_cast<CURL*>(idle_handles_.back());
      idle_handles_.pop_back();
      // Clears the options of the previous request, whose pointers lead into a Request that is
      // gone.
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
    }
    req->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, opts_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req->body.data());
    // The compressed body can contain zero bytes, so its length is given instead of being left to
    // strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(header_list_));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &KeepReply);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &req->reply);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, req->error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, req.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    req->start = now;
    counters_.write_requests.fetch_add(1, std::memory_order_relaxed);
    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) {
      // The transfer never started, so its pieces are settled here as a transport error and the
      // request never enters in_flight_.
      Finish(req.get(), 0, curl_multi_strerror(mc));
      idle_handles_.push_back(easy);
      continue;
    }
    in_flight_.push_back(std::move(req));
  }
}

void RemoteWriteClient::Finish(Request* req, long http_status, const std::string& transport_error) {
  const Clock::time_point now = Clock::now();
  counters_.store_latency.Observe(std::chrono::duration<double>(now - req->start).count());
  const StoreAnswer answer =
      transport_error.empty() ? ClassifyAnswer(http_status) : StoreAnswer::kRetry;
  int64_t samples = 0;
  for (const Queued& q : req->pieces) samples += q.samples;

  switch (answer) {
    case StoreAnswer::kAccepted:
      if (failing_) {
        INFOF("[gateway][write] remote write to %s works again", opts_.url);
        failing_ = false;
      }
      counters_.samples_written.fetch_add(samples, std::memory_order_relaxed);
      for (Queued& q : req->pieces) {
        q.call->outcome.written += q.samples;
        CompletePiece(q, now);
      }
      break;
    case StoreAnswer::kRetry: {
      counters_.write_errors.fetch_add(1, std::memory_order_relaxed);
      const std::string message = transport_error.empty() ? Reason(http_status, req->reply)
                                                          : "remote write: " + transport_error;
      if (!failing_) {
        ERRORF("[gateway][write] %s: %s (%d samples; callers are told to retry)", opts_.url,
               message, samples);
        failing_ = true;
      } else {
        DEBUGF("[gateway][write] %s: %s (%d samples)", opts_.url, message, samples);
      }
      for (Queued& q : req->pieces) {
        q.call->outcome.unavailable = true;
        q.call->outcome.message = message;
        CompletePiece(q, now);
      }
      break;
    }
    case StoreAnswer::kRefused: {
      const std::string reason = Reason(http_status, req->reply);
      // One piece's data can get the whole request refused, so the pieces are tried apart. They
      // stay pending and their calls stay open. Pushing C, B, A to the front leaves A, B, C in the
      // queue; marked alone, each travels by itself and takes the other branch if refused again.
      if (req->pieces.size() > 1) {
        // Each piece again on its own, at the front and in their order.
        DEBUGF("[gateway][write] %s refused %d samples of %d pieces, writing them one by one: %s",
               opts_.url, samples, req->pieces.size(), reason);
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = req->pieces.rbegin(); it != req->pieces.rend(); ++it) {
          it->alone = true;
          queue_.push_front(std::move(*it));
        }
      } else {
        // A refusal does not mark the call unavailable, so the caller is not told to retry data
        // the store will not take.
        Queued& q = req->pieces.front();
        WARNF("[gateway][write] %s refused %d samples: %s", opts_.url, q.samples, reason);
        counters_.samples_refused.fetch_add(q.samples, std::memory_order_relaxed);
        q.call->outcome.refused += q.samples;
        q.call->outcome.message = reason;
        CompletePiece(q, now);
      }
      break;
    }
  }
}

void RemoteWriteClient::Run() {
  auto* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    StartRequests();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The message is valid only until its handle is removed from the multi handle, so the handle
      // and the result are copied out first.
      CURL* easy = m->easy_handle;
      const CURLcode rc = m->data.result;
      Request* req = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&req));
      long status = 0;
      std::string terr;
      if (rc == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      } else {
        terr = req && req->error[0] ? req->error : curl_easy_strerror(rc);
      }
      curl_multi_remove_handle(multi, easy);
      if (req) Finish(req, status, terr);
      // Frees the Request, so it comes after Finish has settled or requeued its pieces.
      auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                             [req](const std::unique_ptr<Request>& r) { return r.get() == req; });
      if (it != in_flight_.end()) in_flight_.erase(it);
      idle_handles_.push_back(easy);
    }
    StartRequests();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Submit checks stopping_ under the same lock, so once this holds no new piece can enter the
      // queue and be left without an answer.
      if (stopping_ && queue_.empty() && in_flight_.empty()) break;
    }
    // A wakeup sent just before this call is not lost: it makes the poll return at once. Without
    // one, the thread sleeps for a second at most or until a transfer needs attention.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace gateway
