/*
 * Keeps a log on disk of accepted values, so that those not yet settled when the process ends can
 * be read back at the next start. Append numbers a value and buffers a record of it, Done buffers
 * a mark that settles everything up to a number, and Flush writes the buffer to the current
 * segment file. Done also starts new segments, and Trim removes the settled ones. Recover has to
 * run before Open, because Open deletes the old segments and restarts the numbering.
 */
#include "pipeline/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace agent {

namespace {

constexpr const char* kPrefix = "journal-";
constexpr char kValue = 'V';
constexpr char kDone = 'D';
// A record longer than this is not one the journal wrote (a torn or foreign file).
constexpr uint32_t kMaxRecord = 16u << 20;

// Integers are stored in the byte order of the machine, so a journal can only be read back on a
// machine with the same order.
void PutU32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
void PutU64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
void PutStr(std::string& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads the fields of a record body in the order they were put.
struct Reader {
  std::string_view in;
  // Once false it stays false, so a caller can read all fields in a row and check it a single time
  // at the end.
  bool ok = true;
  template <class T>
  T Fixed() {
    T v{};
    if (in.size() < sizeof(T)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return v;
  }
  std::string Str() {
    const uint32_t n = Fixed<uint32_t>();
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

// The first sequence number of a segment's file name; 0 when it is not a segment.
uint64_t SegmentFirst(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return 0;
  const std::string digits = name.substr(std::strlen(kPrefix));
  // Nineteen digits always fit in 64 bits, so stoull cannot overflow. "journal-101" gives 101 and
  // "journal-1.tmp" gives 0, which no real segment uses because numbering starts at 1.
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoull(digits);
}

}  // namespace

std::string JournalDirFor(const std::string& spool_dir) {
  // The journal lies beside the spool directory, not in it: "/data/spool/" gives
  // "/data/spool.journal". An empty path or "/" gives "", for which Recover returns nothing and
  // Open fails.
  std::string d = spool_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == "/") return "";
  return d + ".journal";
}

Journal::Journal(Env& env, std::string dir, JournalOptions opts)
    : env_(env), dir_(std::move(dir)), opts_(opts), stats_(opts.stats ? *opts.stats : own_stats_) {}

Journal::~Journal() { Close(); }

Result<std::vector<MetricValuePtr>> Journal::Recover() {
  std::vector<MetricValuePtr> out;
  if (dir_.empty() || !env_.IsDir(dir_)) return out;
  Result<std::vector<std::string>> names = env_.ListDir(dir_);
  if (!names.ok()) return Error{names.error()};
  std::vector<std::pair<uint64_t, std::string>> segs;
  for (const std::string& n : *names)
    if (uint64_t first = SegmentFirst(n)) segs.emplace_back(first, n);
  // Sorted by number, since by name "journal-10" would come before "journal-9" and the values
  // would come back out of order.
  std::sort(segs.begin(), segs.end());

  // Values past the highest mark; a mark settles every value before it, whichever segment.
  std::vector<std::pair<uint64_t, MetricValuePtr>> pending;
  uint64_t done = 0;
  for (const auto& [first, name] : segs) {
    Result<std::string> data = env_.ReadFile(dir_ + "/" + name);
    if (!data.ok()) {
      ERRORF("[cache][journal] read %s: %v\n", name, data.error());
      continue;
    }
    std::string_view rest = *data;
    // Five bytes precede each body: four for its length, one for the type. The length lets a
    // record of an unknown type be skipped, and a torn one ends only its own segment.
    while (rest.size() >= 5) {
      uint32_t len = 0;
      std::memcpy(&len, rest.data(), 4);
      if (len > kMaxRecord || rest.size() - 5 < len) break;  // torn by the crash
      const char type = rest[4];
      Reader r{rest.substr(5, len)};
      rest.remove_prefix(5 + len);
      if (type == kDone) {
        const uint64_t seq = r.Fixed<uint64_t>();
        if (r.ok) done = std::max(done, seq);
      } else if (type == kValue) {
        auto v = std::make_unique<MetricValue>();
        const uint64_t seq = r.Fixed<uint64_t>();
        // The fields must be read in exactly the order in which Append puts them; the record
        // carries no names.
        v->Metric = r.Str();
        v->Endpoint = r.Str();
        v->Tags = r.Str();
        v->Value = r.Fixed<double>();
        v->Timestamp = r.Fixed<int64_t>();
        v->MetricType = r.Str();
        v->Frequency = r.Fixed<int64_t>();
        if (r.ok) pending.emplace_back(seq, std::move(v));
      }
    }
  }
  // Filtered only after all segments are read, as a mark can lie in a later file than its values.
  // Values 5, 6 and 7 with a mark of 6 leave just 7.
  for (auto& [seq, v] : pending)
    if (seq > done) out.push_back(std::move(v));
  stats_.Recovered += static_cast<int64_t>(out.size());
  return out;
}

Status Journal::Open() {
  if (dir_.empty()) return Error{"journal directory is empty"};
  if (!env_.IsDir(dir_)) {
    if (Status st = env_.MkdirAll(dir_); !st.ok()) return st;
  }
  Result<std::vector<std::string>> names = env_.ListDir(dir_);
  if (!names.ok()) return Error{names.error()};
  // Old segments go before the numbering restarts: an old mark of 500 would otherwise settle the
  // new values 1 to 500 at the next recovery.
  for (const std::string& n : *names) {
    if (!SegmentFirst(n)) continue;
    if (Status st = env_.Remove(dir_ + "/" + n); !st.ok())
      ERRORF("[cache][journal] remove %s: %v\n", n, st.error());
  }
  seq_ = 0;
  done_ = 0;
  closed_ = false;
  // Set before the first segment is tried, so that Flush keeps trying to get one even when this
  // start fails.
  opened_ = true;
  if (!StartSegment(1)) return Error{"cannot start a journal segment in " + dir_};
  return Status::Ok();
}

bool Journal::StartSegment(uint64_t first) {
  // Buffered records belong to the old segment, whose `last` covers them, so they are written
  // before the file changes. If the new file cannot be opened, fd_ keeps the old one.
  if (fd_.valid()) Flush();
  Segment s;
  s.first = first;
  s.path = dir_ + "/" + kPrefix + std::to_string(first);
  UniqueFd fd(::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    WriteFailed("open " + s.path, errno);
    return false;
  }
  fd_ = std::move(fd);
  segments_.push_back(std::move(s));
  stats_.Segments = static_cast<int64_t>(segments_.size());
  return true;
}

void Journal::Record(char type, std::string_view body) {
  PutU32(buf_, static_cast<uint32_t>(body.size()));
  buf_ += type;
  buf_.append(body);
  if (buf_.size() >= opts_.buffer_bytes) Flush();
}

uint64_t Journal::Append(const MetricValue& v) {
  // Every value accepted gets its number, also while the journal cannot be written.
  const uint64_t seq = ++seq_;
  // `at` is an offset, not a pointer, because the buffer may move as it grows.
  if (!fd_.valid() || closed_) return seq;
  // The body is built in place after the length, which is filled in last.
  const size_t at = buf_.size();
  PutU32(buf_, 0);
  buf_ += kValue;
  PutU64(buf_, seq);
  PutStr(buf_, v.Metric);
  PutStr(buf_, v.Endpoint);
  PutStr(buf_, v.Tags);
  char b[8];
  std::memcpy(b, &v.Value, 8);
  buf_.append(b, 8);
  PutU64(buf_, static_cast<uint64_t>(v.Timestamp));
  PutStr(buf_, v.MetricType);
  PutU64(buf_, static_cast<uint64_t>(v.Frequency));
  // Must be filled in before any flush. With metric "cpu", endpoint "h1", no tags and a one-letter
  // type the body has 54 bytes and the record 59.
  const uint32_t len = static_cast<uint32_t>(buf_.size() - at - 5);
  std::memcpy(buf_.data() + at, &len, 4);
  // Noted before the flush below, which on a failed write may put a new segment at the back.
  segments_.back().last = seq;
  ++stats_.Appended;
  stats_.Unsettled = static_cast<int64_t>(seq_ - done_);
  if (buf_.size() >= opts_.buffer_bytes) Flush();
  return seq;
}

void Journal::Done(uint64_t seq) {
  if (closed_ || seq <= done_) return;
  // Capped at the last number given out, so a mark cannot settle values yet to come: Done(9) after
  // seven values marks 7.
  done_ = std::min(seq, seq_);
  stats_.Unsettled = static_cast<int64_t>(seq_ - done_);
  if (!fd_.valid()) return;
  std::string body;
  PutU64(body, done_);
  Record(kDone, body);
  if (segments_.back().bytes + buf_.size() >= opts_.segment_bytes) {
    // Everything written so far may go once it is settled; the new segment takes what follows.
    StartSegment(seq_ + 1);
  }
  Trim();
}

void Journal::Trim() {
  // The current segment always stays. Removal runs from the oldest on, so a mark does not go
  // before the values it settles: with segments ending at 100 and 250, Done(180) removes only the
  // first.
  while (segments_.size() > 1 && segments_.front().last <= done_) {
    const Segment& s = segments_.front();
    if (Status st = env_.Remove(s.path); !st.ok())
      ERRORF("[cache][journal] remove %s: %v\n", s.path, st.error());
    stats_.Bytes -= static_cast<int64_t>(s.bytes);
    segments_.pop_front();
  }
  stats_.Segments = static_cast<int64_t>(segments_.size());
}

void Journal::Flush() {
  if (!fd_.valid()) {
    // Append and Done return early while there is no file, so this retry depends on Flush being
    // called from elsewhere.
    buf_.clear();
    // After a failure: try a fresh segment at every flush until one can be had.
    if (opened_ && !closed_) StartSegment(seq_ + 1);
    return;
  }
  if (buf_.empty()) return;
  if (int err = WriteAll(fd_.get(), buf_)) {
    ++stats_.WriteErrors;
    WriteFailed("write " + segments_.back().path, err);
    buf_.clear();
    // What follows goes to a fresh segment; the failed one may hold a partial record at its end.
    const uint64_t next = seq_ + 1;
    // Closed first, so that if no new segment can be opened fd_ is invalid and later flushes try
    // again. The dropped records keep their numbers.
    fd_.Reset();
    StartSegment(next);
    return;
  }
  // Only a completed write ends the failing state, not a mere reopening, so one outage logs one
  // error.
  if (failing_) {
    INFOF("[cache][journal] writing to %s again\n", dir_);
    failing_ = false;
  }
  segments_.back().bytes += buf_.size();
  stats_.Bytes += static_cast<int64_t>(buf_.size());
  buf_.clear();
}

void Journal::WriteFailed(const std::string& what, int err) {
  if (failing_) return;
  failing_ = true;
  ERRORF("[cache][journal] %s: %v; values accepted meanwhile are not journaled\n", what,
         ErrnoText(err));
}

void Journal::Close() {
  if (closed_) return;
  // Flushed while closed_ is still false. The files remain, so unsettled values can be recovered
  // at the next start.
  Flush();
  closed_ = true;
  fd_.Reset();
}

}  // namespace agent
