// PushGate: a bound on the pushes that wait on the transfer servers at the same time. A push
// route wrapped by the gate runs as before while fewer than `limit` wrapped requests are in
// progress; over the bound it is answered at once with 503, a short text and Retry-After, and
// the handler does not run (nothing is decoded, counted or forwarded).
//
//   PushGate gate;                                  // kMaxPendingPushes
//   router.AddRoute("POST", "/api/update", gate.Wrap(update_handler));
//
// One gate may wrap the routes of several routers; they share its bound. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/env.h"
#include "http/handler.h"

namespace agent::http {

// Pushes in progress at the same time, all push routes together.
inline constexpr size_t kMaxPendingPushes = 128;
// The text of the 503 answer over the bound.
inline constexpr const char* kPushesBusyText =
    "503 service unavailable: too many pushes waiting for the transfer servers, retry later\n";

class PushGate {
 public:
  // `env` gives the clock of the rate-limited log line.
  explicit PushGate(size_t limit = kMaxPendingPushes, Env& env = RealEnv());

  // `inner` behind the bound. The request must stay alive until the returned task ends.
  Handler Wrap(Handler inner);

  // Wrapped requests in progress now, and those refused since the start.
  size_t Pending() const;
  uint64_t Refused() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::http
