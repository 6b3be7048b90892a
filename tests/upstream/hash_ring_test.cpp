#include "upstream/hash_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace agent {
namespace {

TEST(Crc32Test, IeeeCheckValues) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(HashRingTest, TwentyPointsPerMemberFromNumberThenAddress) {
  HashRing ring(20);
  ring.Add("127.0.1.1:9000");
  ASSERT_EQ(ring.Points().size(), 20u);
  for (int i = 0; i < 20; ++i) {
    auto it = ring.Points().find(Crc32(std::to_string(i) + "127.0.1.1:9000"));
    ASSERT_NE(it, ring.Points().end()) << i;
    EXPECT_EQ(it->second, "127.0.1.1:9000");
  }
  // Point 0 is the checksum of "0127.0.1.1:9000".
  EXPECT_TRUE(ring.Points().count(Crc32("0127.0.1.1:9000")));
}

// The owner of a key computed the slow way: smallest point strictly above the key's checksum,
// else the smallest point of all.
std::string BruteForce(const std::vector<std::string>& members, const std::string& key) {
  std::vector<std::pair<uint32_t, std::string>> pts;
  for (const auto& m : members)
    for (int i = 0; i < 20; ++i) pts.emplace_back(Crc32(std::to_string(i) + m), m);
  std::sort(pts.begin(), pts.end());
  uint32_t h = Crc32(key);
  for (const auto& [p, m] : pts)
    if (p > h) return m;
  return pts.front().second;
}

TEST(HashRingTest, ChoiceMatchesThePointsAndIsStable) {
  std::vector<std::string> members = {"127.0.0.2:7001", "127.0.0.3:7001", "127.0.0.4:7001"};
  HashRing a(20), b(20);
  for (const auto& m : members) a.Add(m);
  for (auto it = members.rbegin(); it != members.rend(); ++it) b.Add(*it);  // other order
  std::map<std::string, int> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string key = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7";
    auto got = a.Get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, BruteForce(members, key)) << key;
    EXPECT_EQ(*b.Get(key), *got) << key;
    ++seen[*got];
  }
  EXPECT_EQ(seen.size(), 3u);  // every member owns some keys
}

TEST(HashRingTest, WrapsAroundAndHandlesOneOrNoMember) {
  HashRing one(20);
  one.Add("127.0.0.2:7001");
  for (const char* key : {"127.0.0.2", "", "host-1", "255.255.255.255"}) {
    EXPECT_EQ(*one.Get(key), "127.0.0.2:7001");
  }
  // A key above every point wraps to the member of the smallest point.
  HashRing two(20);
  two.Add("127.0.0.2:7001");
  two.Add("127.0.0.3:7001");
  uint32_t top = two.Points().rbegin()->first;
  std::string key;
  for (int i = 0; i < 10000000 && key.empty(); ++i) {
    std::string k = std::to_string(i);
    k.insert(0, 1, 'k');  // not "k" + ...: GCC 12 warns falsely (-Wrestrict) on that form
    if (Crc32(k) >= top) key = k;
  }
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(*two.Get(key), two.Points().begin()->second);

  HashRing none(20);
  auto r = none.Get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "empty circle");
}

}  // namespace
}  // namespace agent
