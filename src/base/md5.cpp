/*
 * Computes MD5 digests of a memory buffer or of a file's content as hexadecimal text. Both entry
 * points feed bytes to one hashing object, which gathers them into 64-byte blocks and mixes each
 * full block into four 32-bit state words. Bytes short of a block wait in a buffer, so the sizes
 * of the pieces passed in do not affect the digest. Finishing sends the padding through the same
 * path and so changes the state: an object yields one digest and takes no data afterwards.
 */
#include "base/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/file.h"

// MD5 as RFC 1321 defines it, written here rather than taken from a crypto library: the agent
// needs it only to compare script checksums, and loading a crypto library for that would cost it
// more resident memory than everything else it links. Not for security.
namespace agent {

namespace {

constexpr uint8_t kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22,
                                5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20,
                                4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// K[i] = floor(|sin(i + 1)| * 2^32).
const std::array<uint32_t, 64>& Constants() {
  static const std::array<uint32_t, 64> k = [] {
    std::array<uint32_t, 64> t{};
    for (int i = 0; i < 64; ++i)
      t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    return t;
  }();
  return k;
}

// c must stay within 1 to 31, as a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

class Md5 {
 public:
  void Update(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += n;
    if (buffered_ > 0) {
      const size_t take = std::min(n, sizeof block_ - buffered_);
      std::memcpy(block_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      // Still short of a block: returning here keeps the copy at the end from overwriting the
      // buffered bytes.
      if (buffered_ < sizeof block_) return;
      Block(block_);
      buffered_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64) Block(p);
    std::memcpy(block_, p, n);
    buffered_ = n;
  }

  std::string HexDigest() {
    // Taken before padding, since Update also counts the padding bytes in length_.
    const uint64_t bits = length_ * 8;
    static const unsigned char kPad[64] = {0x80};
    // Padding fills the block up to 56 bytes, leaving 8 for the length, and includes at least the
    // 0x80 byte: with 55 buffered it is 1 byte, with 56 it is 64, and with 60 it is 60, which runs
    // into a second block.
    const size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    Update(kPad, pad);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(len, 8);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint32_t word : state_) {
      for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(word >> (8 * i));
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xf];
      }
    }
    return out;
  }

 private:
  void Block(const unsigned char* p) {
    const auto& k = Constants();
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
             static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // Needs the old a, so it comes before the words move along; the unsigned sums wrap modulo
      // 2^32, as MD5 requires.
      f += a + k[i] + m[g];
      a = d;
      d = c;
      c = b;
      b += Rotl(f, kShift[i]);
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char block_[64] = {};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data.data(), data.size());
  return md5.HexDigest();
}

Result<std::string> Md5File(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{"open " + path + ": " + ErrnoText(errno)};
  Md5 md5;
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by reading
      // again.
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + ErrnoText(errno)};
    }
    if (r == 0) break;
    md5.Update(buf, static_cast<size_t>(r));
  }
  return md5.HexDigest();
}

}  // namespace agent
