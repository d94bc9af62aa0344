// Multi-key reads racing the engine's own background work: flushes and compactions replace the
// tables under a batch, a small block cache drops blocks a batch has just used, and values kept
// in the value log come back through the batch's shared scratch room. Every answer of a batch must
// still be the one its own get gives at the same snapshot.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

std::string key_of(int i) { return fmt::format("user:{:05}", i); }

// Lengths on both sides of the room a batch keeps per key and of the value log threshold.
std::string value_of(int i, int round) {
  static constexpr size_t kLengths[] = {0, 7, 90, 256, 257, 600, 3000};
  const size_t len = kLengths[static_cast<size_t>(i + round) % std::size(kLengths)];
  std::string v = fmt::format("{}/{}:", i, round);
  v.resize(std::max(len, v.size()), static_cast<char>('a' + (i + round) % 26));
  return v;
}

class BatchReadRaceTest : public ::testing::TestWithParam<bool> {};

TEST_P(BatchReadRaceTest, BatchesAnswerAsTheirGetsWhileTablesAndBlocksChange) {
  common::TempDir dir("batch-read-race");
  Options o(dir.path() + "/db");
  o.unified_memtable = GetParam();
  o.block_cache_bytes = 32 << 10;
  o.unified_write_buffer_size = 64 << 10;
  ColumnFamilyConfig c;
  c.write_buffer_size = 32 << 10;
  c.l0_compaction_trigger = 2;
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  const ColumnFamilyRef cf = (*db->create_column_families({{"a", c}}))[0];
  constexpr int kKeys = 1500;
  constexpr int kRounds = 12;

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Set however the writer ends, so that a failed write ends the readers too.
    struct Done {
      std::atomic<bool>& done;
      ~Done() { done = true; }
    } mark{done};
    std::mt19937 rng(1);
    for (int round = 0; round < kRounds; ++round) {
      for (int from = 0; from < kKeys; from += 100) {
        auto txn = db->begin();
        for (int i = from; i < from + 100; ++i) {
          const bool drop = rng() % 11 == 0;
          ASSERT_TRUE(drop ? txn.del(cf, key_of(i)) : txn.put(cf, key_of(i), value_of(i, round)));
        }
        ASSERT_TRUE(txn.commit());
      }
    }
  });

  auto read_batches = [&](unsigned seed) {
    std::mt19937 rng(seed);
    int batches = 0;
    while (!done.load() || batches < 20) {
      auto txn = db->begin();
      // Batches below and above the number of probes kept for a thread's next batch, with keys
      // repeated, keys never written and keys in no particular order.
      const size_t n = batches % 4 == 3 ? 1100 : 1 + rng() % 300;
      std::vector<std::string> keys;
      for (size_t k = 0; k < n; ++k) {
        const int i = static_cast<int>(rng() % (kKeys + 50));
        keys.push_back(key_of(i));
        if (rng() % 9 == 0) keys.push_back(key_of(i));
      }
      const std::vector<std::string_view> views(keys.begin(), keys.end());
      std::vector<Result<std::string>> many;
      txn.get_many(cf, views, many);
      ASSERT_EQ(many.size(), keys.size());
      for (size_t k = 0; k < keys.size(); ++k) {
        const auto one = txn.get(cf, keys[k]);
        ASSERT_EQ(bool(one), bool(many[k])) << keys[k];
        if (one) {
          ASSERT_EQ(*one, *many[k]) << keys[k];
        } else {
          ASSERT_EQ(one.error().kind(), many[k].error().kind()) << keys[k];
        }
      }
      ++batches;
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 3; ++t) readers.emplace_back(read_batches, 10 + t);
  writer.join();
  for (auto& r : readers) r.join();

  // Everything as the last round left it, read in one batch of every key.
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(key_of(i));
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  auto txn = db->begin();
  std::vector<Result<std::string>> many;
  txn.get_many(cf, views, many);
  for (int i = 0; i < kKeys; ++i) {
    const auto one = txn.get(cf, keys[i]);
    ASSERT_EQ(bool(one), bool(many[i])) << keys[i];
    if (one) {
      EXPECT_EQ(*many[i], value_of(i, kRounds - 1)) << keys[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BatchReadRaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
