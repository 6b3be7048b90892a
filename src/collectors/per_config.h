// Something derived from one configuration record (compiled patterns), built again only when a
// new record has been published.
#pragma once

#include <memory>
#include <mutex>

#include "config/config.h"

namespace agent::collectors {

template <class T>
class PerConfig {
 public:
  // The value for `cfg`, built with `build(const GlobalConfig&)` when `cfg` is not the record
  // the current value was built from. Thread-safe; the value stays valid while it is held.
  template <class F>
  std::shared_ptr<const T> Get(const ConfigPtr& cfg, F&& build) {
    std::lock_guard lk(mu_);
    if (!value_ || cfg != from_) {
      value_ = std::make_shared<const T>(build(*cfg));
      from_ = cfg;  // held, so the address cannot be reused by another record
    }
    return value_;
  }

 private:
  std::mutex mu_;
  ConfigPtr from_;
  std::shared_ptr<const T> value_;
};

}  // namespace agent::collectors
