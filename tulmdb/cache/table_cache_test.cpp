#include "tulmdb/cache/table_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"

namespace kelvarin::tulmdb {
namespace {

class TableCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t id = 1; id <= 3; ++id) {
      auto w = Writer::create(path_of(id), {});
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->add(fmt::format("key{}", id), "value", id, 0, false, false));
      ASSERT_TRUE(w->finish());
    }
  }

  std::string path_of(uint64_t id) const { return dir_.sub(fmt::format("{}.klog", id)); }
  TableRef ref(uint64_t id) const {
    return TableRef{path_of(id), storage_, block_cache_, std::make_shared<Bytewise>(), id};
  }

  common::TempDir dir_{"tulm-tcache"};
  std::shared_ptr<Storage> storage_ =
      std::make_shared<LocalStorage>(std::make_shared<FileCache>(16), false);
  std::shared_ptr<BlockCache> block_cache_ = std::make_shared<BlockCache>(1 << 20);
};

TEST_F(TableCacheTest, HitsReturnTheSameReader) {
  TableCache cache(4, open_table);
  auto a = cache.get(ref(1));
  auto b = cache.get(ref(1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(TableCacheTest, CapacityOneEvictsButHoldersKeepReading) {
  TableCache cache(0, open_table);  // taken as 1
  EXPECT_EQ(cache.capacity(), 1u);
  auto one = cache.get(ref(1));
  ASSERT_TRUE(one);
  auto two = cache.get(ref(2));
  ASSERT_TRUE(two);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  auto got = (*one)->get_unfiltered("key1", 10, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "value");
}

// A part move leaves two copies of one table under one file number: each lookup gets a reader of
// the copy it names, and retiring one copy leaves the other's reader cached.
TEST_F(TableCacheTest, TwoCopiesOfOneTableAreTwoReaders) {
  TableCache cache(4, open_table);
  const std::string copy = dir_.sub("moved-1.klog");
  std::filesystem::copy_file(path_of(1), copy);
  TableRef moved = ref(1);
  moved.klog_path = copy;
  auto old_reader = cache.get(ref(1));
  ASSERT_TRUE(old_reader);
  auto new_reader = cache.get(moved);
  ASSERT_TRUE(new_reader);
  EXPECT_EQ((*new_reader)->klog_path(), copy);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.close(1, path_of(1)), nullptr) << "the old copy is no longer cached";
  auto again = cache.get(moved);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), new_reader->get());
  EXPECT_EQ(cache.close(1, copy), *new_reader);
  EXPECT_FALSE(cache.contains(1));
}

TEST_F(TableCacheTest, LeastRecentlyUsedGoesFirst) {
  TableCache cache(2, open_table);
  ASSERT_TRUE(cache.get(ref(1)));
  ASSERT_TRUE(cache.get(ref(2)));
  ASSERT_TRUE(cache.get(ref(1)));  // 2 is now the oldest
  ASSERT_TRUE(cache.get(ref(3)));
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
}

TEST_F(TableCacheTest, OpenErrorsAreNotCached) {
  TableCache cache(4, open_table);
  auto missing = cache.get(ref(9));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io_not_found());
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(TableCacheTest, CloseRemovesAndHandsBackTheReader) {
  TableCache cache(4, open_table);
  auto a = cache.get(ref(1));
  ASSERT_TRUE(a);
  auto closed = cache.close(1);
  EXPECT_EQ(closed.get(), a->get());
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.close(1), nullptr);
  auto again = cache.get(ref(1));
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), a->get());
}

TEST_F(TableCacheTest, ConcurrentMissesEndWithOneCachedReader) {
  TableCache cache(4, open_table);
  std::vector<std::shared_ptr<const Reader>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = cache.get(ref(2));
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : got) ASSERT_NE(r, nullptr);
  auto later = cache.get(ref(2));
  ASSERT_TRUE(later);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(ref(2))->get(), later->get());
}

}  // namespace
}  // namespace kelvarin::tulmdb
