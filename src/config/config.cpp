#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace agent {

namespace {

Status ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::string(std::strerror(errno))};
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error{std::string(std::strerror(e))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::Ok();
}

}  // namespace

Result<GlobalConfig> ReadConfig(const std::string& path) {
  if (path.empty()) return Error{"[ERROR][config][LoadConfig] use -c to specify configuration file"};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error{"[ERROR][config][LoadConfig] config file: " + path +
                 " is not existent. maybe you need `mv cfg.example.json cfg.json`"};
  }
  std::string content;
  if (Status rd = ReadWhole(path, content); !rd.ok()) {
    return Error{"[ERROR][config][LoadConfig] read config file: " + path + " fail: " + rd.error()};
  }
  GlobalConfig cfg;
  Status s = json::Decode(content, cfg);
  if (!s.ok()) {
    return Error{"[ERROR][config][LoadConfig] parse config file: " + path + " fail: " + s.error()};
  }
  return cfg;
}

void LoadConfig(ConfigHolder& holder, const std::string& path, bool announce) {
  Result<GlobalConfig> cfg = ReadConfig(path);
  if (!cfg.ok()) {
    PLOG(cfg.error());
    std::exit(1);
  }
  holder.SetConfigFile(path);
  holder.Publish(std::move(*cfg));
  if (announce) PLOG("[INFO][config][LoadConfig] read config file:", path, "success");
}

Status ReloadConfig(ConfigHolder& holder, const std::string& path, bool announce) {
  Result<GlobalConfig> cfg = ReadConfig(path);
  if (!cfg.ok()) {
    ERRORF("%s, the running configuration is kept\n", cfg.error());
    return Error{cfg.error()};
  }
  holder.SetConfigFile(path);
  holder.Publish(std::move(*cfg));
  if (announce) PLOG("[INFO][config][LoadConfig] read config file:", path, "success");
  return Status::Ok();
}

std::string ConfigJson(const GlobalConfig& cfg) { return json::Encode(cfg); }

}  // namespace agent
