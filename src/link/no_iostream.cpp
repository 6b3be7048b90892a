// The agent writes through the C library (stdio and write(2)) and never uses the C++ standard
// streams. Two things would still link the streams and, with them, the whole locale machinery of
// the C++ runtime (some 300 KiB of code: every facet of the classic locale, money, time and
// number parsing included, most of it resident once touched around):
//  - every unit that includes <iostream> (the protocol buffer headers do) constructs a static
//    std::ios_base::Init, whose constructor builds std::cout, std::cin and the rest; the agent
//    links with --wrap for that constructor and destructor, which bind to the empty ones below;
//  - the protocol buffer runtime's log messages (common.o of the static library) format a 128-bit
//    integer through an std::ostringstream. Its log message functions are defined here instead,
//    with the same texts (printf formats, "[libprotobuf LEVEL file:line] message" on the standard
//    error, FatalException for a fatal one), so that object is not linked.
// The agent's link fails (duplicate definitions) if anything else needs that object, and it fails
// (an undefined __wrap_ name, see CMakeLists.txt) if any code names a standard stream object.
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <cinttypes>
#include <cstdio>
#include <string>

extern "C" {
void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}
void __wrap__ZNSt8ios_base4InitD1Ev(void*) {}
}

namespace google::protobuf {

uint32_t ghtonl(uint32_t x) {
  return ((x & 0xffu) << 24) | ((x & 0xff00u) << 8) | ((x >> 8) & 0xff00u) | (x >> 24);
}

FatalException::~FatalException() throw() {}
const char* FatalException::what() const throw() { return message_.c_str(); }

namespace internal {

LogMessage::LogMessage(LogLevel level, const char* filename, int line)
    : level_(level), filename_(filename), line_(line) {}
LogMessage::~LogMessage() {}

LogMessage& LogMessage::operator<<(const std::string& value) {
  message_ += value;
  return *this;
}
LogMessage& LogMessage::operator<<(const char* value) {
  message_ += value;
  return *this;
}
LogMessage& LogMessage::operator<<(const StringPiece& value) {
  message_ += value.ToString();
  return *this;
}

#define AGENT_LOG_NUMBER(TYPE, FORMAT)                    \
  LogMessage& LogMessage::operator<<(TYPE value) {        \
    char buffer[128];                                     \
    std::snprintf(buffer, sizeof(buffer), FORMAT, value); \
    message_ += buffer;                                   \
    return *this;                                         \
  }
AGENT_LOG_NUMBER(char, "%c")
AGENT_LOG_NUMBER(int, "%d")
AGENT_LOG_NUMBER(unsigned int, "%u")
AGENT_LOG_NUMBER(long, "%ld")
AGENT_LOG_NUMBER(unsigned long, "%lu")
AGENT_LOG_NUMBER(double, "%g")
AGENT_LOG_NUMBER(void*, "%p")
AGENT_LOG_NUMBER(long long, "%" PRId64)
AGENT_LOG_NUMBER(unsigned long long, "%" PRIu64)
#undef AGENT_LOG_NUMBER

void LogMessage::Finish() {
  static const char* const kLevelNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  std::fprintf(stderr, "[libprotobuf %s %s:%d] %s\n", kLevelNames[level_], filename_, line_,
               message_.c_str());
  std::fflush(stderr);
  if (level_ == LOGLEVEL_FATAL) throw FatalException(filename_, line_, message_);
}

void LogFinisher::operator=(LogMessage& other) { other.Finish(); }

}  // namespace internal
}  // namespace google::protobuf
