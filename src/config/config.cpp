/*
 * Loads the JSON configuration file and puts the decoded record into the holder that the rest of
 * the agent reads. ReadConfig does all the work that can fail without touching the holder;
 * LoadConfig and ReloadConfig store the path and publish the record only after it succeeds, so a
 * bad file leaves both as they were.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "log/log.h"

namespace agent {

namespace {

Status ReadWhole(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{std::string(std::strerror(errno))};
  if (int err = ReadAll(fd.get(), out)) return Error{std::string(std::strerror(err))};
  return Status::Ok();
}

}  // namespace

Result<GlobalConfig> ReadConfig(const std::string& path) {
  if (path.empty())
    return Error{"[ERROR][config][LoadConfig] use -c to specify configuration file"};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error{"[ERROR][config][LoadConfig] config file: " + path +
                 " is not existent. maybe you need `mv cfg.example.json cfg.json`"};
  }
  std::string content;
  if (Status rd = ReadWhole(path, content); !rd.ok()) {
    return Error{"[ERROR][config][LoadConfig] read config file: " + path + " fail: " + rd.error()};
  }
  // Decoding starts from a fresh record, not the live one, so a key removed from the file returns
  // to its default on reload.
  GlobalConfig cfg;
  Status s = json::Decode(content, cfg);
  if (!s.ok()) {
    return Error{"[ERROR][config][LoadConfig] parse config file: " + path + " fail: " + s.error()};
  }
  return cfg;
}

Status LoadConfig(ConfigHolder& holder, const std::string& path, bool announce) {
  Result<GlobalConfig> cfg = ReadConfig(path);
  if (!cfg.ok()) return Error{cfg.error()};
  holder.SetConfigFile(path);
  holder.Publish(std::move(*cfg));
  if (announce) PLOG("[INFO][config][LoadConfig] read config file:", path, "success");
  return Status::Ok();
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

const std::vector<std::string>& Items(const StringList& l) {
  // Static because a reference is returned: it must outlive the call. When the list is present the
  // reference points into `l`, so it is valid only while `l` lives unchanged.
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

}  // namespace agent
