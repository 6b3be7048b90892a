// Points the process-wide agent log at a throwaway directory so a test can read what was logged.
//
//   auto& log = agent::testing::LogCapture::Shared();   // once per test binary, level DEBUG
//   size_t mark = log.Mark();
//   ... code under test ...
//   EXPECT_THAT(log.Since(mark), HasSubstr("[grpc][Update] request to transfer"));
#pragma once

#include <chrono>
#include <string>

namespace agent::testing {

class LogCapture {
 public:
  // The capture of this test binary, opened on first use at `level` (later calls keep the first
  // level).
  static LogCapture& Shared(const std::string& level = "DEBUG");

  // Everything logged so far (waits until every line handed to the logger is written).
  std::string Text();
  // Current length of the log text, to read only what follows.
  size_t Mark();
  // What was logged after `mark`.
  std::string Since(size_t mark);
  // Waits until the text after `mark` contains `needle`.
  bool WaitFor(size_t mark, const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  const std::string& dir() const { return dir_; }

 private:
  explicit LogCapture(const std::string& level);
  std::string dir_;
};

}  // namespace agent::testing
