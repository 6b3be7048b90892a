// WorkPool: a few named threads for the blocking work the event loop must not do (statfs, large
// scans, name resolution, file walks). A job runs on a pool thread; its result is handed back to
// the loop, where the completion runs.
//
// A job may carry a time limit. When the limit passes first, the completion runs at once with no
// result and the job is abandoned: its thread is counted as lost and a replacement thread keeps
// the pool at strength; when the abandoned call finally returns, its result is dropped and its
// thread ends. So a call that hangs for good (a dead network mount) costs one thread, never the
// loop or the rest of the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "base/task.h"

namespace agent {

class WorkPool {
 public:
  // `threads` workers (at least 1) named "<name>" (pthread names are cut to 15 characters),
  // started on first use. `loop` must outlive the pool.
  WorkPool(EventLoop& loop, int threads = 2, std::string name = "agent-pool");
  // Ends the workers after the jobs already queued; abandoned calls still running are left to
  // end by themselves.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `job` on a worker, then `done(result)` on the loop. With a `limit` above zero, `done`
  // receives nullopt when the limit passes first (see above). Loop thread only.
  template <class R>
  void Run(std::function<R()> job, std::function<void(std::optional<R>)> done,
           std::chrono::milliseconds limit = std::chrono::milliseconds(0));

  // The same as an awaitable: `std::optional<R> r = co_await pool.Await<R>(job, limit);`
  template <class R>
  Task<std::optional<R>> Await(std::function<R()> job,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(0));

  // The loop the completions run on.
  EventLoop& loop() const { return loop_; }

  // Threads running now (workers and abandoned calls). Thread-safe.
  int Threads() const;
  // Jobs abandoned for their limit whose call has not returned yet. Thread-safe.
  int Abandoned() const;

 private:
  // What the workers share with the pool (and outlive it with, when abandoned).
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<bool()>> queue;  // a job returns false when its thread must end
    bool closing = false;
    int workers = 0;    // threads taking jobs
    int abandoned = 0;  // threads stuck in an abandoned call
    std::string name;
  };
  // One job with a limit: who got there first, the result or the limit.
  struct Slot {
    std::mutex mu;
    bool started = false;
    bool finished = false;  // result delivered or limit passed
    bool abandoned = false;
  };

  void Submit(std::function<bool()> job);
  // Starts workers up to the target (first use) and one more for every abandoned job.
  static void StartWorker(const std::shared_ptr<Shared>& sh);
  static void Worker(std::shared_ptr<Shared> sh);

  EventLoop& loop_;
  const int target_;
  std::shared_ptr<Shared> sh_;
  bool started_ = false;
};

template <class R>
void WorkPool::Run(std::function<R()> job, std::function<void(std::optional<R>)> done,
                   std::chrono::milliseconds limit) {
  auto slot = std::make_shared<Slot>();
  auto cb = std::make_shared<std::function<void(std::optional<R>)>>(std::move(done));
  EventLoop* loop = &loop_;
  EventLoop::TimerId timer = 0;
  if (limit.count() > 0) {
    std::shared_ptr<Shared> sh = sh_;
    timer = loop_.After(limit, [loop, sh, slot, cb] {
      bool replace;
      {
        std::lock_guard lk(slot->mu);
        if (slot->finished) return;
        slot->finished = true;
        slot->abandoned = true;
        replace = slot->started;
      }
      if (replace) {
        {
          std::lock_guard lk(sh->mu);
          ++sh->abandoned;
          --sh->workers;
        }
        StartWorker(sh);
      }
      loop->Release();
      (*cb)(std::nullopt);
    });
  }
  loop_.Hold();
  auto work = std::make_shared<std::function<R()>>(std::move(job));
  Submit([loop, slot, cb, timer, work]() -> bool {
    {
      std::lock_guard lk(slot->mu);
      if (slot->abandoned) return true;  // the limit passed before the job began
      slot->started = true;
    }
    auto result = std::make_shared<std::optional<R>>();
    result->emplace((*work)());
    {
      std::lock_guard lk(slot->mu);
      if (slot->abandoned) return false;  // replaced meanwhile: this thread ends
      slot->finished = true;
    }
    loop->Post([loop, cb, timer, result] {
      if (timer) loop->Cancel(timer);
      loop->Release();
      (*cb)(std::move(*result));
    });
    return true;
  });
}

template <class R>
Task<std::optional<R>> WorkPool::Await(std::function<R()> job, std::chrono::milliseconds limit) {
  // The awaiter is a named object: see the note on lambdas in base/task.h.
  auto started = AwaitCallback<std::optional<R>>(
      [this, &job, limit](std::function<void(std::optional<R>)> done) {
        Run<R>(std::move(job), std::move(done), limit);
      });
  std::optional<R> r = co_await started;
  co_return r;
}

}  // namespace agent
