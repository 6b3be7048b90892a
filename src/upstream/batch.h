// A batch of metric values encoded once for the wire. Every attempt to send it (to either
// cluster) needs only its own session id stamped in front: the values' bytes are shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric_value.h"

namespace agent {

class EncodedBatch {
 public:
  // Encodes the values (field 3 of a transfer request, in order); null entries are skipped.
  explicit EncodedBatch(std::shared_ptr<const std::vector<MetricValuePtr>> values);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::vector<MetricValuePtr>& values() const { return *values_; }

  // The whole TransferRequest on the wire: SessionId, Ip, the values, Token, exactly as the
  // message's own serializer writes them.
  std::string Stamp(std::string_view session_id, std::string_view ip, std::string_view token) const;

 private:
  std::shared_ptr<const std::vector<MetricValuePtr>> values_;
  std::string encoded_;
  size_t count_ = 0;
};

}  // namespace agent
