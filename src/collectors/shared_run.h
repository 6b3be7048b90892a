// One blocking reading shared by the collectors that need it in the same pass: the job runs on
// the pool, every caller that comes while it runs or within `window` after it started gets the
// same result, and a later caller starts a fresh run.
//
//   SharedRun<Result<Sockets>> dump(env, pool, std::chrono::seconds(1), [] { return Dump(); });
//   Result<Sockets> s = co_await dump.Get();
//
// Loop thread only; the job itself runs on a pool thread and must not touch loop state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/pool.h"
#include "base/task.h"

namespace agent::collectors {

template <class T>
class SharedRun {
 public:
  // `pool` null: the job runs inline. `lost` is the result when the pool drops the job.
  SharedRun(Env& env, WorkPool* pool, std::chrono::nanoseconds window, std::function<T()> job,
            T lost)
      : env_(env), pool_(pool), window_(window), job_(std::move(job)), lost_(std::move(lost)) {}
  SharedRun(const SharedRun&) = delete;
  SharedRun& operator=(const SharedRun&) = delete;

  Task<T> Get() { return GetWithin(window_); }
  // The same with a window of the caller's: a result of a run started within `window` (or the
  // run going on) is enough for it.
  Task<T> GetWithin(std::chrono::nanoseconds window) {
    // A named awaiter: g++ 12 destroys temporaries of a co_await's full expression twice.
    std::function<void(std::function<void(T)>)> start =
        [this, window](std::function<void(T)> done) { Find(std::move(done), window); };
    auto call = AwaitCallback<T>(std::move(start));
    T r = co_await call;
    co_return r;
  }
  // Runs started so far.
  int Runs() const { return runs_; }

 private:
  void Find(std::function<void(T)> done, std::chrono::nanoseconds window) {
    const MonoTime now = env_.Mono();
    if (!running_ && last_ && now - started_ < window) {
      done(*last_);
      return;
    }
    waiters_.push_back(std::move(done));
    if (running_) return;
    running_ = true;
    started_ = now;
    ++runs_;
    if (pool_ == nullptr) {
      Finish(job_());
      return;
    }
    pool_->template Run<T>(job_, [this](std::optional<T> r) { Finish(r ? std::move(*r) : lost_); });
  }
  void Finish(T r) {
    running_ = false;
    last_ = std::move(r);
    std::vector<std::function<void(T)>> waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiting) w(*last_);
  }

  Env& env_;
  WorkPool* pool_;
  std::chrono::nanoseconds window_;
  std::function<T()> job_;
  T lost_;
  bool running_ = false;
  MonoTime started_{};
  std::optional<T> last_;
  std::vector<std::function<void(T)>> waiters_;
  int runs_ = 0;
};

}  // namespace agent::collectors
