// The data store on a real engine in a temporary directory: family creation and configuration,
// the budget deviation line on reopen, the no-fsync switch, and commits across families.
#include "storage/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "storage/keys.h"
#include "tulmdb/db/db_inner.h"

namespace kelvarin::storage {
namespace {

constexpr uint64_t MiB = 1ull << 20;

using common::testutil::ScopedEnv;

// 10 GiB ceiling with the default fraction: Heavy 20 MiB, Medium 7 MiB, Light 3 MiB.
const MemoryBudget kLarge{"test", 10737418240ull, 6442450944ull, 2899102924ull};
// A 100 MiB pool: every class at the 2 MiB floor.
const MemoryBudget kSmall{"test", 0, 0, 100 * MiB};

StorageResult<std::shared_ptr<Store>> open_quiet(const std::string& path, const MemoryBudget& b,
                                                 std::string* err) {
  ::testing::internal::CaptureStderr();
  auto s = Store::open(path, b);
  *err = ::testing::internal::GetCapturedStderr();
  return s;
}

TEST(Store, FreshDirectoryGetsBudgetedFamiliesInTheUnifiedLayout) {
  ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  common::TempDir dir("store");
  std::string err;
  auto store = open_quiet(dir.sub("data"), kLarge, &err);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(err, "");
  const auto& s = **store;
  ASSERT_EQ(s.column_families().size(), kDataFamilyCount);
  for (size_t i = 0; i < kDataFamilyCount; ++i) {
    const auto& fam = kDataFamilies[i];
    EXPECT_EQ(s.column_families()[i]->name(), fam.name);
    auto cfg = s.database().column_family_config(fam.name);
    ASSERT_TRUE(cfg) << fam.name;
    EXPECT_EQ(cfg->write_buffer_size, MemoryBudget::write_buffer_for(kLarge, fam.klass, 306))
        << fam.name;
    EXPECT_EQ(cfg->max_immutable_memtables, stall_threshold_for(fam.klass)) << fam.name;
    EXPECT_EQ(cfg->sync_mode, tulmdb::SyncMode::Interval) << fam.name;
    EXPECT_EQ(cfg->sync_interval, tulmdb::Duration::from_millis(200)) << fam.name;
    EXPECT_EQ(cfg->comparator, "memcmp");
  }
  const auto& opts = s.database().inner()->options;
  EXPECT_EQ(s.database().inner()->layout(), tulmdb::WalLayout::Unified);
  EXPECT_EQ(opts.unified_sync_mode, tulmdb::SyncMode::Interval);
  EXPECT_EQ(opts.unified_sync_interval, tulmdb::Duration::from_millis(200));
  uint64_t total = 0;
  for (const auto& f : kDataFamilies) total += MemoryBudget::write_buffer_for(kLarge, f.klass, 306);
  EXPECT_EQ(opts.unified_write_buffer_size, total);
  EXPECT_EQ(opts.unified_max_immutable_memtables, 6u);
  // A quarter of the 6 GiB budget caches blocks; the cache is built at that size.
  EXPECT_EQ(opts.block_cache_bytes, 1536 * MiB);
  EXPECT_EQ(s.database().inner()->ctx->block_cache->shard_capacity(),
            1536 * MiB / tulmdb::BlockCache::kShards);
}

TEST(Store, OneCommitSpansManyFamiliesAndSurvivesReopen) {
  common::TempDir dir("store");
  const Uuid16 n(Uuid16::Bytes{1});
  {
    std::string err;
    auto store = open_quiet(dir.sub("data"), kSmall, &err);
    ASSERT_TRUE(store);
    auto txn = (*store)->begin();
    ASSERT_TRUE(txn.put((*store)->cf(Cf::g_node), keys::node_key(1, n), "node"));
    ASSERT_TRUE(txn.put((*store)->cf(Cf::x_label), keys::label_key(1, 6, n), ""));
    ASSERT_TRUE(txn.put((*store)->cf(Cf::s_meta), keys::meta_key(1, 0), std::string(8, '\1')));
    auto c = txn.commit();
    ASSERT_TRUE(c) << c.error().display();
  }
  std::string err;
  auto store = open_quiet(dir.sub("data"), kSmall, &err);
  ASSERT_TRUE(store);
  auto txn = (*store)->begin();
  EXPECT_EQ(txn.get((*store)->cf(Cf::g_node), keys::node_key(1, n)).value_or("?"), "node");
  EXPECT_TRUE(txn.get((*store)->cf(Cf::x_label), keys::label_key(1, 6, n)));
  EXPECT_TRUE(txn.get((*store)->cf(Cf::s_meta), keys::meta_key(1, 0)));
}

TEST(Store, ReopenUnderAnotherBudgetReportsTheFirstDeviationAndKeepsOldConfigs) {
  ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  common::TempDir dir("store");
  std::string err;
  { ASSERT_TRUE(open_quiet(dir.sub("data"), kLarge, &err)); }
  {
    // The same budget again: nothing deviates.
    ASSERT_TRUE(open_quiet(dir.sub("data"), kLarge, &err));
    EXPECT_EQ(err, "");
  }
  auto store = open_quiet(dir.sub("data"), kSmall, &err);
  ASSERT_TRUE(store);
  EXPECT_EQ(err,
            "memory budget: 34 column families carry a persisted config that deviates from the "
            "current budget (e.g. g_node: write buffer 20 MiB persisted vs 2 MiB budgeted); CF "
            "budgets apply at create — recreate the data dir to apply the current budget\n");
  auto cfg = (*store)->database().column_family_config("g_node");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->write_buffer_size, 21'655'296u);
  EXPECT_EQ(cfg->max_immutable_memtables, 6u);
  // The shared memtable, which is what governs memory, keeps following the persisted families,
  // so the line's remedy (recreate the directory) is what applies the new budget.
  uint64_t persisted_total = 0;
  for (const auto& f : kDataFamilies) {
    persisted_total += MemoryBudget::write_buffer_for(kLarge, f.klass, 306);
  }
  EXPECT_EQ((*store)->database().inner()->options.unified_write_buffer_size, persisted_total);
  EXPECT_EQ((*store)->database().inner()->options.unified_max_immutable_memtables, 6u);
  // A fresh directory under the small budget gets the small memtable.
  auto fresh = open_quiet(dir.sub("fresh"), kSmall, &err);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->database().inner()->options.unified_write_buffer_size, 34 * 2 * MiB);
  // A budget whose quarter is below the engine's default cache keeps the default.
  EXPECT_EQ((*fresh)->database().inner()->options.block_cache_bytes, 64 * MiB);
  // Reopened under the large budget, the families keep their small persisted buffers, which
  // takes a second engine open; that open keeps the large budget's cache.
  fresh->reset();
  auto grown = open_quiet(dir.sub("fresh"), kLarge, &err);
  ASSERT_TRUE(grown);
  EXPECT_EQ((*grown)->database().inner()->options.unified_write_buffer_size, 34 * 2 * MiB);
  EXPECT_EQ((*grown)->database().inner()->options.block_cache_bytes, 1536 * MiB);
}

