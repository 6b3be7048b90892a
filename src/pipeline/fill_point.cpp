/*
 * Sends spooled values again from a background thread that alternates a pause with a Pass over one
 * directory. Pass records the newest file's stamp and hands the files, newest first, to
 * ReadThroughBuff, which cuts them into lines, decodes these into chunks and removes a file only
 * after its last chunk was delivered. A chunk goes through sendData and then persistentSend, which
 * keeps trying until a newer main file shows up. A failed chunk or a stop ends the pass and leaves
 * the file for a later one.
 */
#include "pipeline/fill_point.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace agent {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

std::string SysErr(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

SpoolReplayer::SpoolReplayer(std::string directory, ConfigHolder& config, Spool& spool,
                             TransferSender& sender, PipelineCounters& counters, Clock& clock,
                             ReplayOptions options, RandFn rand)
    : directory_(std::move(directory)),
      main_directory_(config.Get()->Resender.Datadir),
      config_(config),
      spool_(spool),
      sender_(sender),
      counters_(counters),
      clock_(clock),
      options_(options),
      rand_(rand ? std::move(rand) : RandFn(RandInt)) {
  if (options_.chunk == 0) options_.chunk = 1;
}

SpoolReplayer::~SpoolReplayer() { Stop(); }

void SpoolReplayer::Stop() {
  // The stop is requested first, since the join waits for the pass to notice it. Without a started
  // thread both steps do nothing. The replay thread must not call this, as it cannot join itself.
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void SpoolReplayer::FillPointTimmer() {
  if (directory_.empty()) {
    ERRORF("[cache][FillPointTimmer] spool directory is empty, no replay\n");
    return;
  }
  task_ = std::jthread([this](std::stop_token st) {
    while (Pause(options_.pass_interval, st)) Pass(st);
  });
}

bool SpoolReplayer::Pause(std::chrono::milliseconds d, std::stop_token st) {
  // A zero pause does not sleep but still reports a stop, so a false result means "give up" to
  // every caller.
  if (d.count() <= 0) return !st.stop_requested();
  return clock_.Sleep(d, st);
}

void SpoolReplayer::Pass(std::stop_token st) {
  std::vector<SpoolFile> files = spool_.getFileNameArr(clock_.NowUnix(), directory_);
  if (files.empty()) return;
  // Recorded before the first send, because checkLatestFileChange compares against it while this
  // pass is still retrying.
  spool_.LatestFileName.store(files.back().stamp);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (st.stop_requested()) return;
    // One failure ends the whole pass: the older files wait, and the next pass lists the directory
    // anew and starts with whatever is newest then.
    if (!ReadThroughBuff(directory_ + "/" + it->name, st)) return;
  }
}

bool SpoolReplayer::Deliver(const std::vector<MetricValuePtr>& chunk, const std::string& direction,
                            std::stop_token st) {
  // An empty list is no request: delivered.
  if (chunk.empty()) return true;
  if (sendData(chunk, direction, st)) return true;
  return persistentSend(chunk, direction, options_.pause_bound, st);
}

bool SpoolReplayer::ReadThroughBuff(const std::string& path, std::stop_token st) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ERRORF("[cache][ReadThroughBuff]  br err: %v\n", SysErr("open", path, errno));
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The whole path is searched, not just the file name, so a file under "/data/gray/" goes to the
  // gray cluster.
  const std::string direction = path.find("gray") != std::string::npos ? "gray" : "";
  const int64_t bound = options_.pause_bound;

  std::vector<MetricValuePtr> chunk;
  chunk.reserve(options_.chunk);
  std::string pending;  // the start of a line not yet ended
  std::string buf(kReadBuffer, '\0');

  // Decodes one whole line into the chunk; false when a full chunk could not be delivered.
  auto take_line = [&](std::string_view line) -> bool {
    auto v = std::make_unique<MetricValue>();
    Status s = DecodeSpoolLine(line, *v);
    if (!s.ok()) {
      counters_.UnmarshalFailedNum.fetch_add(1);
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
             std::string(line), s.error());
      // A line that cannot be decoded is counted and skipped; returning false would keep the file
      // and meet the same line again in each pass.
      return true;
    }
    chunk.push_back(std::move(v));
    if (chunk.size() < options_.chunk) return true;
    // The file stays when this fails, and no position is kept, so the next attempt at it begins
    // with its first line again.
    if (!Deliver(chunk, direction, st)) return false;
    chunk.clear();
    return Pause(std::chrono::seconds(rand_(bound)), st);
  };

  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Giving up on the file for this pass: a read error tends to repeat.
      ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", SysErr("read", path, errno));
      return false;
    }
    if (n == 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      // Keeps the tail of a block for the next read: blocks "x\nab" and "c\n" give the lines "x"
      // and "abc".
      if (nl == std::string_view::npos) {
        pending.append(data.substr(pos));
        break;
      }
      bool ok;
      if (pending.empty()) {
        ok = take_line(data.substr(pos, nl - pos));
      } else {
        pending.append(data.substr(pos, nl - pos));
        ok = take_line(pending);
        // Cleared only after take_line, which works on a view of this string.
        pending.clear();
      }
      if (!ok) return false;
      pos = nl + 1;
    }
  }
  // A last line without its line feed (torn by a crash) is still a line.
  if (!pending.empty() && !take_line(pending)) return false;

  // Sends the remainder: with chunks of 1000, a file of 2500 good lines leaves 500 here, and one
  // of 2000 leaves an empty chunk, which counts as delivered.
  if (!Deliver(chunk, direction, st)) return false;
  if (::unlink(path.c_str()) != 0)
    ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", SysErr("remove", path, errno));
  // These pauses only space out the files. A stop during them does not change the result, because
  // the content has been delivered.
  if (!Pause(std::chrono::seconds(rand_(bound)), st)) return true;
  Pause(std::chrono::milliseconds(rand_(1000)), st);
  return true;
}

bool SpoolReplayer::sendData(const std::vector<MetricValuePtr>& values,
                             const std::string& direction, std::stop_token st) {
  const bool gray = direction == "gray";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The counter rises before the pause, so a retry cut short by a stop is counted as well.
    if (attempt > 0) {
      (gray ? counters_.TransferGrayRetryNum : counters_.TransferRetryNum).fetch_add(1);
      if (!Pause(std::chrono::seconds(rand_(attempt == 1 ? 5 : 30)), st)) return false;
    }
    Status s = gray ? sender_.UpdateGary(values) : sender_.Update(values, attempt);
    if (s.ok()) return true;
    ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
           direction);
  }
  return false;
}

bool SpoolReplayer::persistentSend(const std::vector<MetricValuePtr>& values,
                                   const std::string& direction, int64_t bound,
                                   std::stop_token st) {
  // Each round is a random pause and up to three more attempts. Giving up for a newer file lets
  // the next pass begin with fresh values instead of holding them behind this chunk.
  while (!checkLatestFileChange()) {
    if (!Pause(std::chrono::seconds(rand_(bound)), st)) return false;
    if (st.stop_requested()) return false;
    if (sendData(values, direction, st)) return true;
  }
  return false;
}

bool SpoolReplayer::checkLatestFileChange() {
  std::vector<SpoolFile> files = spool_.getFileNameArr(clock_.NowUnix(), main_directory_);
  // Any difference counts as a change: with 100 recorded, a last file stamped 160 gives true. An
  // empty main directory gives false, so the retries go on.
  return !files.empty() && files.back().stamp != spool_.LatestFileName.load();
}

}  // namespace agent
