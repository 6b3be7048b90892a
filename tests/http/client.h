// A plain HTTP/1.1 client over loopback for the interface's tests, and a loop on a thread of its
// own so that the test's thread may block on sockets while the server answers.
#pragma once

#include <map>
#include <string>
#include <thread>

#include "base/event_loop.h"

namespace agent::testing {

struct Reply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on a fresh connection (closed after the answer). With `chunked` the body is sent
// in chunks of 4 KiB instead of with a length.
Reply Fetch(const std::string& ip, int port, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& extra_headers = "",
            bool chunked = false);

// A blocking TCP connection to ip:port, or -1.
int Connect(const std::string& ip, int port);
// Everything the peer sends until it closes (or 20 s pass without a byte).
std::string ReadToEnd(int fd);

// `request` sent as written on a fresh connection, and all that comes back until the server
// closes it: the raw text, the first answer parsed, and how many answers there were.
struct RawReply {
  std::string raw;
  Reply reply;
  int answers = 0;
};
RawReply Exchange(const std::string& ip, int port, const std::string& request);

// Runs `loop` on a thread until Join.
class LoopThread {
 public:
  explicit LoopThread(EventLoop& loop) : loop_(loop), t_([this] { loop_.Run(); }) {}
  ~LoopThread() { Join(); }
  void Join() {
    if (!t_.joinable()) return;
    loop_.Stop();
    t_.join();
    loop_.ResetStop();
  }

 private:
  EventLoop& loop_;
  std::thread t_;
};

}  // namespace agent::testing
