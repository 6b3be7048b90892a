// The journal of the receive queue: every value the queue accepts is appended to it, and every
// batch that is settled (delivered, spooled or counted lost, for each cluster) is marked done by
// the sequence number of its last value. After a crash the values past the last mark are the ones
// that were only in memory; at the next start they go to the spool before anything else.
//
// The journal lives in a directory of its own (beside the spool directories, never inside one, so
// replay never sees it) as segments named "journal-<first sequence number>". A segment is a run of
// records, each a 32-bit length, a type byte and a body:
//   'V'  sequence number, then the value's fields        a value accepted by the queue
//   'D'  sequence number                                  every value up to it is settled
// A new segment starts once the current one holds `segment_bytes`; a segment all of whose values
// are settled is deleted, so in a long outage (values settled by spooling) the journal stays a
// segment or two.
//
// Writes go through a buffer that the owner flushes (the batch sender: at the end of each pass of
// the loop that appended) and that flushes itself whenever it holds `buffer_bytes`: a process
// crash (kill -9) loses only what was appended since the last flush. There is no fsync; a host
// crash may lose more. A write that fails is logged once (and counted) until
// one succeeds again; the journal then starts a fresh segment.
//
// Loop thread only, its figures too.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/result.h"
#include "metrics/metric_value.h"

namespace agent {

// Figures of the journal (exported by the statistics and the exposition): the "journal" scope
// of the statistics store (http/stats.h).
struct JournalStats {
  int64_t Appended = 0;     // values appended since start
  int64_t Recovered = 0;    // unsettled values found at start (handed to the spool)
  int64_t Bytes = 0;        // bytes of the segments on disk
  int64_t Segments = 0;     // segments on disk
  int64_t WriteErrors = 0;  // failed writes (their values are not journaled)
  int64_t Unsettled = 0;    // values appended and not yet settled
};

struct JournalOptions {
  size_t segment_bytes = size_t{1} << 20;  // a new segment starts beyond this size
  size_t buffer_bytes = size_t{64} << 10;  // the buffer is written out beyond this size
  // Where the figures are kept (the statistics store's scope); null: in the journal itself.
  JournalStats* stats = nullptr;
};

// Directory of the journal of the spool directory `spool_dir`: beside it, its name followed by
// ".journal" ("/opt/agent/data" -> "/opt/agent/data.journal"). Empty for an empty spool directory.
std::string JournalDirFor(const std::string& spool_dir);

class Journal {
 public:
  Journal(Env& env, std::string dir, JournalOptions opts = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads the segments an earlier run left and returns its unsettled values in the order they
  // were accepted (a record torn by the crash ends its segment). The segments stay until Open.
  // A directory that cannot be read gives an error (logged by the caller).
  Result<std::vector<MetricValuePtr>> Recover();
  // Removes the segments an earlier run left (once their values are safe elsewhere) and starts a
  // fresh segment; sequence numbers start at 1. Creates the directory when missing.
  Status Open();
  bool open() const { return fd_.valid(); }

  // Appends one value accepted by the queue; returns its sequence number (values are numbered in
  // the order they come, also while the journal cannot be written).
  uint64_t Append(const MetricValue& v);
  // Every value up to `seq` is settled.
  void Done(uint64_t seq);
  // Writes the buffer out.
  void Flush();
  // Flushes and closes; nothing is appended afterwards.
  void Close();

  uint64_t last_seq() const { return seq_; }
  const std::string& dir() const { return dir_; }
  JournalStats& stats() { return stats_; }

 private:
  struct Segment {
    uint64_t first = 0;  // first sequence number it may hold
    uint64_t last = 0;   // last value sequence number written to it (0: none)
    std::string path;
    size_t bytes = 0;
  };
  void Record(char type, std::string_view body);
  // Starts a segment whose first value will be `first`.
  bool StartSegment(uint64_t first);
  // Deletes the closed segments whose values are all settled.
  void Trim();
  void WriteFailed(const std::string& what, int err);

  Env& env_;
  std::string dir_;
  JournalOptions opts_;
  UniqueFd fd_;
  std::string buf_;
  std::deque<Segment> segments_;  // oldest first; the last is the one written
  uint64_t seq_ = 0;
  uint64_t done_ = 0;
  bool failing_ = false;
  bool opened_ = false;
  bool closed_ = false;
  JournalStats own_stats_;
  JournalStats& stats_;
};

}  // namespace agent
