/*
 * Drives one plugin from a repeating loop timer: Schedule arms it, Tick either spawns
 * RunWhilePending or marks a run as pending, and that coroutine repeats until nothing is pending.
 * The flags need no lock because timer and coroutine share the loop thread.
 */
#include "plugins/scheduler.h"

#include "log/log.h"

namespace agent::plugins {

std::shared_ptr<PluginScheduler> PluginScheduler::NewPluginScheduler(MonitorItem plugin, RunFn run,
                                                                     Scope& scope) {
  // A period must be positive for the offset and the ticker.
  if (plugin.frequency() <= 0) plugin.set_frequency(kDefaultFrequency);
  return std::shared_ptr<PluginScheduler>(new PluginScheduler(std::move(plugin), std::move(run), scope));
}

PluginScheduler::PluginScheduler(MonitorItem plugin, RunFn run, Scope& scope)
    : plugin_(std::move(plugin)), run_(std::move(run)), scope_(scope) {}

PluginScheduler::~PluginScheduler() {
  if (ticker_) scope_.loop().Cancel(ticker_);
}

void PluginScheduler::Schedule() {
  if (ticker_ || quit_) return;
  const int64_t period = plugin_.frequency();
  offset_ = scope_.env().RandInt(period);
  INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", plugin_.scriptname(), offset_);
  // The timer holds a weak reference, so it does not keep a dropped scheduler alive. With a period
  // of 60 and an offset of 17, ticks come at 77, 137 and so on.
  std::weak_ptr<PluginScheduler> weak = weak_from_this();
  ticker_ = scope_.loop().Every(period, offset_ + period, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

void PluginScheduler::Stop() {
  quit_ = true;
  if (ticker_) scope_.loop().Cancel(ticker_);
  ticker_ = 0;
}

void PluginScheduler::Tick() {
  if (quit_) return;
  if (running_) {
    pending_ = true;  // one tick waits for the run; later ones fold into it
    return;
  }
  running_ = true;
  scope_.Spawn(RunWhilePending(shared_from_this()));
}

Task<void> PluginScheduler::RunWhilePending(std::shared_ptr<PluginScheduler> self) {
  do {
    // Cleared before the run, so a tick during it sets the flag again and earns one more pass.
    self->pending_ = false;
    ++self->runs_;
    Task<void> run = self->run_(self->plugin_);
    co_await run;
  } while (self->pending_ && !self->quit_);
  self->pending_ = false;
  self->running_ = false;
}

}  // namespace agent::plugins
