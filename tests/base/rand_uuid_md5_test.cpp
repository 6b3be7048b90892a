/*
 * Checks random integers, UUIDs and MD5 digests. Random output is judged by range, format and
 * spread, with margins wide enough that chance should not fail a run. MD5 is held against known
 * digests, against OpenSSL for every length from 0 to 300, and through files written to a
 * temporary directory.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/file.h"
#include "base/md5.h"
#include "base/rand.h"
#include "base/uuid.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(RandInt, NonPositiveBoundGivesZero) {
  // The lowest int64 is included because it has no positive counterpart, so code that negates the
  // bound would overflow.
  for (int64_t n : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(RandInt(n), 0) << "n=" << n;
  }
  // The bound itself is excluded, which leaves 0 as the only possible result.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandInt(1), 0);
}

TEST(RandInt, StaysInRangeAndCoversItEvenly) {
  constexpr int kBuckets = 10;
  constexpr int kDraws = 20000;
  std::array<int, kBuckets> count{};
  for (int i = 0; i < kDraws; ++i) {
    int64_t v = RandInt(kBuckets);
    // Fatal checks, because the value is used as an array index just below.
    ASSERT_GE(v, 0);
    ASSERT_LT(v, kBuckets);
    ++count[static_cast<size_t>(v)];
  }
  // Expected 2000 per bucket, standard deviation about 42: +-300 is more than 7 of them.
  for (int b = 0; b < kBuckets; ++b) {
    EXPECT_GT(count[b], 1700) << "bucket " << b;
    EXPECT_LT(count[b], 2300) << "bucket " << b;
  }
  // Large bounds use the whole range, not just its low end.
  const int64_t big = std::numeric_limits<int64_t>::max();
  bool upper_half = false;
  // A draw lands in the lower half about half the time, so missing the upper half 64 times in a
  // row has a chance of about 1 in 2^64.
  for (int i = 0; i < 64; ++i) {
    int64_t v = RandInt(big);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, big);
    upper_half |= v > big / 2;
  }
  EXPECT_TRUE(upper_half);
}

TEST(RandInt, ConcurrentCallersGetValidValues) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  // Each thread writes only its own set, so no lock is needed; the shared counter is atomic.
  std::array<std::set<int64_t>, 4> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        int64_t v = RandInt(1000);
        if (v < 0 || v >= 1000) bad.fetch_add(1);
        seen[t].insert(v);
      }
    });
  }
  // Destroying a jthread joins it. This must come before the counter and the sets are read.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  // About 1000 * e^-5, or 7, values are expected to be missing, so 900 leaves ample room.
  for (const auto& s : seen) EXPECT_GT(s.size(), 900u);  // 5000 draws of 1000 values
}

TEST(NewUuid, CanonicalVersion4Text) {
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUuid();
    ASSERT_EQ(id.size(), 36u) << id;
    // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, whose
    // top two bits are 10, the standard variant.
    EXPECT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
  }
}

TEST(NewUuid, Unique) {
  std::set<std::string> ids;
  // The set drops duplicates, so a single repeat would make it smaller than the number of calls.
  for (int i = 0; i < 10000; ++i) ids.insert(NewUuid());
  EXPECT_EQ(ids.size(), 10000u);
}

TEST(Md5, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  // The 80-digit input needs more than one 64-byte block. The last input gives its length
  // explicitly, since the string would otherwise end at the zero byte.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.in), c.hex) << "input of " << c.in.size();
}

// Every length around the padding boundaries (55/56/64 bytes and their multiples) and unaligned
// file chunks, against the reference implementation of the crypto library.
TEST(Md5, MatchesTheReferenceOnEveryLengthAroundTheBlockBoundaries) {
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    // A fixed generator makes failures repeatable. Unsigned arithmetic wraps as intended, and the
    // higher bits are used because the lowest ones repeat after a few steps.
    x = x * 1103515245 + 12345;
    data += static_cast<char>(x >> 16);
  }
  for (size_t n = 0; n <= data.size(); ++n) {
    unsigned char ref[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), n, ref, &len, EVP_md5(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[ref[i] >> 4];
      hex += kDigits[ref[i] & 0xf];
    }
    EXPECT_EQ(Md5Hex(std::string_view(data.data(), n)), hex) << "length " << n;
  }
}

TEST(Md5, FileDigestMatchesContentAcrossChunks) {
  testing::TempDir dir;
  // A million 'a' spans many read chunks.
  std::string million(1000000, 'a');
  ASSERT_TRUE(WriteFile(dir / "big", million).ok());
  auto d = Md5File(dir / "big");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, "7707d6ae4e027c70eea2a935c2296f21");

  ASSERT_TRUE(WriteFile(dir / "empty", "").ok());
  auto e = Md5File(dir / "empty");
  ASSERT_TRUE(e.ok()) << e.error();
  // An empty file has the same digest as the empty string in the table of known vectors.
  EXPECT_EQ(*e, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, FileErrorsNameThePathAndReason) {
  testing::TempDir dir;
  auto missing = Md5File(dir / "nope");
  ASSERT_FALSE(missing.ok());
  // The whole message is compared, so its wording and the lower-case reason are part of what
  // callers can rely on.
  EXPECT_EQ(missing.error(), "open " + (dir / "nope") + ": no such file or directory");
  auto is_dir = Md5File(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_THAT(is_dir.error(), ::testing::HasSubstr("is a directory"));
}

}  // namespace
}  // namespace agent
