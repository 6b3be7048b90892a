#include "pipeline/spool_replayer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "log/log.h"
#include "pipeline/delivery.h"
#include "pipeline/spool_line.h"

namespace agent {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// A longer spool line is corrupt (the writer's lines are a few hundred bytes): it is skipped as it
// is read, never held whole.
constexpr size_t kMaxSpoolLine = size_t{1} << 20;

std::string SysErr(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

}  // namespace

SpoolReplayer::SpoolReplayer(EventLoop& loop, Cluster cluster, SpoolDir& dir, SpoolDir& main_dir,
                             TransferSender& sender, PipelineCounters& counters,
                             ReplayOptions options)
    : loop_(loop),
      cluster_(cluster),
      dir_(dir),
      main_dir_(main_dir),
      sender_(sender),
      counters_(counters),
      options_(options),
      scope_(loop) {
  if (options_.chunk == 0) options_.chunk = 1;
}

void SpoolReplayer::Start() {
  loop_.AssertOnLoop("SpoolReplayer");
  if (dir_.path().empty()) {
    ERRORF("[cache][FillPointTimmer] spool directory is empty, no replay\n");
    return;
  }
  scope_.Spawn(Run());
}

Task<void> SpoolReplayer::Run() {
  for (;;) {
    bool elapsed = co_await scope_.SleepSeconds(options_.pass_interval);
    if (!elapsed) co_return;
    co_await Pass();
  }
}

Task<void> SpoolReplayer::Pass() {
  loop_.AssertOnLoop("SpoolReplayer");
  std::vector<SpoolFile> files = dir_.GetFileNameArr(loop_.env().NowUnix());
  if (files.empty()) co_return;
  dir_.spool().LatestFileName = files.back().stamp;
  // Entries that left the directory are forgotten: should the name come back, it is news.
  for (auto it = unreadable_.begin(); it != unreadable_.end();) {
    const bool listed =
        std::any_of(files.begin(), files.end(), [&](const SpoolFile& f) { return f.name == *it; });
    it = listed ? std::next(it) : unreadable_.erase(it);
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (scope_.stopping()) co_return;
    skipped_ = false;
    bool delivered = co_await ReadThroughBuff(dir_.path() + "/" + it->name);
    // An entry that cannot be opened or read is passed over; a failed delivery ends the pass.
    if (!delivered && !skipped_) co_return;
  }
}

bool SpoolReplayer::Unreadable(const std::string& path) {
  skipped_ = true;
  const size_t slash = path.rfind('/');
  return unreadable_.insert(slash == std::string::npos ? path : path.substr(slash + 1)).second;
}

void SpoolReplayer::Readable(const std::string& path) {
  const size_t slash = path.rfind('/');
  unreadable_.erase(slash == std::string::npos ? path : path.substr(slash + 1));
}

Task<bool> SpoolReplayer::Deliver(std::vector<MetricValuePtr> chunk) {
  // An empty list is no request: delivered.
  if (chunk.empty()) co_return true;
  auto values = std::make_shared<const std::vector<MetricValuePtr>>(std::move(chunk));
  auto batch = std::make_shared<const EncodedBatch>(values);
  bool ok = co_await SendData(batch);
  if (ok) co_return true;
  if (scope_.stopping()) co_return false;
  ok = co_await PersistentSend(batch, options_.pause_bound);
  co_return ok;
}

Task<bool> SpoolReplayer::ReadThroughBuff(std::string path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    // Logged once per entry (not at every pass); replay goes on with the next file.
    const int err = errno;
    if (Unreadable(path))
      ERRORF("[cache][ReadThroughBuff]  br err: %v\n", SysErr("open", path, err));
    co_return false;
  }
  const int64_t bound = options_.pause_bound;
  Env& env = loop_.env();

  std::vector<MetricValuePtr> chunk;
  chunk.reserve(options_.chunk);
  std::string pending;  // the start of a line not yet ended
  size_t skipped = 0;   // bytes of an overlong line read so far (0: none being skipped)
  std::string buf(kReadBuffer, '\0');

