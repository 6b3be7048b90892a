/*
 * Builds the agent's components around one event loop, then brings them up and takes them down in
 * sequence. The constructor hands the shared configuration, names, figures and pool to the
 * components by reference, and joins collectors and HTTP routes to them through callbacks that
 * capture the Agent. Start is a coroutine: it recovers the journal, waits for names and a local
 * address, then starts sending, plugins, HTTP and collection. Stop may run while Start is
 * suspended, so Start tests stopping_ after each wait. Stop spools the undelivered values first,
 * then ends the rest and runs the loop until Tasks() falls to zero or time is up.
 */
#include "app/agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/cli.h"
#include "base/file.h"
#include "collectors/process_metrics.h"
#include "config/clusters.h"
#include "log/cleaner.h"
#include "log/log.h"
#include "sys/meminfo.h"
#include "upstream/servers.h"

namespace agent {

namespace {

constexpr int64_t kSweepPeriod = 1800;       // connection-cache sweepers
constexpr int64_t kMarkPurgePeriod = 36000;  // expired spool marks
constexpr int64_t kReResolveDelay = 600;     // the second resolution of the local address

// Turns the null that getenv returns for an unset variable into "", because Start builds a
// std::string from the result.
const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// CheckAddr: the address answers when any HTTP response arrives within 5 s, whatever its status;
// the body is not kept.
Task<bool> CheckAddrByFetch(fetch::Fetcher& fetcher, std::string url) {
  // The url is a by-value parameter, so the coroutine's frame owns it across the wait; the fetcher
  // is a reference and must outlive the task.
  fetch::FetchOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.max_body = 64 << 10;
  Result<fetch::FetchResult> got = co_await fetcher.Get(std::move(url), std::move(opts));
  co_return got.ok();
}

}  // namespace

// Members are initialised in the order the header declares them, whatever the order of this list.
// Some callbacks name members declared later, as self_ does with fetcher_; that works because they
// capture only this and must not be called until construction is over. Keep it so when adding one:
// a component that called back from its own constructor would reach an object that does not exist
// yet.
Agent::Agent(EventLoop& loop, WorkPool& pool, ConfigHolder& config, AgentOptions opts)
    : loop_(loop),
      pool_(pool),
      config_(config),
      opts_(std::move(opts)),
      zk_pool_(loop),
      name_service_(loop, config, names_, zk_pool_, opts_.names),
      outbound_(loop, &pool),
      transfer_cache_(loop, &pool, loop.env()),
      hbs_cache_(loop, &pool, loop.env()),
      transfer_(outbound_, config, names_, transfer_cache_, stats_.upstream),
      hbs_(outbound_, config, names_, hbs_cache_, stats_.upstream, loop.env()),
      spool_(config, loop.env()),
      main_dir_(spool_, config.Get()->Resender.Datadir, "datadir"),
      gray_dir_(spool_, config.Get()->Resender.Datadirgray, "datadirgray"),
      journal_(loop.env(), JournalDirFor(config.Get()->Resender.Datadir),
               JournalOptions{.stats = &stats_.journal}),
      batch_sender_(loop, config, config.Get()->Package.Queuelen, transfer_, main_dir_, gray_dir_,
                    stats_.pipeline, opts_.replay),
      klog_(loop, hbs_, config, {.kernel_log = opts_.kernel_log}),
      commands_(loop),
      updater_(loop.env(), &pool, opts_.host.paths.proc_root),
      processes_(
          loop, registry_, assignments_,
          collectors::ProcessOptions{
              .proc_root = opts_.host.paths.proc_root,
              .pool = &pool,
              // AgentMetrics looks the updater up at every pass: the sampler takes
              // the answer of its latest lookup rather than walking the processes again.
              .updater_pid =
                  [this] {
                    return updater_.RecentPid(std::chrono::seconds(config_.Get()->Interval.Agent));
                  }}),
      sockets_(
          loop, commands_, assignments_,
          collectors::SocketPortTopOptions{.proc_root = opts_.host.paths.proc_root, .pool = &pool}),
      self_(
          config, updater_, [this](int pid) { return processes_.GetProcessStat(pid); },
          [this](std::string url) { return CheckAddrByFetch(fetcher_, std::move(url)); },
          stats_.pipeline.TransferRetryNum, stats_.pipeline.TransferGrayRetryNum,
          collectors::SelfOptions{opts_.host.paths.proc_root, 0, &pool}),
      collection_(loop, config, batch_sender_.receive_queue(), registry_, stats_.builtin,
                  [&] {
                    // Runs at once: the collection gets a copy of the host options with the pool
                    // filled in, and opts_.host stays unchanged.
                    collectors::HostOptions h = opts_.host;
                    h.pool = &pool;
                    return h;
                  }()),
      push_(config, transfer_, stats_.push, &pool),
      bare_metal_(config, transfer_, hbs_, stats_.push, &pool),
      push_gate_(http::kMaxPendingPushes, loop.env()),
      fetcher_(loop),
      plugin_sender_(batch_sender_.receive_queue(), transfer_, stats_.pipeline.LostNum),
      plugin_runner_(loop, config, fetcher_, plugin_sender_, stats_.plugins, &pool),
      plugins_(loop, config, hbs_, assignments_, plugin_runner_, &registry_),
      scope_(loop) {
  // Loop-only tables built without the loop: every later call is checked against it.
  names_.BindLoop(loop);
  // The spool is bound like the names above: it was built with only the configuration and the
  // environment, not the loop.
  spool_.BindLoop(loop);
  stats_.plugins.BindLoop(loop);
  registry_.SetOrder(metrics::AgentGaugeOrder());
  collection_.AddCollector(collect::CollectorId::KernelLog,
                           {.fn = [this] { return klog_.KernelLog(); }});
  AddSocketAndSelfCollectors();
  // These callbacks are stored in collection_ and hold a bare this, so the Agent must stay at one
  // address; its copy operations are deleted.
  auto process_metrics = [this] { return processes_.ProcessMetricsSafe(); };
  auto process_status = [this] { return processes_.ProcessStatus(); };
  auto process_percent = [this] { return processes_.ProcessPercent(); };
  collection_.AddCollector(collect::CollectorId::ProcessMetricsSafe, {.async = process_metrics});
  collection_.AddCollector(collect::CollectorId::ProcessStatus, {.async = process_status});
  collection_.AddCollector(collect::CollectorId::ProcessPercent, {.async = process_percent});
  auto agent_process = [this] { return processes_.UpdateProcessStat(); };
  auto common_process = [this] { return processes_.UpdateCommonProcessStat(); };
  collection_.SetSampler(collect::Sampler::AgentProcess, agent_process);
  collection_.SetSampler(collect::Sampler::CommonProcess, common_process);
  // Made in the body, when the members that HttpSources refers to all exist. The routes are added
  // below, before Start opens the listener.
  http_ = std::make_unique<http::HttpInterface>(loop, config, HttpSources());
  // Every push route goes through push_gate_, the same gate as the bare-metal POST routes below,
  // so the two groups share one limit on pending requests.
  for (http::HandlerRoute& r : push_.Routes())
    http_->router().AddRoute(std::move(r.method), std::move(r.path),
                             push_gate_.Wrap(std::move(r.handler)));
  for (http::HandlerRoute& r : bare_metal_.Routes()) {
    // Every POST route of the bare-metal interface forwards upstream.
    http::Handler h =
        r.method == "POST" ? push_gate_.Wrap(std::move(r.handler)) : std::move(r.handler);
    http_->baremetal_router().AddRoute(std::move(r.method), std::move(r.path), std::move(h));
  }
  {
    // Lag is reported over the common collection interval.
    const int64_t interval = config.Get()->Transfer.Interval;
    // A zero or negative interval would give no usable window, so 60 seconds stands in for it.
    loop.SetLagWindow(std::chrono::seconds(interval > 0 ? interval : 60));
  }
  collectors::RegisterLoopLag(
      registry_, [this] { return std::chrono::duration<double>(loop_.Lag()).count(); });
  http::RegisterStoreMetrics(registry_, stats_);
  collectors::RegisterProcessMetrics(registry_, static_cast<int>(getpid()),
                                     opts_.host.paths.proc_root, kVersion, http::BuildCommit());
}

// Runs at the head of Start, before the sender has begun, so that what the last run left is read
// before the journal is opened for this one.
void Agent::RecoverJournal() {
  // Without a journal directory there is nothing to recover, and the sender is never given a
  // journal.
  if (journal_.dir().empty()) return;
  Result<std::vector<MetricValuePtr>> left = journal_.Recover();
  if (!left.ok()) {
    ERRORF("[cache][journal] read %s: %v; its values are not recovered\n", journal_.dir(),
           left.error());
  } else if (!left->empty()) {
    // Whatever "resend" says: these values were accepted and never settled.
    size_t stored = main_dir_.Store(*left);
    // The gray directory gets its own copy only when a gray transfer is configured. The loss count
    // below follows the main directory alone: 100 values left and 97 stored there add 3 to
    // LostNum.
    if (!config_.Get()->Transfer.Gray.empty()) gray_dir_.Store(*left);
    if (stored < left->size())
      stats_.pipeline.LostNum += static_cast<int64_t>(left->size() - stored);
    INFOF("[cache][journal] %d values left unsettled by the last run written to %s (%d lost)\n",
          stored, main_dir_.path(), left->size() - stored);
  }
  // Opening comes after recovery, and also after a failed read. A failure here is logged and
  // start-up goes on.
  if (Status st = journal_.Open(); !st.ok()) {
    ERRORF("[cache][journal] open %s: %v; running without a journal\n", journal_.dir(), st.error());
    return;
  }
  // Attached only once the journal is open, so the sender never holds one that failed to open.
  batch_sender_.SetJournal(&journal_);
}

Task<void> Agent::Start() {
  // This snapshot serves the steps that read cfg. The address and the final log directory are read
  // from config_ again, since the configuration can change during the waits.
  ConfigPtr cfg = config_.Get();
  RecoverJournal();
  co_await name_service_.InitNameService();
  // Stop may have run during the wait. Going on would add timers after Stop had cancelled the
  // list, and start components that it had already stopped.
  if (stopping_) co_return;
  if (!HasLocalAddress(config_.Get()->Ip)) {
    PLOG("[INFO][main][main] ip is not configured,resolve it");
    Result<std::string> ip = co_await InitLocalIp(scope_, config_, dialer_, true, opts_.local_ip);
    if (stopping_) co_return;
    if (!ip.ok()) {
      // The status is set before the loop is stopped, so whoever resumes after loop.Run() can read
      // why it ended.
      exit_code_ = 1;
      loop_.Stop();
      co_return;
    }
    // Spawned on scope_ rather than awaited: start-up does not wait the ten minutes, and Stop ends
    // the task with the scope.
    scope_.Spawn(DelayedLocalIp(scope_, config_, dialer_, kReResolveDelay, opts_.local_ip));
  }

  // The first argument is the period and the second the delay before the first run. A full period
  // here means nothing is swept at start-up; StartLogCleaner passes 0 to run at once. The ids are
  // kept so that Stop can cancel them.
  timers_.push_back(loop_.Every(kSweepPeriod, kSweepPeriod, [this] {
    ClearExpireConns(transfer_cache_, names_, kTransferNs);
  }));
  timers_.push_back(loop_.Every(kSweepPeriod, kSweepPeriod,
                                [this] { ClearExpireConns(hbs_cache_, names_, kHeartbeatNs); }));
  limits_.SetCGroupSwitch(cfg->Limit);
  klog_.StartPoller();

  // The sending side starts before the plugins and the collection, which are both built over its
  // receive queue.
  batch_sender_.StoreMetricValue();
  batch_sender_.PackageDataTimer(cfg->Package.Frequency);

  collection_.BuildMappers();
  collection_.InitDataHistory();
  klog_.StartFollower(cfg->Log.Logdir);

  batch_sender_.engine().StartReplay();
  timers_.push_back(
      loop_.Every(kMarkPurgePeriod, kMarkPurgePeriod, [this] { spool_.PurgeMarks(); }));

  plugins_.SyncMinePlugins();

  scope_.Spawn(ReportVersion(scope_, hbs_, config_, kVersion));
  scope_.Spawn(UpdateHeartbeatAlive(scope_, hbs_, config_));

  StartLogCleaner();

  // A listener that cannot start is fatal. This comes before Collect, so no collection starts in a
  // process that is about to end.
  if (Status st = http_->StartHttp(); !st.ok()) {
    PLOG("[ERROR][http][StartHttp]", st.error());
    exit_code_ = 1;
    loop_.Stop();
    co_return;
  }

  collection_.Collect();
  // Zero when the memory size could not be read; StartCGroup is still called with it.
  const int64_t mem_total_kb = TotalMemoryKb();
  // Both steps can suspend, so each is followed by its own test of stopping_. The HTTP interface
  // and the collection are already running by now.
  if (opts_.self_limits) {
    co_await limits_.DeleteCGroupsMountPoint(scope_);
    if (stopping_) co_return;
    co_await limits_.StartCGroup(scope_, cfg->Limit, mem_total_kb);
    if (stopping_) co_return;
  }

  // The proxy variables as the process sees them, one per line; an unset one prints as an empty
  // line.
  PrintOut(std::string(EnvOrEmpty("http_proxy")) + "\n" + EnvOrEmpty("https_proxy") + "\n", false);
  PrintOut("[main] start agent success\n");
  INFOF("[main] start agent success");
  CatchFatalInfo(config_.Get()->Log.Logdir);
  // Set only when every step has passed: an early return, whether from Stop or from a failure,
  // leaves started() false.
  started_ = true;
}

void Agent::AddSocketAndSelfCollectors() {
  collection_.AddCollector(collect::CollectorId::Top, {.async = [this] { return sockets_.Top(); }});
  collection_.AddCollector(collect::CollectorId::SocketStatSummaryMetrics,
                           {.async = [this] { return sockets_.SocketStatSummaryMetrics(); }});
  collection_.AddCollector(collect::CollectorId::PortMetrics,
                           {.async = [this] { return sockets_.PortMetrics(); }});
  collection_.AddCollector(collect::CollectorId::OpenFileNum,
                           {.fn = [this] { return sockets_.OpenFileNum(); }});
  collection_.AddCollector(collect::CollectorId::AgentMetrics,
                           {.async = [this] { return self_.AgentMetrics(); }});
  collection_.AddCollector(collect::CollectorId::AgentAddrResolution,
                           {.async = [this] { return self_.AgentAddrResolution(); }});
  collection_.AddCollector(collect::CollectorId::AgentRetry,
                           {.fn = [this] { return self_.AgentRetry(); }});
  collection_.AddCollector(collect::CollectorId::FilledDataMetrics,
                           {.async = [this] { return self_.FilledDataMetrics(); }});
}

// Hands out pointers and callbacks rather than values, so a request sees the figures of its own
// moment. They refer into this Agent, which must outlive the interface; http_ is a member, so it
// does.
http::ApiSources Agent::HttpSources() {
  http::ApiSources src;
  src.registry = &registry_;
  http::StatsSources& st = src.stats;
  st.store = &stats_;
  st.transfer_conn_nums = [this] { return transfer_cache_.GetConnNums(); };
  st.transfer_conn_info = [this] { return transfer_cache_.GetConnInfo(); };
  st.hbs_conn_nums = [this] { return hbs_cache_.GetConnNums(); };
  st.hbs_conn_info = [this] { return hbs_cache_.GetConnInfo(); };
  st.tasks = [this] { return Tasks(); };
  st.loop_lag = [this] { return std::chrono::duration<double>(loop_.Lag()).count(); };
  st.proc_root = opts_.host.paths.proc_root;
  st.env = &loop_.env();
  src.proc_cache = [this] { return collection_.GetProcStats(); };
  src.disk_cache = [this] { return collection_.GetDiskStats(); };
  return src;
}

void Agent::StartLogCleaner() {
  // A pass at once, then every ten minutes; the directory walk runs on the pool.
  timers_.push_back(loop_.Every(log::kCleanPeriodSeconds, 0, [this] { CleanLogPass(); }));
}

void Agent::CleanLogPass() {
  // The flag is set on handing the pass over and cleared by its completion, so a walk longer than
  // the period makes the next timer tick do nothing instead of starting a second walk over the
  // same files.
  if (cleaning_) return;  // the last pass has not finished
  ConfigPtr cfg = config_.Get();
  if (cfg->Log.Logretention < log::kMinRetention) {
    // The value is tested again inside the update, because the configuration may have changed
    // since the snapshot was taken; a retention raised meanwhile is kept.
    config_.Update([](GlobalConfig& c) {
      if (c.Log.Logretention < log::kMinRetention) c.Log.Logretention = log::kMinRetention;
    });
  }
  log::CleanSettings s{cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsize, cfg->Log.Logtotalsize,
                       cfg->Log.Logretention};
  const WallTime now = loop_.env().Now();
  // The work captures copies of the settings and the time and no member, as it runs on a pool
  // thread. While the flag is set Tasks() counts the pass, so Stop waits for it within its limit.
  cleaning_ = true;
  pool_.Run<bool>(
      [s, now] {
        log::CleanPass(s, now);
        return true;
      },
      [this](std::optional<bool>) { cleaning_ = false; });
}

int64_t Agent::TotalMemoryKb() {
  Result<sys::Mem> mem = sys::MemInfo(opts_.host.paths.proc_root);
  if (!mem.ok()) {
    ERROR("[main] get memory info failed:", mem.error());
    return 0;
  }
  return static_cast<int64_t>(mem->MemTotal);
}

size_t Agent::Stop(std::chrono::milliseconds settle) {
  // A second call has nothing left to spool and reports 0.
  if (stopping_) return 0;
  // Set before anything else, so that a suspended Start gives up when it resumes instead of
  // starting components again.
  stopping_ = true;
  // The sources of new values are stopped before the sender is shut down, so little can still
  // arrive behind what it spools.
  name_service_.Stop();
  collection_.Stop();
  klog_.Stop();
  processes_.Stop();
  sockets_.Stop();
  // Before any call is cut short: what is queued or being sent goes to the spool.
  const size_t stored = batch_sender_.Shutdown();
  plugins_.Stop();
  scope_.Stop();
  http_->Stop();
  for (EventLoop::TimerId t : timers_) loop_.Cancel(t);
  timers_.clear();
  // Calls in flight are ended before the caches close the connections they use.
  outbound_.Stop();
  transfer_cache_.CloseAll();
  hbs_cache_.CloseAll();
  // The loop has usually been stopped by now, by a signal or by a failed Start. The stop is
  // cleared so that it can run once more and let cancelled tasks finish.
  loop_.ResetStop();
  // Ends as soon as no task is left, or after settle even if some remain.
  loop_.RunUntil([this] { return Tasks() == 0; }, settle);
  return stored;
}

// Stop waits for this sum to reach zero, so a component with tasks of its own must be added here
// or Stop will not wait for them.
size_t Agent::Tasks() const {
  return name_service_.ActiveTasks() + scope_.Active() + batch_sender_.ActiveTasks() +
         batch_sender_.engine().ActiveTasks() + outbound_.InFlight() + klog_.ActiveTasks() +
         plugins_.ActiveTasks() + http_->Active() + (cleaning_ ? 1 : 0);
}

}  // namespace agent
