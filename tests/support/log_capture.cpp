/*
 * Sends the process's log to a fresh temporary directory and reads it back from the files. A mark
 * is a byte offset into their joined text.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"

namespace agent::testing {

LogCapture& LogCapture::Shared(const std::string& level) {
  // Created on first use and never deleted; the level of later calls has no effect.
  static LogCapture* capture = new LogCapture(level);
  return *capture;
}

LogCapture::LogCapture(const std::string& level) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-log-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) dir_ = p;
  (void)log::InitLogger(dir_, "test_", ".log", 512, level);
}

std::string LogCapture::Text() {
  // Without the flush, lines still buffered would be missed.
  log::Flush();
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting keeps earlier marks meaningful.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  return out;
}

size_t LogCapture::Mark() { return Text().size(); }

std::string LogCapture::Since(size_t mark) {
  std::string t = Text();
  return mark < t.size() ? t.substr(mark) : std::string();
}

bool LogCapture::WaitFor(size_t mark, const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit gets one look.
    if (Since(mark).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace agent::testing
