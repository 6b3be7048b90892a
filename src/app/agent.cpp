#include "app/agent.h"

#include "app/cli.h"
#include "log/cleaner.h"
#include "log/log.h"
#include "sys/meminfo.h"

namespace agent {

Agent::Agent(ConfigHolder& config) : config_(config) {}

void Agent::InitNameService() {
  name_service_ = std::make_unique<NameService>(config_, names_, zk_pool_);
  name_service_->InitNameService();
}

void Agent::StartConnectionCaches() {
  transfer_cache_ = std::make_unique<GrpcCache>(names_, config_);
  hbs_cache_ = std::make_unique<GrpcCache>(names_, config_);
  tasks_.push_back(StartConnSweeper(*transfer_cache_, kTransferNs));
  tasks_.push_back(StartConnSweeper(*hbs_cache_, kHeartbeatNs));

  auto transfer_gauge = gauges_.TransferConnectionsCreate;
  auto hbs_gauge = gauges_.HeartbeatConnectionsCreate;
  transfer_ = std::make_unique<TransferClient>(
      config_, names_, *transfer_cache_, upstream_stats_,
      [transfer_gauge](const std::string& label, double v) { transfer_gauge->Set({label}, v); });
  hbs_ = std::make_unique<HbsClient>(
      config_, *hbs_cache_, upstream_stats_,
      [hbs_gauge](const std::string& label, double v) { hbs_gauge->Set({label}, v); });
}

void Agent::StartSendPipeline() {
  ConfigPtr cfg = config_.Get();
  spool_ = std::make_unique<Spool>(config_, RealClock());
  receive_data_ = std::make_unique<ReceiveData>(config_, cfg->Package.Queuelen, *transfer_, *spool_,
                                                pipeline_counters_, RealClock());
  receive_data_->StoreMetricValue();
  receive_data_->PackageDataTimer(cfg->Package.Frequency);
}

void Agent::BuildCollection() {
  collection_ = std::make_unique<collect::Collection>(config_, receive_data_->receiveQueue(), gauges_,
                                                      builtin_counters_);
  collection_->BuildMappers();
  collection_->InitDataHistory();
}

void Agent::StartReplayers() {
  ConfigPtr cfg = config_.Get();
  replayer_ = std::make_unique<SpoolReplayer>(cfg->Resender.Datadir, config_, *spool_, *transfer_,
                                              pipeline_counters_, RealClock());
  replayer_->FillPointTimmer();
  if (!cfg->Transfer.Gray.empty()) {
    gray_replayer_ = std::make_unique<SpoolReplayer>(cfg->Resender.Datadirgray, config_, *spool_,
                                                     *transfer_, pipeline_counters_, RealClock());
    gray_replayer_->FillPointTimmer();
  }
}

void Agent::StartHeartbeat() {
  tasks_.push_back(StartReportVersion(*hbs_, config_, kVersion));
  tasks_.push_back(StartUpdateHeartbeatAlive(*hbs_, config_));
}

void Agent::StartLogCleaner() {
  tasks_.emplace_back([this](std::stop_token st) { log::CleanLog(config_, RealClock(), st); });
}

void Agent::Collect() { collection_->Collect(); }

int64_t Agent::TotalMemoryKb() {
  Result<sys::Mem> mem = sys::MemInfo();
  if (!mem.ok()) {
    ERROR("[main] get memory info failed:", mem.error());
    return 0;
  }
  return static_cast<int64_t>(mem->MemTotal);
}

}  // namespace agent
