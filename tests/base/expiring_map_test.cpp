#include "base/expiring_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(ExpiringMap, SetGetDeleteAndOverwrite) {
  SimEnv clock;
  ExpiringMap<std::string, int> m(1h, clock);
  EXPECT_EQ(m.Get("a"), std::nullopt);
  m.Set("a", 1);
  m.Set("b", 2);
  EXPECT_THAT(m.Get("a"), Optional(1));
  m.Set("a", 10);
  EXPECT_THAT(m.Get("a"), Optional(10));
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_FALSE(m.Delete("a"));
  EXPECT_EQ(m.Get("a"), std::nullopt);
  EXPECT_THAT(m.Items(), UnorderedElementsAre(Pair("b", 2)));
}

TEST(ExpiringMap, EntryExpiresTtlAfterItsLastSet) {
  SimEnv clock;
  ExpiringMap<int, std::string> m(1h, clock);
  m.Set(1, "one");
  clock.Advance(40min);
  m.Set(2, "two");
  clock.Advance(20min);  // 1 is exactly one hour old: still there
  EXPECT_THAT(m.Get(1), Optional(std::string("one")));
  clock.Advance(1ms);
  EXPECT_EQ(m.Get(1), std::nullopt) << "expired entries are invisible before any purge";
  EXPECT_THAT(m.Get(2), Optional(std::string("two")));
  EXPECT_THAT(m.Items(), UnorderedElementsAre(Pair(2, "two")));
  EXPECT_FALSE(m.Delete(1)) << "deleting an expired entry is not a live delete";

  // A Set renews the expiry.
  clock.Advance(30min);  // 2 is 50 minutes old
  m.Set(2, "two again");
  clock.Advance(50min);  // 100 minutes after the first Set, 50 after the second
  EXPECT_THAT(m.Get(2), Optional(std::string("two again")));
  clock.Advance(11min);
  EXPECT_EQ(m.Get(2), std::nullopt);

  // An expired key can be set again and lives anew.
  m.Set(1, "back");
  EXPECT_THAT(m.Get(1), Optional(std::string("back")));
}

TEST(ExpiringMap, PurgeRemovesOnlyExpiredEntries) {
  SimEnv clock;
  ExpiringMap<int, int> m(10s, clock);
  for (int i = 0; i < 5; ++i) m.Set(i, i);
  clock.Advance(6s);
  for (int i = 5; i < 8; ++i) m.Set(i, i);
  m.Set(0, 100);      // renewed
  clock.Advance(5s);  // 1..4 expired
  EXPECT_EQ(m.Size(), 8u) << "expired entries stay in memory until purged";
  EXPECT_EQ(m.Purge(), 4u);
  EXPECT_EQ(m.Size(), 4u);
  EXPECT_THAT(m.Items(), UnorderedElementsAre(Pair(0, 100), Pair(5, 5), Pair(6, 6), Pair(7, 7)));
  EXPECT_EQ(m.Purge(), 0u);
}

TEST(ExpiringMap, ItemsIsASnapshot) {
  SimEnv clock;
  ExpiringMap<std::string, std::shared_ptr<int>> m(1h, clock);
  m.Set("x", std::make_shared<int>(1));
  auto items = m.Items();
  m.Delete("x");
  m.Set("y", std::make_shared<int>(2));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "x");
  EXPECT_EQ(*items[0].second, 1);
}

TEST(ExpiringMap, InterleavedWritersReadersAndPurges) {
  // The map lives on one thread (the event loop); four owners' work interleaved on it, with
  // deletes and snapshots between the writes, keeps every entry's bookkeeping right.
  SimEnv clock;
  ExpiringMap<int, int> m(1h, clock);
  for (int i = 0; i < 2000; ++i) {
    for (int t = 0; t < 4; ++t) {
      int k = t * 10000 + i;
      m.Set(k, i);
      auto v = m.Get(k);
      if (!v || *v != i) ADD_FAILURE() << "lost " << k;
      if (i % 3 == 0) m.Delete(k);
      if (i % 100 == 0) (void)m.Items();
    }
  }
  // 4 writers x 2000 keys, a third of them deleted.
  EXPECT_EQ(m.Size(), 4u * (2000 - 667));
  clock.Advance(2h);
  EXPECT_TRUE(m.Items().empty());
  m.Purge();
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace agent
