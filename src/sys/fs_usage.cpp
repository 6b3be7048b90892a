#include "sys/fs_usage.h"

#include <sys/vfs.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "sys/text.h"

namespace agent::sys {

Result<FsStats> RealStatfs(const std::string& path) {
  struct statfs s;
  if (::statfs(path.c_str(), &s) != 0) return Error{"statfs " + path + ": " + ErrnoText(errno)};
  FsStats st;
  st.Blocks = s.f_blocks;
  st.Bfree = s.f_bfree;
  st.Bavail = s.f_bavail;
  st.Frsize = static_cast<uint64_t>(s.f_frsize);
  st.Files = s.f_files;
  st.Ffree = s.f_ffree;
  return st;
}

DeviceUsage MakeDeviceUsage(const std::string& mountDevice, const std::string& mountPoint,
                            const std::string& readOnly, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = mountDevice;
  u.MountPoint = mountPoint;
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = (st.Blocks - st.Bfree) * st.Frsize;
  u.BlocksFree = st.Bavail * st.Frsize;
  if (st.Blocks != 0) {
    double used = static_cast<double>(st.Blocks - st.Bfree);
    double denom = used + static_cast<double>(st.Bavail);
    u.BlocksUsedPercent = denom > 0 ? used * 100 / denom : 0;
  } else {
    u.BlocksUsedPercent = 100;
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesUsed = st.Files - st.Ffree;
  u.InodesFree = st.Ffree;
  if (st.Files != 0)
    u.InodesUsedPercent =
        static_cast<double>(st.Files - st.Ffree) * 100 / static_cast<double>(st.Files);
  else
    u.InodesUsedPercent = 100;
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = ParseDouble(readOnly).value_or(0);
  return u;
}

Result<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice, const std::string& mountPoint,
                                     const std::string& readOnly, const StatfsFn& statfs) {
  Result<FsStats> st = statfs(mountPoint);
  if (!st.ok()) return Error{st.error()};
  return MakeDeviceUsage(mountDevice, mountPoint, readOnly, *st);
}

// ---------------------------------------------------------------------------
// BoundedStatfs

struct BoundedStatfs::Shared {
  std::mutex mu;
  std::set<std::string> hanging;
};

struct BoundedStatfs::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;  // the owner is gone, or gave up on the call in progress
  bool has_job = false;
  std::vector<std::string> paths;
  std::vector<std::optional<Result<FsStats>>> results;
  size_t done = 0;
  bool in_call = false;  // the worker is inside the call of paths[done]
  std::chrono::steady_clock::time_point item_start;
};

namespace {

void WorkerLoop(std::shared_ptr<BoundedStatfs::Worker> w, std::shared_ptr<BoundedStatfs::Shared> sh,
                StatfsFn fn) {
  std::unique_lock lk(w->mu);
  for (;;) {
    w->cv.wait(lk, [&] { return w->quit || (w->has_job && w->done < w->paths.size()); });
    if (w->quit) return;
    std::string path = w->paths[w->done];
    w->item_start = std::chrono::steady_clock::now();
    w->in_call = true;
    lk.unlock();
    Result<FsStats> r = fn(path);
    lk.lock();
    w->in_call = false;
    if (w->quit) {  // given up on while this call hung: clear its mark and leave
      lk.unlock();
      std::lock_guard g(sh->mu);
      sh->hanging.erase(path);
      return;
    }
    w->results[w->done].emplace(std::move(r));
    if (++w->done == w->paths.size()) {
      w->has_job = false;
      w->cv.notify_all();
    }
  }
}

}  // namespace

BoundedStatfs::BoundedStatfs(StatfsFn fn, std::chrono::milliseconds limit)
    : fn_(std::move(fn)), limit_(limit), shared_(std::make_shared<Shared>()) {}

BoundedStatfs::~BoundedStatfs() {
  if (!worker_) return;
  std::lock_guard lk(worker_->mu);
  worker_->quit = true;
  worker_->cv.notify_all();
}

std::vector<std::string> BoundedStatfs::Hanging() const {
  std::lock_guard lk(shared_->mu);
  return {shared_->hanging.begin(), shared_->hanging.end()};
}

std::vector<Result<FsStats>> BoundedStatfs::Run(const std::vector<std::string>& paths) {
  std::lock_guard run(run_mu_);
  std::vector<std::optional<Result<FsStats>>> out(paths.size());
  std::vector<size_t> todo;
  {
    std::lock_guard lk(shared_->mu);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (shared_->hanging.count(paths[i]))
        out[i].emplace(Error{"statfs " + paths[i] + ": an earlier call has not returned yet"});
      else
        todo.push_back(i);
    }
  }
  size_t pos = 0;
  while (pos < todo.size()) {
    if (!worker_) {
      auto w = std::make_shared<Worker>();
      try {
        std::thread(WorkerLoop, w, shared_, fn_).detach();
      } catch (const std::system_error& e) {
        for (; pos < todo.size(); ++pos)
          out[todo[pos]].emplace(Error{"statfs " + paths[todo[pos]] + ": no worker: " + e.what()});
        break;
      }
      worker_ = std::move(w);
    }
    Worker& w = *worker_;
    std::unique_lock lk(w.mu);
    w.paths.clear();
    for (size_t k = pos; k < todo.size(); ++k) w.paths.push_back(paths[todo[k]]);
    w.results.assign(w.paths.size(), std::nullopt);
    w.done = 0;
    w.has_job = true;
    w.item_start = std::chrono::steady_clock::now();
    w.cv.notify_all();
    bool gave_up = false;
    while (w.done < w.paths.size()) {
      auto deadline = w.item_start + limit_;
      if (w.cv.wait_until(lk, deadline, [&] { return w.done == w.paths.size(); })) break;
      if (std::chrono::steady_clock::now() < w.item_start + limit_) continue;  // a later item
      // The current call hangs: mark its path, leave the worker to it, go on with a new one.
      // A worker that has not even begun the call (not scheduled in time) is not hanging in
      // statfs; it will see `quit` and leave without ever clearing a mark, so set none.
      if (w.in_call) {
        std::lock_guard g(shared_->mu);
        shared_->hanging.insert(w.paths[w.done]);
      }
      w.quit = true;
      gave_up = true;
      break;
    }
    for (size_t k = 0; k < w.done; ++k) out[todo[pos + k]] = std::move(w.results[k]);
    if (!gave_up) {
      pos = todo.size();
      break;
    }
    out[todo[pos + w.done]].emplace(Error{"statfs " + w.paths[w.done] + ": no answer within " +
                                          std::to_string(limit_.count()) + " ms"});
    pos += w.done + 1;
    lk.unlock();
    worker_.reset();
  }
  std::vector<Result<FsStats>> res;
  res.reserve(out.size());
  for (auto& o : out)
    res.push_back(o ? std::move(*o) : Result<FsStats>(Error{"statfs: no answer"}));
  return res;
}

}  // namespace agent::sys
