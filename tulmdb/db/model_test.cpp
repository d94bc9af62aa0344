// Model-based randomized test of the whole database (the harness is db/testutil/model.h), in both
// log layouts, and the faults its runs found, each pinned down on its own. A mismatch names the
// seed and the step; KELVARIN_MODEL_SEED=<n> replays one seed.
//
// KELVARIN_MODEL_SEEDS (seeds per layout) and KELVARIN_MODEL_STEPS (steps per seed) make the run
// longer; the default is a few seconds. KELVARIN_MODEL_FIRST_SEED moves the first seed, so that
// several processes can share a long run.
#include "tulmdb/db/testutil/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;
using testutil::env_number;

class ModelTest : public ::testing::TestWithParam<bool> {};

TEST_P(ModelTest, DatabaseAgreesWithTheModelAfterEveryStep) {
  const uint64_t steps = env_number("KELVARIN_MODEL_STEPS", 300);
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("KELVARIN_MODEL_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    const uint64_t n = env_number("KELVARIN_MODEL_SEEDS", 3);
    const uint64_t first = env_number("KELVARIN_MODEL_FIRST_SEED", 1);
    for (uint64_t s = first; s < first + n; ++s) seeds.push_back(s);
  }
  for (uint64_t seed : seeds) {
    common::TempDir dir("model");
    const testutil::ModelRunConfig cfg{GetParam(), seed, static_cast<int>(steps)};
    const std::string failure = testutil::run_model(cfg, dir.path() + "/db");
    ASSERT_TRUE(failure.empty()) << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// Faults the randomized run found, each pinned down on its own

// A transaction that reads before the first commit (read sequence 0) holds its own writes at
// sequence 0, the very position that stepping past a key seeks to: a step forward after a step
// back returned the same key again, and an excluded lower bound let its key through.
TEST(ModelRegressionTest, OwnWritesBeforeTheFirstCommitIterateOnceEach) {
  common::TempDir dir("model-reg");
  auto db = DB::open(Options(dir.path() + "/db"));
  ASSERT_TRUE(db) << db.error().display();
  auto cf = (*db->create_column_families({{"a", {}}}))[0];
  auto txn = db->begin_with_isolation(0);
  ASSERT_EQ(txn.read_seq(), 0u);
  ASSERT_TRUE(txn.put(cf, "k1", "1"));
  ASSERT_TRUE(txn.put(cf, "k2", "2"));
  auto it = txn.new_iterator(cf);
  it.seek_to_last();
  ASSERT_TRUE(it.valid());
  it.prev();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "k1");
  it.next();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "k2");
  it.next();
  EXPECT_FALSE(it.valid());
  auto bounded = txn.new_iterator_bounded(cf, Bound::excluded("k1"), Bound::unbounded());
  bounded.seek_to_first();
  ASSERT_TRUE(bounded.valid());
  EXPECT_EQ(bounded.key(), "k2");
}

// The column family leaves the tables outside an iterator's bounds out of its merge, so a seek
// beyond a bound must start at the bound: below it, a key whose tombstone sits in a left-out table
// came back with the older value of a table that was kept.
TEST(ModelRegressionTest, SeekOutsideTheBoundsNeverShowsADeletedKey) {
  common::TempDir dir("model-reg");
  auto db = DB::open(Options(dir.path() + "/db"));
  ASSERT_TRUE(db) << db.error().display();
  auto cf = (*db->create_column_families({{"a", {}}}))[0];
  auto commit = [&](auto&& body) {
    auto txn = db->begin();
    body(txn);
    ASSERT_TRUE(txn.commit());
    cf->rotate_memtable(true);
    while (db->inner()->pending_flushes->load() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // An older table over k12..k50, then newer ones holding only a tombstone each.
  commit([&](Txn& t) {
    ASSERT_TRUE(t.put(cf, "k12", "old"));
    ASSERT_TRUE(t.put(cf, "k50", "old"));
  });
  commit([&](Txn& t) { ASSERT_TRUE(t.del(cf, "k12")); });
  commit([&](Txn& t) { ASSERT_TRUE(t.del(cf, "k50")); });
  auto txn = db->begin();
  {
    auto it = txn.new_iterator_bounded(cf, Bound::included("k40"), Bound::unbounded());
    it.seek("k10");
    EXPECT_FALSE(it.valid()) << it.key();
  }
  {
    auto it = txn.new_iterator_bounded(cf, Bound::unbounded(), Bound::excluded("k20"));
    it.seek_for_prev("k60");
    EXPECT_FALSE(it.valid()) << it.key();
  }
}

// A table's reader opens the table file, then its value log. When a compaction deleted both in
// between, the reader took the table for one without a value log, and a scan that raced with the
// compaction failed with "corruption" instead of assembling again from the new levels.
TEST(ModelRegressionTest, ATableWhoseValueLogVanishedIsNotOpenedWithoutIt) {
  common::TempDir dir("model-reg");
  auto db = DB::open(Options(dir.path() + "/db"));
  ASSERT_TRUE(db) << db.error().display();
  ColumnFamilyConfig c;
  c.value_log_threshold = 8;
  auto cf = (*db->create_column_families({{"a", c}}))[0];
  auto txn = db->begin();
  ASSERT_TRUE(txn.put(cf, "k", std::string(100, 'v')));
  ASSERT_TRUE(txn.commit());
  cf->rotate_memtable(true);
  while (db->inner()->pending_flushes->load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SstHandleRef table;
  cf->with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    if (!levels.empty() && !levels[0].empty()) table = levels[0][0];
  });
  ASSERT_TRUE(table);
  ASSERT_GT(table->meta().vlog_bytes, 0u);
  auto first = table->reader();
  ASSERT_TRUE(first) << first.error().display();
  const std::string vlog = (*first)->vlog_path();
  first = Result<std::shared_ptr<const Reader>>(nullptr);
  // As a compaction leaves it: the value log gone, the handle's reader not opened yet.
  table->close();
  fs::remove(vlog);
  auto reopened = table->reader();
  ASSERT_FALSE(reopened) << "opened without its value log";
  EXPECT_TRUE(reopened.error().is_io_not_found()) << reopened.error().display();
}

// A new log file must have its directory entry synced before a commit in it is acknowledged:
// otherwise a power loss removes the file, and with it every commit that Full mode had synced
// into it (the run lost the commits after a memtable rotation this way).
TEST(ModelRegressionTest, AFullModeCommitInANewLogSurvivesAPowerLoss) {
  common::TempDir dir("model-reg");
  auto ops = std::make_shared<FaultFileOps>();
  const std::string path = dir.path() + "/wal-7.log";
  {
    auto wal = Wal::open(path, SyncMode::Full, Duration{}, ops);
    ASSERT_TRUE(wal) << wal.error().display();
    const std::vector<RecordRef> batch{RecordRef{"k", "v", 1, 0, 0, 0}};
    ASSERT_TRUE((*wal)->append_batch(batch));
    ops->crash(true);
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_GT(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace kelvarin::tulmdb
