/*
 * Counts the wrapped requests in progress and answers those over the limit with 503. Wrap's
 * handler compares pending with limit, then either runs the inner handler through Admitted, whose
 * Slot holds one unit of the count, or returns Busy's answer. The gate, the wrapped handlers and
 * the running tasks share the state, so it can outlive the gate.
 */
#include "http/push_gate.h"

#include <chrono>
#include <string>
#include <utility>

#include "http/router.h"
#include "log/log.h"

namespace agent::http {

struct PushGate::State {
  size_t limit = 0;
  size_t pending = 0;
  uint64_t refused = 0;
  Env* env = nullptr;
  // Refusals not yet logged, and when the last line about them was written.
  uint64_t unlogged = 0;
  MonoTime logged{};
};

namespace {

// Leaves the bound on every way out of the handler, a throw included.
struct Slot {
  explicit Slot(std::shared_ptr<PushGate::State> s) : state(std::move(s)) { ++state->pending; }
  ~Slot() { --state->pending; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::shared_ptr<PushGate::State> state;
};

Task<HttpResponse> Admitted(std::shared_ptr<PushGate::State> state, Handler inner,
                            const HttpRequest& req) {
  // Declared before task, so it is destroyed after it and the place is freed last.
  Slot slot(std::move(state));
  Task<HttpResponse> task = inner(req);
  HttpResponse resp = co_await task;
  co_return resp;
}

HttpResponse Busy(PushGate::State& s, const HttpRequest& req) {
  ++s.refused;
  ++s.unlogged;
  const MonoTime now = s.env->Mono();
  // A zero logged time means no line yet, so the first refusal is logged at once. Refusals at 1, 4
  // and 12 seconds give a line counting 1, then one counting 2.
  if (s.logged == MonoTime{} || now - s.logged >= std::chrono::seconds(10)) {
    WARNF(
        "[http][server] %d pushes answered 503 (last: %s %s from %s): %d pushes already wait "
        "for the transfer servers",
        s.unlogged, req.method, req.path, req.peer, s.limit);
    s.unlogged = 0;
    s.logged = now;
  }
  HttpResponse r = TextResponse(503, kPushesBusyText);
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace

PushGate::PushGate(size_t limit, Env& env) : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->env = &env;
}

Handler PushGate::Wrap(Handler inner) {
  return [state = state_, inner = std::move(inner)](const HttpRequest& req) -> Task<HttpResponse> {
    if (state->pending >= state->limit) return Ready(Busy(*state, req));
    return Admitted(state, inner, req);
  };
}

size_t PushGate::Pending() const { return state_->pending; }

uint64_t PushGate::Refused() const { return state_->refused; }

}  // namespace agent::http
