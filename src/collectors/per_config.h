// Something derived from one configuration record (compiled patterns), built again only when a
// new record has been published.
#pragma once

#include <memory>

#include "config/config.h"

namespace agent::collectors {

template <class T>
class PerConfig {
 public:
  // The value for `cfg`, built with `build(const GlobalConfig&)` when `cfg` is not the record
  // the current value was built from. The value stays valid while it is held. Not thread-safe:
  // its owners (the file-system and disk collectors) run on the event loop.
  template <class F>
  std::shared_ptr<const T> Get(const ConfigPtr& cfg, F&& build) {
    if (!value_ || cfg != from_) {
      value_ = std::make_shared<const T>(build(*cfg));
      from_ = cfg;  // held, so the address cannot be reused by another record
    }
    return value_;
  }

 private:
  ConfigPtr from_;
  std::shared_ptr<const T> value_;
};

}  // namespace agent::collectors