  // Decodes one whole line into the chunk.
  auto take_line = [&](std::string_view line) {
    auto v = std::make_unique<MetricValue>();
    Status s = DecodeSpoolLine(line, *v);
    if (!s.ok()) {
      ++counters_.UnmarshalFailedNum;
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
             std::string(line), s.error());
      return;
    }
    chunk.push_back(std::move(v));
  };
  // An overlong line, counted and logged by its length only.
  auto skip_line = [&](size_t length) {
    ++counters_.UnmarshalFailedNum;
    ERRORF(
        "[receiver][ReadThroughBuff] unmarshal failed, content: (a line of %d bytes, not shown), "
        "err=line longer than %d bytes\n",
        static_cast<int64_t>(length), static_cast<int64_t>(kMaxSpoolLine));
  };
  // The piece of a line that has no line feed yet.
  auto keep_piece = [&](std::string_view piece) {
    if (skipped == 0 && pending.size() + piece.size() <= kMaxSpoolLine) {
      pending.append(piece);
      return;
    }
    skipped += pending.size() + piece.size();
    std::string().swap(pending);
  };

  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Giving up on the file for this pass (a read error tends to repeat); the next file is
      // replayed meanwhile.
      const int err = errno;
      if (Unreadable(path))
        ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", SysErr("read", path, err));
      co_return false;
    }
    if (n == 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        keep_piece(data.substr(pos));
        break;
      }
      if (skipped > 0 || pending.size() + (nl - pos) > kMaxSpoolLine) {
        skip_line(skipped + pending.size() + (nl - pos));
        skipped = 0;
        std::string().swap(pending);
      } else if (pending.empty()) {
        take_line(data.substr(pos, nl - pos));
      } else {
        pending.append(data.substr(pos, nl - pos));
        take_line(pending);
        pending.clear();
        if (pending.capacity() > kReadBuffer) std::string().swap(pending);
      }
      pos = nl + 1;
      if (chunk.size() >= options_.chunk) {
        // `data` points into `buf`, which stays untouched while the chunk is sent.
        std::vector<MetricValuePtr> full = std::move(chunk);
        chunk.clear();
        chunk.reserve(options_.chunk);
        bool delivered = co_await Deliver(std::move(full));
        if (!delivered) co_return false;
        bool elapsed = co_await scope_.SleepSeconds(env.RandInt(bound));
        if (!elapsed) co_return false;
      }
    }
  }
  // A last line without its line feed (torn by a crash) is still a line.
  if (skipped > 0) {
    skip_line(skipped);
  } else if (!pending.empty()) {
    take_line(pending);
  }
  std::string().swap(pending);
  Readable(path);

  bool delivered = co_await Deliver(std::move(chunk));
  if (!delivered) co_return false;
  fd.Reset();
  if (Status st = env.Remove(path); !st.ok())
    ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", st.error());
  bool elapsed = co_await scope_.SleepSeconds(env.RandInt(bound));
  if (!elapsed) co_return true;
  co_await scope_.Sleep(std::chrono::milliseconds(env.RandInt(1000)));
  co_return true;
}

Task<bool> SpoolReplayer::SendData(std::shared_ptr<const EncodedBatch> batch) {
  const char* direction = cluster_ == Cluster::kGray ? "gray" : "";
  AttemptHooks hooks;
  hooks.failed = [direction](int attempt) {
    ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
           direction);
  };
  bool ok = co_await SendWithRetries(scope_, sender_, counters_, cluster_, std::move(batch),
                                     std::move(hooks));
  co_return ok;
}

Task<bool> SpoolReplayer::PersistentSend(std::shared_ptr<const EncodedBatch> batch, int64_t bound) {
  for (;;) {
    if (CheckLatestFileChange()) co_return false;
    bool elapsed = co_await scope_.SleepSeconds(loop_.env().RandInt(bound));
    if (!elapsed) co_return false;
    bool ok = co_await SendData(batch);
    if (ok) co_return true;
    if (scope_.stopping()) co_return false;
  }
}

bool SpoolReplayer::CheckLatestFileChange() {
  std::vector<SpoolFile> files = main_dir_.GetFileNameArr(loop_.env().NowUnix());
  return !files.empty() && files.back().stamp != main_dir_.spool().LatestFileName;
}

}  // namespace agent
