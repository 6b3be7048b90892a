#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace agent {

Result<GlobalConfig> ReadConfig(const std::string& path) {
  if (path.empty()) return Error{"[ERROR][config][LoadConfig] use -c to specify configuration file"};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error{"[ERROR][config][LoadConfig] config file: " + path +
                 " is not existent. maybe you need `mv cfg.example.json cfg.json`"};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    std::string why = errno ? std::strerror(errno) : "read error";
    if (S_ISDIR(st.st_mode)) why = "is a directory";
    return Error{"[ERROR][config][LoadConfig] read config file: " + path + " fail: " + why};
  }
  GlobalConfig cfg;
  Status s = json::Decode(buf.str(), cfg);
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
