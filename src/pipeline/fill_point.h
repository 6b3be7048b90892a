// The spool replayer of one directory: once a second it takes the spool files that are old enough
// and not being written, newest first, sends their lines again in chunks of 1000 values, and
// deletes each file once it is fully delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/rand.h"
#include "config/config.h"
#include "metrics/metric_value.h"
#include "pipeline/counters.h"
#include "pipeline/spool.h"
#include "upstream/transfer_sender.h"

namespace agent {

struct ReplayOptions {
  // Bound of the random pauses after a delivered chunk or file and between persistent retries,
  // in seconds: the integer part of 5 / 0.15.
  int64_t pause_bound = static_cast<int64_t>(5 / 0.15);
  // Pause between the end of one pass and the start of the next.
  std::chrono::milliseconds pass_interval{1000};
  // Values per request.
  size_t chunk = 1000;
};

class SpoolReplayer {
 public:
  // Replays `directory`. Files go to the gray cluster when the directory path contains "gray",
  // otherwise to the main one. The main spool directory ("datadir" of "resend", read here once)
  // is the one watched for newer files by persistent retries.
  SpoolReplayer(std::string directory, ConfigHolder& config, Spool& spool, TransferSender& sender,
                PipelineCounters& counters, Clock& clock, ReplayOptions options = {},
                RandFn rand = RandInt);
  // Stops the task.
  ~SpoolReplayer();
  SpoolReplayer(const SpoolReplayer&) = delete;
  SpoolReplayer& operator=(const SpoolReplayer&) = delete;

  // Starts the replayer task.
  void FillPointTimmer();
  // Stops and joins the task (a pass in progress ends at its next pause).
  void Stop();

  // One replay pass over the directory.
  void Pass(std::stop_token st = {});

  // Sends the file at `path` in chunks and deletes it; true when fully delivered and deleted.
  bool ReadThroughBuff(const std::string& path, std::stop_token st = {});
  // Up to three attempts; `direction` is "gray" or "".
  bool sendData(const std::vector<MetricValuePtr>& values, const std::string& direction,
                std::stop_token st = {});
  // Retries until delivered or until a newer main spool file is waiting (false).
  bool persistentSend(const std::vector<MetricValuePtr>& values, const std::string& direction,
                      int64_t bound, std::stop_token st = {});
  // True when the main spool directory has an eligible file newer than the last pass saw.
  bool checkLatestFileChange();

  const std::string& directory() const { return directory_; }

 private:
  bool Pause(std::chrono::milliseconds d, std::stop_token st);
  // Sends one chunk (sendData, then persistentSend); true when delivered.
  bool Deliver(const std::vector<MetricValuePtr>& chunk, const std::string& direction,
               std::stop_token st);

  std::string directory_;
  std::string main_directory_;
  ConfigHolder& config_;
  Spool& spool_;
  TransferSender& sender_;
  PipelineCounters& counters_;
  Clock& clock_;
  ReplayOptions options_;
  RandFn rand_;

  std::jthread task_;
};

}  // namespace agent
