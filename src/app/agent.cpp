#include "app/agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/cli.h"
#include "config/clusters.h"
#include "http/process_metrics.h"
#include "log/cleaner.h"
#include "log/log.h"
#include "sys/meminfo.h"
#include "upstream/servers.h"

namespace agent {

namespace {

constexpr int64_t kSweepPeriod = 1800;       // connection-cache sweepers
constexpr int64_t kMarkPurgePeriod = 36000;  // expired spool marks

const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

GaugeSetFn GaugeSetter(std::shared_ptr<metrics::GaugeVec> gauge) {
  return [gauge](const std::string& label, double v) { gauge->Set({label}, v); };
}

}  // namespace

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
      transfer_(outbound_, config, names_, transfer_cache_, upstream_stats_,
                GaugeSetter(conn_gauges_.TransferCreate)),
      hbs_(outbound_, config, names_, hbs_cache_, upstream_stats_, loop.env(),
           GaugeSetter(conn_gauges_.HeartbeatCreate)),
      spool_(config, loop.env()),
      main_dir_(spool_, config.Get()->Resender.Datadir, "datadir"),
      gray_dir_(spool_, config.Get()->Resender.Datadirgray, "datadirgray"),
      receive_data_(loop, config, config.Get()->Package.Queuelen, transfer_, main_dir_, gray_dir_,
                    pipeline_counters_),
      collection_(loop, config, receive_data_.receiveQueue(), registry_, builtin_counters_,
                  [&] {
                    collectors::HostOptions h = opts_.host;
                    h.pool = &pool;
                    return h;
                  }()),
      replayer_(loop, Cluster::kMain, main_dir_, main_dir_, transfer_, pipeline_counters_),
      scope_(loop) {
  registry_.SetOrder(metrics::AgentGaugeOrder());
  http_ = std::make_unique<http::HttpInterface>(loop, config, HttpSources());
  http::RegisterProcessMetrics(registry_, static_cast<int>(getpid()), opts_.host.paths.proc_root,
                               kVersion, http::BuildCommit());
  if (!config.Get()->Transfer.Gray.empty()) {
    gray_replayer_ = std::make_unique<SpoolReplayer>(loop, Cluster::kGray, gray_dir_, main_dir_,
                                                     transfer_, pipeline_counters_);
  }
}

Task<void> Agent::Start() {
  ConfigPtr cfg = config_.Get();
  co_await name_service_.InitNameService();
  if (stopping_) co_return;
  if (!HasLocalAddress(config_.Get()->Ip)) {
    PLOG("[INFO][main][main] ip is not configured,resolve it");
  }

  timers_.push_back(loop_.Every(kSweepPeriod, kSweepPeriod, [this] {
    ClearExpireConns(transfer_cache_, names_, kTransferNs);
  }));
  timers_.push_back(loop_.Every(kSweepPeriod, kSweepPeriod,
                                [this] { ClearExpireConns(hbs_cache_, names_, kHeartbeatNs); }));

  receive_data_.StoreMetricValue();
  receive_data_.PackageDataTimer(cfg->Package.Frequency);

  collection_.BuildMappers();
  collection_.InitDataHistory();

  replayer_.FillPointTimmer();
  if (gray_replayer_) gray_replayer_->FillPointTimmer();
  timers_.push_back(
      loop_.Every(kMarkPurgePeriod, kMarkPurgePeriod, [this] { spool_.PurgeMarks(); }));

  scope_.Spawn(ReportVersion(scope_, hbs_, config_, kVersion));
  scope_.Spawn(UpdateHeartbeatAlive(scope_, hbs_, config_));

  StartLogCleaner();

  if (Status st = http_->StartHttp(); !st.ok()) {
    PLOG("[ERROR][http][StartHttp]", st.error());
    fatal_status_ = 1;
    loop_.Stop();
    co_return;
  }

  collection_.Collect();
  TotalMemoryKb();

  std::cout << EnvOrEmpty("http_proxy") << "\n" << EnvOrEmpty("https_proxy") << "\n";
  std::cout << "[main] start agent success" << std::endl;
  INFOF("[main] start agent success");
  CatchFatalInfo(config_.Get()->Log.Logdir);
  started_ = true;
}

http::ApiSources Agent::HttpSources() {
  http::ApiSources src;
  src.registry = &registry_;
  http::StatsSources& st = src.stats;
  st.upstream = &upstream_stats_;
  st.builtin = &builtin_counters_;
  st.pipeline = &pipeline_counters_;
  st.push = &push_counters_;
  st.transfer_conn_nums = [this] { return transfer_cache_.GetConnNums(); };
  st.transfer_conn_info = [this] { return transfer_cache_.GetConnInfo(); };
  st.hbs_conn_nums = [this] { return hbs_cache_.GetConnNums(); };
  st.hbs_conn_info = [this] { return hbs_cache_.GetConnInfo(); };
  st.tasks = [this] { return Tasks(); };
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
  if (cleaning_) return;  // the last pass has not finished
  ConfigPtr cfg = config_.Get();
  if (cfg->Log.Logretention < log::kMinRetention) {
    config_.Update([](GlobalConfig& c) {
      if (c.Log.Logretention < log::kMinRetention) c.Log.Logretention = log::kMinRetention;
    });
  }
  log::CleanSettings s{cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsize, cfg->Log.Logtotalsize,
                       cfg->Log.Logretention};
  const WallTime now = loop_.env().Now();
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
  if (stopping_) return 0;
  stopping_ = true;
  name_service_.Stop();
  collection_.Stop();
  // Before any call is cut short: what is queued or being sent goes to the spool.
  const size_t stored = receive_data_.Shutdown();
  replayer_.Stop();
  if (gray_replayer_) gray_replayer_->Stop();
  scope_.Stop();
  http_->Stop();
  for (EventLoop::TimerId t : timers_) loop_.Cancel(t);
  timers_.clear();
  outbound_.Stop();
  transfer_cache_.CloseAll();
  hbs_cache_.CloseAll();
  loop_.ResetStop();
  loop_.RunUntil([this] { return Tasks() == 0; }, settle);
  return stored;
}

size_t Agent::Tasks() const {
  return name_service_.ActiveTasks() + scope_.Active() + receive_data_.ActiveTasks() +
         replayer_.ActiveTasks() + (gray_replayer_ ? gray_replayer_->ActiveTasks() : 0) +
         outbound_.InFlight() + (cleaning_ ? 1 : 0) + http_->Active();
}

}  // namespace agent
