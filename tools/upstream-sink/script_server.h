// The sink's script server: plugin scripts served over HTTP from one directory, so that the
// agent's plugin downloads have somewhere to go on a test host. Also fills what an assignment
// leaves empty from the files it serves: the MD5 digests of the scripts and the download base.
//
//   GET /<name>               the file <dir>/<name> (plain names only), or 404
//   GET /redirect/<name>      302 to /<name> (redirects are followed by the agent)
//   GET /redirect-ftp/<name>  302 to ftp://<host>/<name> (a scheme the agent refuses)
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "sink.h"

struct MHD_Daemon;

namespace sink {

class ScriptServer {
 public:
  // `on_download(path, status)` runs for every request (from the server's thread; may be empty).
  ScriptServer(std::string dir, std::function<void(const std::string&, int)> on_download = {});
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // Serves on ip:port (port 0: chosen by the system).
  agent::Status Start(const std::string& ip, int port = 0);
  int port() const { return port_; }
  // "http://ip:port/".
  std::string Base() const;

  // An empty ScriptMD5 becomes the digests of the named files (comma separated, in order); an
  // empty DownloadDomainName becomes Base().
  void Fill(PluginItem& item) const;

 private:
  friend struct ScriptServerAccess;
  std::string dir_;
  std::function<void(const std::string&, int)> on_download_;
  MHD_Daemon* daemon_ = nullptr;
  std::string ip_;
  int port_ = 0;
};

}  // namespace sink