TEST(Store, DeviationCountsOnlyFamiliesThatDiffer) {
  ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  common::TempDir dir("store");
  // Heavy and Medium sit at the 128 MiB ceiling in both budgets; only the Light families differ.
  const MemoryBudget a{"a", 0, 0, 306ull * 360 * MiB};
  const MemoryBudget b{"b", 0, 0, 306ull * 300 * MiB};
  std::string err;
  { ASSERT_TRUE(open_quiet(dir.sub("data"), a, &err)); }
  ASSERT_TRUE(open_quiet(dir.sub("data"), b, &err));
  EXPECT_EQ(err,
            "memory budget: 11 column families carry a persisted config that deviates from the "
            "current budget (e.g. challenges: write buffer 120 MiB persisted vs 100 MiB budgeted); "
            "CF budgets apply at create — recreate the data dir to apply the current budget\n");
}

TEST(Store, NoFsyncSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {"true", true},  {"yes", true},  {"1", true},   {std::nullopt, false},
      {"TRUE", false}, {"Yes", false}, {"on", false}, {" 1", false},
      {"1 ", false},   {"", false},    {"0", false},  {"false", false},
  };
  for (const auto& c : cases) {
    ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", c.value);
    EXPECT_EQ(db::unsafe_no_fsync(), c.on) << c.value.value_or("(unset)");
  }
}

TEST(Store, NoFsyncCreatesWithoutSyncAndWarnsWithTheNoteOnlyForExistingDirectories) {
  ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", "yes");
  common::TempDir dir("store");
  const std::string warning =
      "*** KELVARIN_UNSAFE_NO_FSYNC=1 — fsync DISABLED for the data store. A crash or power loss "
      "can lose ACKNOWLEDGED data. Benchmarking only. ***\n";
  const std::string note =
      "    NOTE: the data store's per-CF sync mode is persisted by tulmdb at CREATE, so an "
      "EXISTING data dir keeps the mode it was created with — this flag changes nothing for it. "
      "Use a fresh data dir for the flag to take effect.\n";
  std::string err;
  {
    auto store = open_quiet(dir.sub("data"), kSmall, &err);
    ASSERT_TRUE(store);
    EXPECT_EQ(err, warning);
    auto cfg = (*store)->database().column_family_config("s_meta");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->sync_mode, tulmdb::SyncMode::None);
    EXPECT_EQ((*store)->database().inner()->options.unified_sync_mode, tulmdb::SyncMode::None);
  }
  {
    // An empty directory made beforehand held no entries: still no note.
    std::filesystem::create_directories(dir.sub("empty"));
    ASSERT_TRUE(open_quiet(dir.sub("empty"), kSmall, &err));
    EXPECT_EQ(err, warning);
  }
  ASSERT_TRUE(open_quiet(dir.sub("data"), kSmall, &err));
  EXPECT_EQ(err, warning + note);
}

