// Consistent-hash ring over CRC-32 (IEEE): every member gets a fixed number of points, the
// checksums of "<point number><member>"; a key belongs to the member of the first point above the
// key's checksum, wrapping around.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

// CRC-32 (IEEE 802.3 polynomial, as zlib computes it) of the bytes.
uint32_t Crc32(std::string_view data);

class HashRing {
 public:
  explicit HashRing(int points_per_member = 20) : points_(points_per_member) {}

  // Adds the member's points; a point that collides with an earlier one takes it over.
  void Add(const std::string& member);
  // The member owning `key`: the smallest point strictly greater than Crc32(key), or the smallest
  // point of all when none is greater. Error "empty circle" without members.
  Result<std::string> Get(std::string_view key) const;
  // Point -> member, for inspection.
  const std::map<uint32_t, std::string>& Points() const { return circle_; }

 private:
  int points_;
  std::map<uint32_t, std::string> circle_;
};

}  // namespace agent
