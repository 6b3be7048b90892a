/*
 * Serves plugin scripts from one directory over HTTP and completes plugin assignments from the
 * same files. Start brings up a libmicrohttpd daemon that calls Handle on its own thread; Handle
 * picks a status, replies through Answer and then tells the download callback. Base, and through
 * it Fill, uses the address and port that Start stores, so a filled download base is usable only
 * after Start has succeeded.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>

#include "base/file.h"
#include "base/md5.h"
#include "base/text.h"

namespace sink {

namespace {

// Plain file names only: nothing that could leave the directory.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

MHD_Result Answer(MHD_Connection* conn, unsigned status, const std::string& body,
                  const char* location = nullptr) {
  // The library must take its own copy: the body belongs to the caller and may be gone before the
  // reply is sent.
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (location) MHD_add_response_header(resp, "Location", location);
  MHD_Result r = MHD_queue_response(conn, status, resp);
  // The queued reply holds its own reference, so this drops just the one taken at creation.
  MHD_destroy_response(resp);
  return r;
}

}  // namespace

struct ScriptServerAccess {
  static MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    auto* self = static_cast<ScriptServer*>(cls);
    const std::string path = url ? url : "";
    int status = 404;
    MHD_Result r;
    if (std::strcmp(method, "GET") != 0) {
      status = 405;
      r = Answer(conn, status, "method not allowed\n");
    } else if (path.rfind("/redirect/", 0) == 0) {
      status = 302;
      // For "/redirect/a.sh" the append starts at offset 10, which gives the Location "/a.sh".
      std::string to(1, '/');
      to.append(path, std::strlen("/redirect/"));
      r = Answer(conn, status, "", to.c_str());
    } else if (path.rfind("/redirect-ftp/", 0) == 0) {
      status = 302;
      std::string to = "ftp://" + self->ip_;
      to += '/';
      to.append(path, std::strlen("/redirect-ftp/"));
      r = Answer(conn, status, "", to.c_str());
    } else {
      // Drops the leading slash. An empty path gives an empty name, which PlainName refuses, so it
      // ends as the same 404 as a file that cannot be read.
      const std::string name = path.empty() ? "" : path.substr(1);
      agent::Result<std::string> body =
          PlainName(name) ? agent::ReadFile(self->dir_ + "/" + name)
                          : agent::Result<std::string>(agent::Error{"not a plain name"});
      if (body.ok()) {
        status = 200;
        r = Answer(conn, status, *body);
      } else {
        r = Answer(conn, status, "not found\n");
      }
    }
    // Reached on each branch, 405 included. It runs before the handler returns, so a slow callback
    // holds up the reply.
    if (self->on_download_) self->on_download_(path, status);
    return r;
  }
};

ScriptServer::ScriptServer(std::string dir,
                           std::function<void(const std::string&, int)> on_download)
    : dir_(std::move(dir)), on_download_(std::move(on_download)) {}

ScriptServer::~ScriptServer() {
  // Stops the daemon's thread before the members that Handle reads are destroyed.
  if (daemon_) MHD_stop_daemon(daemon_);
}

agent::Status ScriptServer::Start(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
    return agent::Error{"script server: bad address " + ip};
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr,
                             nullptr, &ScriptServerAccess::Handle, this, MHD_OPTION_SOCK_ADDR,
                             reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_END);
  if (!daemon_) return agent::Error{"script server: cannot listen on " + ip};
  // With port 0 the real port is known only after binding, so it is asked back from the daemon.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : 0;
  ip_ = ip;
  if (port_ == 0) return agent::Error{"script server: no port"};
  return agent::Status::Ok();
}

std::string ScriptServer::Base() const {
  return "http://" + ip_ + ":" + std::to_string(port_) + "/";
}

void ScriptServer::Fill(PluginItem& item) const {
  // Comes before the early return, so an item with its own digests still gets a download base.
  if (item.DownloadDomainName.empty()) item.DownloadDomainName = Base();
  if (!item.ScriptMD5.empty()) return;
  std::string sums;
  const std::vector<std::string> names = agent::Split(item.ScriptName, ',');
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    agent::Result<std::string> digest =
        PlainName(name) ? agent::Md5File(dir_ + "/" + name)
                        : agent::Result<std::string>(agent::Error{"not a plain name"});
    if (i > 0) sums += ',';
    // A failed digest leaves an empty entry to keep positions aligned: "a.sh,b.sh" without a.sh
    // gives a comma followed by the digest of b.sh.
    sums += digest.ok() ? *digest : "";
  }
  item.ScriptMD5 = sums;
}

}  // namespace sink
