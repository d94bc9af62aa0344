#include "index/hnsw/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace kelvarin::index::hnsw {
namespace {

Uuid16 uuid(uint8_t n) {
  Uuid16::Bytes b{};
  b[15] = n;
  return Uuid16(b);
}

TEST(HnswRegistry, SearchOfAnUnseenIndexCreatesItEmpty) {
  HnswRegistry reg;
  Roaring all;
  all.add(0);
  auto res = reg.search_filtered(3, 1, std::vector<float>{1, 0}, 10, 10, all);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->empty());
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{3, 1, 0, 0}}));
  EXPECT_EQ(reg.materialized_vkinds(3), std::vector<uint8_t>{1});
  EXPECT_EQ(reg.watermark(3), 0u);
  EXPECT_FALSE(reg.persist_policy().has_value());
  reg.enable_persistence(PersistPolicy{});
  EXPECT_EQ(reg.persist_policy()->min_dirty_rows, 4096u);
}

TEST(HnswRegistry, HandlesAreSharedAndSizesSorted) {
  HnswRegistry reg;
  IndexHandle a = reg.index(2, 1);
  EXPECT_EQ(a, reg.index(2, 1));
  {
    std::unique_lock lock(a->mu);
    ASSERT_TRUE(a->value.insert(uuid(1), std::vector<float>{1, 0}).has_value());
    ASSERT_TRUE(a->value.insert(uuid(1), std::vector<float>{0, 1}).has_value());
    ASSERT_TRUE(a->value.insert(uuid(2), std::vector<float>{1, 1}).has_value());
  }
  reg.index(2, 0);
  reg.index(1, 1);
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{1, 1, 0, 0}, {2, 0, 0, 0}, {2, 1, 3, 2}}));
  EXPECT_EQ(reg.materialized_vkinds(2), (std::vector<uint8_t>{0, 1}));
}

TEST(HnswRegistry, AllowedUnionsLeavePackTagsOut) {
  HnswRegistry reg;
  BitmapsHandle b = reg.bitmaps(1, 0);
  {
    std::unique_lock lock(b->mu);
    b->value.insert(AclTag::group(1), 0);
    b->value.insert(AclTag::content(9), 1);
    b->value.insert(AclTag::pack(4), 2);
    b->value.insert(AclTag::group(2), 3);
  }
  // Id 4 is live but untagged: in neither union.
  EXPECT_EQ(reg.allowed_all(1, 0).toString(), "{0,1,2,3}");
  EXPECT_EQ(reg.allowed_non_pack(1, 0).toString(), "{0,1,3}");
  EXPECT_TRUE(reg.allowed_all(1, 1).isEmpty());
}

TEST(HnswRegistry, SearchStatsKeepAFiveMinuteWindow) {
  HnswRegistry::Clock::time_point t{};
  t += std::chrono::hours(1);
  HnswRegistry reg;
  reg.with_clock([&] { return t; });
  EXPECT_FALSE(reg.search_stats().has_value());
  for (int ms : {4, 1, 3, 2}) {
    const auto start = t;
    t += std::chrono::milliseconds(ms);
    reg.record_search(start);
  }
  auto s = reg.search_stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->p50_ms, 3.0);  // sorted 1,2,3,4: element 2
  EXPECT_DOUBLE_EQ(s->mean_ms, 2.5);
  EXPECT_DOUBLE_EQ(s->max_ms, 4.0);
  EXPECT_EQ(s->total_searches, 4u);
  EXPECT_EQ(s->window_secs, 300u);

  t += std::chrono::seconds(301);
  EXPECT_FALSE(reg.search_stats().has_value());  // out of the window, still counted in total
  const auto start = t;
  t += std::chrono::microseconds(1500);
  reg.record_search(start);
  s = reg.search_stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->max_ms, 1.5);
  EXPECT_EQ(s->total_searches, 5u);
}

TEST(HnswRegistry, MaintenanceDecisions) {
  // Tombstones beyond a fifth of the live ids trigger a rebuild.
  EXPECT_FALSE(tombstone_rebuild_due(120, 100, 0.2));
  EXPECT_TRUE(tombstone_rebuild_due(121, 100, 0.2));
  EXPECT_FALSE(tombstone_rebuild_due(5, 0, 0.2));  // nothing live: nothing to rebuild for

  const PersistPolicy policy{0.125, 4096, std::chrono::seconds(120)};
  EXPECT_EQ(persist_threshold(policy, 40000), 5000u);
  EXPECT_EQ(persist_threshold(policy, 10000), 4096u);
  struct Case {
    uint64_t pending, dirty, live;
    int since_s;
    bool want;
  };
  const Case cases[] = {
      {0, 4096, 10000, 1000, true},   // enough dirty rows
      {0, 4095, 10000, 1000, false},  // nothing folded since: the interval alone does not count
      {5, 10, 10000, 120, true},      // pending operations waited the longest interval
      {5, 10, 10000, 119, false},    {5, 5000, 40000, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(persist_due(policy, c.pending, c.dirty, c.live, std::chrono::seconds(c.since_s)),
              c.want)
        << c.pending << " " << c.dirty << " " << c.since_s;
  }
}

// A long persist holds one index's write lock. Collecting sizes waits for it, but must not keep
// the registry map locked meanwhile: searches of every other index need the map to find theirs.
TEST(HnswRegistry, IndexSizesWaitingOnABusyIndexDoesNotStallOtherSearches) {
  HnswRegistry reg;
  IndexHandle busy = reg.index(1, 0);
  {
    std::unique_lock lock(reg.index(2, 0)->mu);
    ASSERT_TRUE(reg.index(2, 0)->value.insert(uuid(1), std::vector<float>{1, 0}).has_value());
  }
  std::unique_lock persist(busy->mu);
  auto sizes = std::async(std::launch::async, [&] { return reg.index_sizes(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the busy index
  auto search = std::async(std::launch::async, [&] {
    Roaring all;
    all.add(0);
    return reg.search_filtered(2, 0, std::vector<float>{1, 0}, 1, 10, all);
  });
  const bool searched = search.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool sizes_waiting =
      sizes.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
  persist.unlock();  // before any assertion returns: the threads must be able to finish
  ASSERT_TRUE(searched) << "a search waited for another shard's persist";
  EXPECT_EQ(search.get()->size(), 1u);
  EXPECT_TRUE(sizes_waiting);
  EXPECT_EQ(sizes.get(), (std::vector<IndexSize>{{1, 0, 0, 0}, {2, 0, 1, 1}}));
}

// Searches holding an index's read lock one after another, their holds overlapping, must not keep
// the fold's write lock waiting: once a writer waits, a reader that comes later waits behind it.
TEST(HnswRegistry, AWaitingFoldGoesBeforeLaterSearches) {
  HnswRegistry reg;
  IndexHandle h = reg.index(1, 0);
  std::shared_lock search(h->mu);
  std::atomic<bool> folded{false};
  auto fold = std::async(std::launch::async, [&] {
    std::unique_lock lock(h->mu);
    folded = true;
  });
  // A later search's read lock is refused as soon as the fold waits (never, were readers first).
  bool later_refused = false;
  for (int i = 0; i < 20'000 && !later_refused; ++i) {
    later_refused = std::async(std::launch::async, [&] {
                      std::shared_lock later(h->mu, std::try_to_lock);
                      return !later.owns_lock();
                    }).get();
    if (!later_refused) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_FALSE(folded.load());
  search.unlock();
  fold.get();
  EXPECT_TRUE(later_refused);
  EXPECT_TRUE(folded.load());
}

}  // namespace
}  // namespace kelvarin::index::hnsw
