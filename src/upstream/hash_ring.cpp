/*
 * Members sit in one ordered map from checksum to name: Add fills it and Get searches it, so a
 * lookup costs a tree search.
 */
#include "upstream/hash_ring.h"

#include <zlib.h>

namespace agent {

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<uint32_t>(crc);
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < points_; ++i) {
    circle_.insert_or_assign(Crc32(std::to_string(i) + member), member);
  }
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (circle_.empty()) return Error{"empty circle"};
  auto it = circle_.upper_bound(Crc32(key));
  // A checksum at or past the last point wraps: with points 10 and 50, keys at 50 and 70 both go
  // to 10.
  if (it == circle_.end()) it = circle_.begin();
  return it->second;
}

}  // namespace agent
