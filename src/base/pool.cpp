/*
 * Runs queued jobs on detached threads that share one mutex-guarded block. Submit starts the
 * threads on its first call, Worker takes jobs from the front of the queue, and the destructor
 * blocks until no thread is left taking jobs.
 */
#include "base/pool.h"

#include <pthread.h>

#include <thread>

namespace agent {

WorkPool::WorkPool(EventLoop& loop, int threads, std::string name)
    : loop_(loop), target_(threads < 1 ? 1 : threads), sh_(std::make_shared<Shared>()) {
  sh_->name = name.substr(0, 15);
}

WorkPool::~WorkPool() {
  std::unique_lock lk(sh_->mu);
  sh_->closing = true;
  sh_->cv.notify_all();
  // The workers finish what is queued; abandoned calls end by themselves later.
  sh_->cv.wait(lk, [&] { return sh_->workers == 0; });
}

void WorkPool::StartWorker(const std::shared_ptr<Shared>& sh) {
  {
    std::lock_guard lk(sh->mu);
    // Counted before the thread exists, so the destructor cannot see zero workers while one is
    // still starting.
    ++sh->workers;
  }
  std::thread(&WorkPool::Worker, sh).detach();
}

void WorkPool::Submit(std::function<bool()> job) {
  if (!started_) {
    started_ = true;
    for (int i = 0; i < target_; ++i) StartWorker(sh_);
  }
  std::lock_guard lk(sh_->mu);
  sh_->queue.push_back(std::move(job));
  sh_->cv.notify_one();
}

void WorkPool::Worker(std::shared_ptr<Shared> sh) {
  pthread_setname_np(pthread_self(), sh->name.c_str());
  std::unique_lock lk(sh->mu);
  for (;;) {
    sh->cv.wait(lk, [&] { return sh->closing || !sh->queue.empty(); });
    if (sh->queue.empty()) break;  // closing and nothing left
    std::function<bool()> job = std::move(sh->queue.front());
    sh->queue.pop_front();
    lk.unlock();
    const bool keep = job();
    // Destroys the job's captures while the lock is still released, as their destructors can run
    // other code.
    job = nullptr;
    lk.lock();
    // The limit's timer takes this thread off `workers`, so the decrement after the loop must be
    // skipped.
    if (!keep) {
      // This call was abandoned and a replacement took this thread's place.
      --sh->abandoned;
      return;
    }
  }
  --sh->workers;
  sh->cv.notify_all();
}

int WorkPool::Threads() const {
  std::lock_guard lk(sh_->mu);
  return sh_->workers + sh_->abandoned;
}

int WorkPool::Abandoned() const {
  std::lock_guard lk(sh_->mu);
  return sh_->abandoned;
}

}  // namespace agent