TEST(Store, TheSwitchNeverLowersTheSyncOfAnExistingStore) {
  common::TempDir dir("store");
  std::string err;
  {
    ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
    ASSERT_TRUE(open_quiet(dir.sub("synced"), kSmall, &err));
  }
  {
    ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", "1");
    auto store = open_quiet(dir.sub("synced"), kSmall, &err);
    ASSERT_TRUE(store);
    // As the note says: the flag changes nothing for a store created with syncing on.
    EXPECT_TRUE(err.find("NOTE:") != std::string::npos);
    EXPECT_EQ((*store)->database().inner()->options.unified_sync_mode, tulmdb::SyncMode::Interval);
    // A fresh store under the switch, and its reopen under the switch, run without syncing.
    ASSERT_TRUE(open_quiet(dir.sub("bench"), kSmall, &err));
    auto again = open_quiet(dir.sub("bench"), kSmall, &err);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->database().inner()->options.unified_sync_mode, tulmdb::SyncMode::None);
  }
  ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  // Without the switch every store syncs, whatever it was created with.
  auto store = open_quiet(dir.sub("bench"), kSmall, &err);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->database().inner()->options.unified_sync_mode, tulmdb::SyncMode::Interval);
}

TEST(Store, WarningHelperIsSilentWhenTheSwitchIsOff) {
  ScopedEnv sw("KELVARIN_UNSAFE_NO_FSYNC", "on");
  ::testing::internal::CaptureStderr();
  db::warn_if_no_fsync("raft", true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Store, EngineFailuresCarryTheEngineText) {
  common::TempDir dir("store");
  std::ofstream(dir.sub("file")) << "x";
  std::string err;
  auto store = open_quiet(dir.sub("file"), kSmall, &err);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display(), store.error().engine().display());
  EXPECT_FALSE(store.error().display().empty());
}

// A directory name is bytes: one that is not UTF-8 is opened as named, and two such names that
// differ only in their invalid bytes are two stores.
TEST(Store, DirectoryNamesThatAreNotUtf8AreOpenedAsNamed) {
  common::TempDir dir("store");
  const std::string first = dir.sub("data-\xff");
  const std::string second = dir.sub("data-\xfe");
  const Uuid16 n(Uuid16::Bytes{1});
  {
    std::string err;
    auto store = open_quiet(first, kSmall, &err);
    ASSERT_TRUE(store) << store.error().display();
    auto txn = (*store)->begin();
    ASSERT_TRUE(txn.put((*store)->cf(Cf::g_node), keys::node_key(1, n), "node"));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_TRUE(std::filesystem::exists(first + "/MANIFEST"));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data-\xef\xbf\xbd")));
  std::string err;
  auto other = open_quiet(second, kSmall, &err);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_FALSE((*other)->begin().get((*other)->cf(Cf::g_node), keys::node_key(1, n)));
  EXPECT_TRUE(std::filesystem::exists(second + "/MANIFEST"));
}

TEST(ResolveColumnFamilies, ReusesExistingAndCreatesMissingInSpecOrder) {
  common::TempDir dir("store");
  auto opened = tulmdb::DB::open(tulmdb::Options(dir.sub("db")));
  ASSERT_TRUE(opened);
  auto cfg = tulmdb::ColumnFamilyConfig::defaults();
  cfg.write_buffer_size = 3 * MiB;
  auto first = db::resolve_column_families(*opened, {{"b", cfg}});
  ASSERT_TRUE(first);
  auto other = tulmdb::ColumnFamilyConfig::defaults();
  other.write_buffer_size = 5 * MiB;
  auto all = db::resolve_column_families(*opened, {{"a", other}, {"b", other}, {"c", other}});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]->name(), "a");
  EXPECT_EQ((*all)[1], (*first)[0]);
  EXPECT_EQ((*all)[2]->name(), "c");
  EXPECT_EQ(opened->column_family_config("b")->write_buffer_size, 3 * MiB);
  EXPECT_EQ(opened->column_family_config("c")->write_buffer_size, 5 * MiB);
}

}  // namespace
}  // namespace kelvarin::storage
