/*
 * Runs the host collectors, their history samplers and the group timers on one event loop. The
 * constructor fills the catalogue with the built-in collectors; AddCollector and SetSampler add to
 * these, BuildMappers turns the catalogue into groups, and InitDataHistory and Collect then arm
 * the timers. Samplers with a configurable pause re-arm themselves after each pass, while CPU and
 * disk share one fixed timer. Asynchronous passes run on scope_, which Stop closes last, after the
 * timers.
 */
#include "collectors/schedule/collection.h"

#include "log/log.h"

namespace agent::collect {

Collection::Collection(EventLoop& loop, ConfigHolder& config, ReceiveQueue& queue,
                       metrics::Registry& registry, BuiltInCounters& counters,
                       collectors::HostOptions opts)
    : loop_(loop),
      config_(config),
      env_(opts.env ? *opts.env : loop.env()),
      host_(config, registry,
            [&] {
              // Gives the host collectors the same environment as env_ when the caller supplied
              // none.
              if (!opts.env) opts.env = &loop.env();
              return opts;
            }()),
      deps_{config, queue, counters, env_},
      scope_(loop) {
  // The samplers and their readers (collection, HTTP handlers) run on this loop only.
  host_.cpu.BindLoop(loop);
  host_.disk.BindLoop(loop);
  host_.net.BindLoop(loop);
  catalog_.Set(CollectorId::CpuMetrics, {.fn = [this] { return host_.cpu.CpuMetrics(); }});
  catalog_.Set(CollectorId::MemMetrics, {.fn = [this] { return host_.memload.MemMetrics(); }});
  catalog_.Set(CollectorId::LoadAvgMetrics,
               {.fn = [this] { return host_.memload.LoadAvgMetrics(); }});
  catalog_.Set(CollectorId::DfMetrics, {.async = [this] { return host_.df.DfMetrics(); }});
  catalog_.Set(CollectorId::IOStatsMetrics, {.fn = [this] { return host_.disk.IOStatsMetrics(); }});
  catalog_.Set(CollectorId::NetMetrics, {.fn = [this] { return host_.net.NetMetrics(); }});
}

Collection::~Collection() { Stop(); }

void Collection::AddCollector(CollectorId id, CollectorEntry entry) {
  catalog_.Set(id, std::move(entry));
}

void Collection::SetSampler(Sampler which, std::function<Task<void>()> work) {
  if (which == Sampler::AgentProcess)
    update_process_stat_ = std::move(work);
  else
    update_common_process_stat_ = std::move(work);
}

void Collection::BuildMappers() {
  // groups_ fills only when the timer of Collect fires, so a rebuild in the second before that
  // still counts.
  if (!groups_.empty()) {
    WARN("[cron][BuildMappers] collection already running, groups unchanged");
    return;
  }
  mappers_ = collect::BuildMappers(*config_.Get(), catalog_);
}

// With all samplers and groups started, 2 timers, 3 chained samplers and 15 groups make 20, plus
// the passes in progress.
size_t Collection::RunningTasks() const {
  return timers_.size() + chained_.size() + groups_.size() + scope_.Active();
}

// Timers go first so that they start nothing new, then the scope ends the passes. groups_ stays
// filled, since a suspended pass still refers to its GroupLoop. A second call, as from the
// destructor, finds the timer lists empty.
void Collection::Stop() {
  for (EventLoop::TimerId t : timers_) loop_.Cancel(t);
  timers_.clear();
  for (auto& c : chained_) loop_.Cancel(*c);
  chained_.clear();
  for (auto& g : groups_) g->Stop();
  scope_.Stop();
}

int64_t Collection::NetPause() {
  int64_t pause = config_.Get()->Interval.Net;
  if (pause > 0) return pause;
  // The value is checked again on the record being updated, so a positive one set since the read
  // above is kept.
  config_.Update([](GlobalConfig& c) {
    if (c.Interval.Net <= 0) c.Interval.Net = 60;
  });
  return 60;
}

int64_t Collection::AgentPause() {
  int64_t pause = config_.Get()->Interval.Agent;
  if (pause > 0) return pause;
  config_.Update([](GlobalConfig& c) {
    if (c.Interval.Agent <= 0) c.Interval.Agent = 10;
  });
  return 10;
}

// Examples: 60 gives 30, 5 gives 2, 1 gives 1, and 0 is written back as 60 and gives 30.
int64_t Collection::CommonPause() {
  int64_t interval = config_.Get()->Transfer.Interval;
  if (interval <= 0) {
    interval = 60;
    config_.Update([](GlobalConfig& c) {
      if (c.Transfer.Interval <= 0) c.Transfer.Interval = 60;
    });
  }
  // Half the transfer interval; a 1-second interval would give no pause at all.
  return interval / 2 > 0 ? interval / 2 : 1;
}

void Collection::StartPaused(std::function<void()> work, std::function<int64_t()> pause) {
  auto timer = std::make_shared<EventLoop::TimerId>(0);
  // Stop finds the current id through this shared pointer, which each re-arming updates.
  chained_.push_back(timer);
  // The pass and the re-arming, shared by the first pass and every later one.
  auto pass = std::make_shared<std::function<void()>>();
  *pass = [this, work = std::move(work), pause = std::move(pause), timer,
           weak = std::weak_ptr<std::function<void()>>(pass)] {
    if (work) work();
    // pause() is read after the work, so a changed interval applies from the next wait. The weak
    // pointer avoids a function that owns itself; the timer entry being run keeps it alive.
    if (auto self = weak.lock()) *timer = loop_.AfterSeconds(pause(), [self] { (*self)(); });
  };
  // The first timer entry holds the only strong reference from then on.
  *timer = loop_.AfterSeconds(0, [pass] { (*pass)(); });
}

// The work is taken by value so that the coroutine frame owns its copy.
Task<void> Collection::RunPlain(std::function<void()> work) {
  work();
  co_return;
}

void Collection::StartPausedTask(std::function<Task<void>()> work, std::function<int64_t()> pause) {
  auto timer = std::make_shared<EventLoop::TimerId>(0);
  chained_.push_back(timer);
  auto pass = std::make_shared<std::function<void()>>();
  *pass = [this, work = std::move(work), pause = std::move(pause), timer,
           weak = std::weak_ptr<std::function<void()>>(pass)] {
    auto self = weak.lock();
    if (!self) return;
    // The pause starts once the pass has ended; while it runs, on_done holds the pass.
    auto rearm = [this, self, timer, pause] {
      // Stop has dropped the timer ids by now, so an entry armed here would escape its cancelling.
      if (scope_.stopping()) return;
      *timer = loop_.AfterSeconds(pause(), [self] { (*self)(); });
    };
    // With no sampler plugged in the chain still ticks, so pause() goes on writing back a default
    // interval where needed.
    if (!work) {
      rearm();
      return;
    }
    scope_.Spawn(work(), std::move(rearm));
  };
  *timer = loop_.AfterSeconds(0, [pass] { (*pass)(); });
}

void Collection::InitDataHistory() {
  if (sampling_) return;
  sampling_ = true;
  StartPaused([this] { (void)host_.net.UpdateIfStats(); }, [this] { return NetPause(); });
  StartPausedTask(update_process_stat_, [this] { return AgentPause(); });
  StartPausedTask(update_common_process_stat_, [this] { return CommonPause(); });
  // CPU and disk: a first pass now, then every second on the grid.
  (void)host_.cpu.UpdateCpuStat();  // failures are logged where they happen
  (void)host_.disk.UpdateDiskStats();
  timers_.push_back(loop_.Every(1, 1, [this] {
    (void)host_.cpu.UpdateCpuStat();
    (void)host_.disk.UpdateDiskStats();
  }));
}

void Collection::Collect() {
  if (collect_called_) return;
  collect_called_ = true;
  // Transfer.Enabled is looked at once, when this entry fires; collect_called_ stays set, so a
  // further call does not look again.
  timers_.push_back(loop_.AfterSeconds(1, [this] {
    if (!config_.Get()->Transfer.Enabled) {
      WARNF("[cron][Collect] transfer is disable");
      return;
    }
    for (const FuncsAndInterval& g : mappers_) {
      groups_.push_back(std::make_unique<GroupLoop>(loop_, scope_, g, deps_));
      groups_.back()->Start();
    }
  }));
}

std::array<std::optional<sys::ProcStat>, 2> Collection::GetProcStats() const {
  return host_.cpu.GetProcStats();
}

collectors::DiskStatsMap Collection::GetDiskStats() const { return host_.disk.GetDiskStats(); }

}  // namespace agent::collect
