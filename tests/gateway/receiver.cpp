/*
 * Accepts remote-write POSTs on loopback, unpacks them and answers as the policy says. The HTTP
 * library calls Handle several times per request: the first call sets up an Upload, further ones
 * fill it, and the last one decodes, asks the policy, counts and replies; Done then frees the
 * Upload. All this runs on the daemon's thread while tests read from their own, so mu_ guards the
 * policy and the log, and the totals are atomics. In counting mode the raw bytes are walked
 * without being decoded, and nothing is logged.
 */
#include "gateway/receiver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <snappy.h>

#include <cstring>
#include <memory>

namespace gateway::testing {

namespace {

// Reads seven bits per byte, lowest group first, until a byte has its top bit clear. For example
// AC 02 gives 0x2C + (2 << 7) = 300. It returns false when the input ends in mid-number or ten
// bytes pass without a last one; p has moved by then, so callers give up.
bool ReadVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const auto b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Skips one field of wire type `wt`; false on malformed input.
bool Skip(const char*& p, const char* end, uint64_t wt) {
  uint64_t v;
  switch (wt) {
    case 0:
      return ReadVarint(p, end, v);
    case 1:
      p += 8;
      return p <= end;
    case 2:
      // The length is compared with the bytes left before p moves, so a huge value cannot carry it
      // past the end or wrap it round.
      if (!ReadVarint(p, end, v) || v > static_cast<uint64_t>(end - p)) return false;
      p += v;
      return true;
    case 5:
      p += 4;
      return p <= end;
    default:
      return false;
  }
}

// Collects one request's body across the calls of Handle, which may get it in pieces.
struct Upload {
  std::string body;
};

MHD_Result Reply(MHD_Connection* conn, int status, const std::string& body) {
  // The library copies the body because the caller's string may be gone before the reply is sent.
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(status), resp);
  // Drops only this function's reference; a queued response keeps its own until it has been sent.
  MHD_destroy_response(resp);
  return r;
}

std::string Header(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  return v ? v : "";
}

}  // namespace

// Returns -1 for malformed bytes, which keeps them apart from a valid request with 0 samples.
int64_t CountSamples(const std::string& raw) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  int64_t n = 0;
  while (p < end) {
    uint64_t key, len;
    if (!ReadVarint(p, end, key)) return -1;
    // The low three bits of a key are the wire type, the rest is the field number: 0x0A is type 2,
    // field 1. Only length-delimited fields can hold a series, so others are skipped.
    if ((key & 7) != 2) {
      if (!Skip(p, end, key & 7)) return -1;
      continue;
    }
    if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return -1;
    const char* ts_end = p + len;
    // Field 1 of the request is a time series and field 2 inside it a sample. Reads in here are
    // bounded by ts_end, so a bad inner length cannot run into the next series.
    if ((key >> 3) == 1) {
      while (p < ts_end) {
        uint64_t k;
        if (!ReadVarint(p, ts_end, k)) return -1;
        if ((k >> 3) == 2) ++n;
        if (!Skip(p, ts_end, k & 7)) return -1;
      }
    }
    p = ts_end;
  }
  return n;
}

std::vector<Sample> Samples(const prometheus::WriteRequest& req) {
  std::vector<Sample> out;
  for (const auto& ts : req.timeseries()) {
    std::string labels;
    for (const auto& l : ts.labels()) {
      if (!labels.empty()) labels += ",";
      labels += l.name() + "=" + l.value();
    }
    // Each sample repeats the labels of its series, so one series with three samples gives three
    // entries.
    for (const auto& s : ts.samples()) out.push_back(Sample{labels, s.value(), s.timestamp()});
  }
  return out;
}

struct ReceiverAccess {
  static MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                           const char*, const char* data, size_t* size, void** state) {
    auto* self = static_cast<RemoteWriteReceiver*>(cls);
    // The first call for a request comes before any body data; a null state marks it, and the
    // Upload stored there is what later calls find.
    if (*state == nullptr) {
      *state = new Upload();
      return MHD_YES;
    }
    auto* up = static_cast<Upload*>(*state);
    // Setting the size to 0 tells the library that the whole piece was taken. A call that arrives
    // with size 0 means that the body is complete.
    if (*size != 0) {
      up->body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    if (std::strcmp(method, "POST") != 0) return Reply(conn, 405, "POST only\n");
    Received rec;
    rec.content_encoding = Header(conn, "Content-Encoding");
    rec.content_type = Header(conn, "Content-Type");
    rec.version = Header(conn, "X-Prometheus-Remote-Write-Version");
    std::string raw;
    if (!snappy::Uncompress(up->body.data(), up->body.size(), &raw))
      return Reply(conn, 400, "snappy: corrupt input\n");
    if (self->counting_) {
      rec.samples = CountSamples(raw);
      if (rec.samples < 0) return Reply(conn, 400, "malformed WriteRequest\n");
    } else {
      if (!rec.request.ParseFromString(raw)) return Reply(conn, 400, "malformed WriteRequest\n");
      for (const auto& ts : rec.request.timeseries()) rec.samples += ts.samples_size();
    }
    RemoteWriteReceiver::Answer answer;
    {
      // The policy runs with mu_ held, so it must not call SetPolicy, Log or AcceptedSamples on
      // the same receiver: the mutex is not recursive. Without a policy the default answer, 204,
      // stands.
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->policy_) answer = self->policy_(rec);
    }
    rec.status = answer.status;
    // Requests refused above with 405 or 400 never get here, so they appear in neither the totals
    // nor the log.
    self->requests_.fetch_add(1);
    if (answer.status >= 200 && answer.status < 300) self->accepted_.fetch_add(rec.samples);
    if (!self->counting_) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->log_.push_back(std::move(rec));
    }
    return Reply(conn, answer.status, answer.body);
  }
  static void Done(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    // Called when a request ends, also when it is broken off; deleting a null state is harmless.
    delete static_cast<Upload*>(*state);
    *state = nullptr;
  }
};

RemoteWriteReceiver::RemoteWriteReceiver(bool counting) : counting_(counting) {}

RemoteWriteReceiver::~RemoteWriteReceiver() {
  // Stopping ends the daemon's thread before the members that Handle uses are destroyed.
  if (daemon_) MHD_stop_daemon(daemon_);
}

agent::Status RemoteWriteReceiver::Start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address carries port 0, so the system picks a free one; it is asked for below, and Url()
  // is of use only after that.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
                             &ReceiverAccess::Handle, this, MHD_OPTION_SOCK_ADDR,
                             reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_NOTIFY_COMPLETED,
                             &ReceiverAccess::Done, nullptr, MHD_OPTION_END);
  if (!daemon_) return agent::Error{"receiver: cannot listen"};
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : 0;
  return port_ ? agent::Status::Ok() : agent::Status(agent::Error{"receiver: no port"});
}

std::string RemoteWriteReceiver::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write";
}

void RemoteWriteReceiver::SetPolicy(Policy p) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = std::move(p);
}

std::vector<Received> RemoteWriteReceiver::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<Sample> RemoteWriteReceiver::AcceptedSamples() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Sample> out;
  for (const Received& r : log_) {
    // The log also holds requests that the policy refused; their samples do not count as stored.
    if (r.status < 200 || r.status >= 300) continue;
    for (Sample& s : Samples(r.request)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace gateway::testing
