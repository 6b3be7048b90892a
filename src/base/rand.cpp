#include "base/rand.h"

#include <chrono>
#include <mutex>
#include <random>

namespace agent {

namespace {

struct Source {
  // The process's one generator, drawn from the loop, the pool and the logger's callers.
  std::mutex mu;
  std::mt19937_64 gen;
  Source() {
    // Seeded once from the system's entropy and the time, so that agents started at the same
    // moment on many hosts still draw different sequences.
    std::random_device rd;
    std::seed_seq seq{static_cast<uint64_t>(rd()), static_cast<uint64_t>(rd()),
                      static_cast<uint64_t>(
                          std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    gen.seed(seq);
  }
};

Source& TheSource() {
  static Source s;
  return s;
}

}  // namespace

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  Source& s = TheSource();
  std::lock_guard lk(s.mu);
  return dist(s.gen);
}

}  // namespace agent
