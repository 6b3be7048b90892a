/*
 * Turns the assignments file into answers for one agent at a time. Refresh compares the file's
 * stamp with the last one seen and, when it differs, parses and checks the text and swaps in a new
 * Loaded that is not changed afterwards. Both answer calls take a shared pointer to it through
 * Current, so an answer under way keeps its version while a newer one takes over. mu_ guards the
 * stamp and that pointer, md5_mu_ the checksum cache; neither is held while a file is read.
 */
#include "gateway/assignments.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/md5.h"
#include "base/text.h"
#include "gateway/log.h"

namespace gateway {

namespace {

// The name is later joined to the scripts directory, so it must not lead out of it. The explicit
// length 2 keeps the NUL byte in the searched set; without it the set would end after the slash.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// A host's list wins even when it is empty: "ports": [] gives that host no ports although the
// default names some. `into` holds a value on every path, so callers may dereference it without a
// test.
template <class T>
void Take(std::optional<T>& into, const std::optional<T>& host, const std::optional<T>& def) {
  if (host) {
    into = host;
  } else if (def) {
    into = def;
  } else {
    into = T{};
  }
}

}  // namespace

agent::Result<AssignmentsFile> ParseAssignments(const std::string& text) {
  AssignmentsFile f;
  if (agent::Status st = agent::json::Decode(text, f); !st.ok()) return agent::Error{st.error()};
  // `where` puts the failing entry into the message, as in "hosts.10.0.0.7: port 70000 out of
  // range". The first bad value ends the check, and the whole file is then refused.
  auto check = [](const Assignment& a, const std::string& where) -> agent::Status {
    if (a.ports) {
      for (uint32_t port : *a.ports) {
        if (port == 0 || port > 65535)
          return agent::Error{where + ": port " + std::to_string(port) + " out of range"};
      }
    }
    if (!a.plugins) return agent::Status::Ok();
    for (const PluginAssignment& p : *a.plugins) {
      for (const std::string& name : agent::Split(p.script, ',')) {
        if (!PlainName(name))
          return agent::Error{where + ": script \"" + p.script +
                              "\" must be plain file names of the scripts directory"};
      }
    }
    return agent::Status::Ok();
  };
  if (agent::Status st = check(f.defaults, "default"); !st.ok()) return agent::Error{st.error()};
  for (const auto& [ip, a] : f.hosts) {
    if (agent::Status st = check(a, "hosts." + ip); !st.ok()) return agent::Error{st.error()};
  }
  return f;
}

Assignment Resolve(const AssignmentsFile& file, const std::string& ip) {
  // Being static, it can stand in by reference for an address without an entry, and the host's own
  // entry need not be copied.
  static const Assignment kNone;
  auto it = file.hosts.find(ip);
  const Assignment& host = it != file.hosts.end() ? it->second : kNone;
  Assignment out;
  Take(out.plugins, host.plugins, file.defaults.plugins);
  Take(out.processes, host.processes, file.defaults.processes);
  Take(out.ports, host.ports, file.defaults.ports);
  Take(out.klog, host.klog, file.defaults.klog);
  return out;
}

// Hashes the text as written: "a.sh,b.sh" and "b.sh,a.sh" get different ids, and two plugins with
// the same script text share one.
int64_t PluginId(const std::string& script_names) {
  const std::string hex = agent::Md5Hex(script_names).substr(0, 15);  // 60 bits: positive
  return static_cast<int64_t>(std::strtoull(hex.c_str(), nullptr, 16));
}

AssignmentStore::AssignmentStore(std::string path, std::string scripts_dir,
                                 std::string download_base, std::atomic<int64_t>* reload_errors)
    : path_(std::move(path)),
      scripts_dir_(std::move(scripts_dir)),
      download_base_(std::move(download_base)),
      reload_errors_(reload_errors) {}

std::shared_ptr<const AssignmentStore::Loaded> AssignmentStore::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

bool AssignmentStore::Refresh() {
  if (path_.empty()) return false;
  struct stat st {};
  // When stat fails, this keeps its size of -1, which marks the file as unreadable further down.
  FileStamp stamp;
  if (::stat(path_.c_str(), &st) == 0) {
    stamp = {st.st_dev, st.st_ino,
             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             static_cast<int64_t>(st.st_size)};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // seen_ starts out equal to the stamp of a failed stat, so without seen_valid_ a file missing
    // from the start would never be reported.
    if (seen_valid_ && stamp == seen_) return false;
    // Stored before the file is read, so a broken file is logged and counted once and then left
    // alone until its stamp changes.
    seen_ = stamp;
    seen_valid_ = true;
  }
  if (stamp.size < 0) {
    if (reload_errors_) reload_errors_->fetch_add(1);
    ERRORF("[gateway][assignments] cannot read %s: %s; the assignments in force stay", path_,
           agent::ErrnoText(errno));
    return false;
  }
  auto text = agent::ReadFile(path_);
  agent::Result<AssignmentsFile> parsed =
      text.ok() ? ParseAssignments(*text)
                : agent::Result<AssignmentsFile>(agent::Error{text.error()});
  if (!parsed.ok()) {
    if (reload_errors_) reload_errors_->fetch_add(1);
    ERRORF("[gateway][assignments] %s: %s; the assignments in force stay", path_, parsed.error());
    return false;
  }
  auto loaded = std::make_shared<Loaded>();
  loaded->file = std::move(*parsed);
  loaded->modify_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  INFOF("[gateway][assignments] read %s: a default and %d hosts", path_, loaded->file.hosts.size());
  // Only the pointer swap needs the lock. The previous version is freed when the last answer using
  // it lets go.
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(loaded);
  return true;
}

std::string AssignmentStore::ScriptMd5(const std::string& name) {
  const std::string path = scripts_dir_ + "/" + name;
  struct stat st {};
  if (scripts_dir_.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const FileStamp stamp{st.st_dev, st.st_ino,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<int64_t>(st.st_size)};
  {
    std::lock_guard<std::mutex> lock(md5_mu_);
    auto it = md5_cache_.find(name);
    if (it != md5_cache_.end() && it->second.stamp == stamp) return it->second.md5;
  }
  // Hashing runs without the lock so that a large script does not hold up other lookups. Two
  // callers may hash the same script at once; the later one just overwrites the entry.
  auto md5 = agent::Md5File(path);
  if (!md5.ok()) return "";
  std::lock_guard<std::mutex> lock(md5_mu_);
  md5_cache_[name] = CachedMd5{stamp, *md5};
  return *md5;
}

// Before a first successful Refresh there is nothing to hand out, and `out` stays as it was.
void AssignmentStore::MonitorItems(const std::string& ip, zantor3::MonitorItemsResponse* out) {
  auto cur = Current();
  if (!cur) return;
  const Assignment a = Resolve(cur->file, ip);
  for (const PluginAssignment& p : *a.plugins) {
    std::string sums;
    // One unreadable script clears the checksums of the whole plugin, but the loop goes on so that
    // each unreadable one is logged. Sums follow the order of the names, separated by commas.
    bool all = true;
    const std::vector<std::string> names = agent::Split(p.script, ',');
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string md5 = ScriptMd5(names[i]);
      if (md5.empty()) {
        all = false;
        ERRORF(
            "[gateway][assignments] script %s of %s cannot be read; the plugin is sent "
            "without checksums, so agents do not run it",
            names[i], scripts_dir_);
      }
      if (i > 0) sums += ',';
      sums += md5;
    }
    zantor3::MonitorItem* m = out->add_monitoritems();
    m->set_id(PluginId(p.script));
    m->set_frequency(p.frequency);
    m->set_scriptname(p.script);
    m->set_scriptmd5(all ? sums : "");
    m->set_metricname(p.metric);
    m->set_reporttype(p.report_type);
    // This is the time of the whole file, so an edit to one host's entry also shows in the items
    // of the others.
    m->set_modifytime(cur->modify_time);
    m->set_scripttimeout(p.timeout);
    m->set_downloaddomainname(download_base_);
  }
  for (const ProcessAssignment& p : *a.processes) {
    zantor3::MonitorProcess* m = out->add_monitorprocesses();
    m->set_processname(p.name);
    m->set_processtype(p.type);
  }
  for (uint32_t port : *a.ports) out->add_monitorports(port);
}

void AssignmentStore::KernelLogConf(const std::string& ip, zantor3::KernelLogConfResponse* out) {
  auto cur = Current();
  if (!cur) return;
  const Assignment a = Resolve(cur->file, ip);
  // Ids are positions in the list, counted from 1, so inserting a keyword renumbers those after
  // it.
  int64_t id = 0;
  for (const KeywordAssignment& k : *a.klog) {
    zantor3::KernelLogConfResponse::KlogConf* c = out->add_klogconfs();
    c->set_id(++id);
    // The agent matches Name as the expression and tags its alarms with ShortName.
    c->set_name(k.pattern);
    c->set_content(k.pattern);
    c->set_modifytime(cur->modify_time);
    c->set_shortname(k.short_name);
  }
}

}  // namespace gateway
