// Multi-key reads whose caller keeps one answer vector from batch to batch, as the graph's
// adjacency checks do: each batch writes its answers over the strings the last one left, so a
// key now absent, deleted or out of the snapshot must not show what the string held before, and
// a value now short must not keep a longer one's tail. Every answer is checked against the
// transaction's own get, over versions spread across tables and memtables, at several snapshots.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

std::string key_of(int i) { return fmt::format("node:{:04}", i); }

// Lengths around the room a batch keeps per answer (256) and the value log threshold (512).
std::string value_of(int i, int round) {
  static constexpr size_t kLengths[] = {0, 3, 255, 256, 257, 700, 3000, 1};
  const size_t len = kLengths[static_cast<size_t>(i * 7 + round) % std::size(kLengths)];
  std::string v = fmt::format("{}@{}:", i, round);
  v.resize(std::max(len, v.size()), static_cast<char>('a' + (i + round) % 26));
  return v;
}

void expect_same(const Result<std::string>& one, const Result<std::string>& many,
                 std::string_view key) {
  ASSERT_EQ(bool(one), bool(many)) << key << (many ? " gave " + many->substr(0, 40) : "");
  if (one) {
    EXPECT_EQ(*one, *many) << key;
  } else {
    EXPECT_EQ(one.error().kind(), many.error().kind()) << key;
  }
}

class BatchReadReusedAnswers : public ::testing::TestWithParam<bool> {};

TEST_P(BatchReadReusedAnswers, EachBatchAnswersAsItsGetsOverTheLastBatchsStrings) {
  common::TempDir dir("batch-read-reused");
  Options o(dir.path() + "/db");
  o.unified_memtable = GetParam();
  o.unified_write_buffer_size = 16 << 10;
  o.flush_threads = 1;
  ColumnFamilyConfig c;
  c.write_buffer_size = 16 << 10;
  c.l0_compaction_trigger = 1'000'000;  // every flushed memtable stays a table of its own
  c.max_immutable_memtables = 1000;
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  const ColumnFamilyRef cf = (*db->create_column_families({{"a", c}}))[0];
  auto wait_flushed = [&] {
    while (db->inner()->pending_flushes->load() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  // Rounds of writes, each over most of the keys (some deleted, some written again with a value
  // of another length), with a snapshot taken after each; most rounds reach the tables.
  constexpr int kKeys = 300;
  constexpr int kRounds = 8;
  std::mt19937 rng(3);
  std::vector<Txn> snapshots;
  for (int round = 0; round < kRounds; ++round) {
    auto txn = db->begin();
    for (int i = 0; i < kKeys; ++i) {
      const unsigned pick = rng() % 4;
      if (pick == 0) continue;
      ASSERT_TRUE(pick == 1 ? txn.del(cf, key_of(i)) : txn.put(cf, key_of(i), value_of(i, round)));
    }
    ASSERT_TRUE(txn.commit());
    wait_flushed();
    snapshots.push_back(db->begin());
  }

  // One answer vector for every batch: batches of every snapshot in turn, keys in no order,
  // repeated and never written, of sizes around the vector's own so that it shrinks and grows.
  std::vector<Result<std::string>> answers;
  for (int batch = 0; batch < 400; ++batch) {
    Txn& txn = snapshots[static_cast<size_t>(batch) % snapshots.size()];
    const size_t n = batch % 5 == 4 ? 1 : 1 + rng() % 120;
    std::vector<std::string> keys;
    for (size_t k = 0; k < n; ++k) {
      keys.push_back(key_of(static_cast<int>(rng() % (kKeys + 20))));
      if (rng() % 6 == 0) keys.push_back(keys.back());
    }
    if (batch % 7 == 0) std::sort(keys.begin(), keys.end());
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    txn.get_many(cf, views, answers);
    ASSERT_EQ(answers.size(), keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      expect_same(txn.get(cf, keys[k]), answers[k], keys[k]);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BatchReadReusedAnswers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
