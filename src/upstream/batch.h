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

  // Values already encoded (by a BatchEncoder); values() is then empty.
  EncodedBatch(std::string encoded, size_t count);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The values as given; empty for a batch built from encoded values (see Decoded()).
  const std::vector<MetricValuePtr>& values() const { return *values_; }
  // The values back from their encoding, for a log line of a batch built from encoded values.
  std::vector<MetricValue> Decoded() const;

  // The whole TransferRequest on the wire: SessionId, Ip, the values, Token, exactly as the
  // message's own serializer writes them.
  std::string Stamp(std::string_view session_id, std::string_view ip, std::string_view token) const;

 private:
  std::shared_ptr<const std::vector<MetricValuePtr>> values_;
  std::string encoded_;
  size_t count_ = 0;
};

// Encodes values one by one as they are read, so that a long list never exists as records: the
// bytes grow by each value's encoding alone.
class BatchEncoder {
 public:
  void Add(const MetricValue& v);
  size_t size() const { return count_; }
  // The batch of the values added so far; the encoder is empty afterwards.
  std::shared_ptr<const EncodedBatch> Finish();

 private:
  std::string encoded_;
  size_t count_ = 0;
};

}  // namespace agent
