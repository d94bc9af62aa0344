#include "tulmdb/parts/part_mover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSec = 1'000'000'000;

TEST(MoveTarget, RuleChoiceAgeAndTiers) {
  const std::vector<TierRule> rules = {
      {"a", "warm", Duration::from_secs(10)},    {"ab", "cold", Duration::from_secs(10)},
      {"s", "ssd", Duration::from_secs(0)},      {"x", "cold", Duration::from_secs(0)},
      {"x", "archive", Duration::from_secs(10)},  // same prefix length: the later rule decides
  };
  const int64_t now = 1000 * kSec;
  auto part = [&](std::string first, std::optional<std::string> tier,
                  std::optional<uint64_t> newest) {
    return BottomPart{"p", std::move(first), std::move(tier), newest};
  };
  const uint64_t old = static_cast<uint64_t>(now - 11 * kSec);
  const uint64_t exact = static_cast<uint64_t>(now - 10 * kSec);
  struct Case {
    const char* what;
    BottomPart p;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"longest prefix wins", part("abc", {}, old), "cold"},
      {"shorter prefix", part("acd", {}, old), "warm"},
      {"exactly the age is not old enough", part("abc", {}, exact), std::nullopt},
      {"one nanosecond older is", part("abc", {}, exact - 1), "cold"},
      {"ssd moves nothing", part("s1", {}, old), std::nullopt},
      {"ssd moves nothing back either", part("s1", "cold", old), std::nullopt},
      {"already there", part("abc", "cold", old), std::nullopt},
      {"from one named tier to another", part("acd", "cold", old), "warm"},
      {"no creation time", part("abc", {}, std::nullopt), std::nullopt},
      {"no rule", part("zzz", {}, old), std::nullopt},
      {"later rule on equal prefixes", part("x1", {}, old), "archive"},
      {"creation time in the future", part("abc", {}, static_cast<uint64_t>(now + kSec)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts::move_target(rules, c.p, now), c.want) << c.what;
  }
}

// A database whose column family "c" partitions the bottom level by the prefixes a and b and
// sends partition a to the tier "cold" once its tables are a minute old. The database's clock is
// the wall clock plus an offset the test moves.
class PartMoverDb : public ::testing::Test {
 protected:
  void open(std::shared_ptr<FileOps> ops = posix_file_ops(), bool create = true,
            bool read_only = false, Duration interval = {}) {
    Options o(dir_.path() + "/db");
    o.tiers.push_back(TierDef{"cold", dir_.path() + "/cold", nullptr, false});
    o.part_mover_interval = interval;
    o.read_only = read_only;
    auto offset = offset_;
    o.clock = [offset] { return now_nanos() + offset->load(); };
    auto db = DB::open(o, std::move(ops));
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    if (create) {
      ColumnFamilyConfig c;
      c.l0_compaction_trigger = 1;
      c.partition_rules = {{"a", "pa"}, {"b", "pb"}};
      c.tier_rules = {{"a", "cold", Duration::from_secs(60)}};
      auto cfs = db_->create_column_families({{"c", c}});
      ASSERT_TRUE(cfs) << cfs.error().display();
    }
    cf_ = db_->get_column_family("c");
    ASSERT_TRUE(cf_);
  }
  void reopen(std::shared_ptr<FileOps> ops = posix_file_ops(), bool read_only = false) {
    (void)db_->close();
    db_.reset();
    open(std::move(ops), false, read_only);
  }

  // Writes a1, a2, b1 and compacts them into the bottom level: one table per partition.
  void fill() {
    auto t = db_->begin();
    for (const char* k : {"a1", "a2", "b1"}) ASSERT_TRUE(t.put(cf_, k, fmt::format("v-{}", k)));
    ASSERT_TRUE(t.commit());
    cf_->rotate_memtable(true);
    while (db_->inner()->pending_flushes->load() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
    ASSERT_EQ(cf_->bottom_parts().size(), 2u);
  }

  void expect_readable() {
    auto t = db_->begin();
    for (const char* k : {"a1", "a2", "b1"}) {
      auto v = t.get(cf_, k);
      ASSERT_TRUE(v) << k << ": " << v.error().display();
      EXPECT_EQ(*v, fmt::format("v-{}", k));
    }
  }

  // The file number of partition pa's table and where the MANIFEST-to-be says it is.
  SstMeta pa_table() const {
    auto h = cf_->bottom_partition_handles("pa");
    EXPECT_EQ(h.size(), 1u);
    return h.at(0)->meta();
  }
  std::string hot(uint64_t id) const { return fmt::format("{}/db/cf-c/{}.klog", dir_.path(), id); }
  std::string cold(uint64_t id) const {
    return fmt::format("{}/cold/cf-c/{}.klog", dir_.path(), id);
  }

  common::TempDir dir_{"mover"};
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
  std::optional<DB> db_;
  ColumnFamilyRef cf_;
};

TEST_F(PartMoverDb, MovesOldPartsToTheirTierOnce) {
  open();
  fill();
  auto moved = db_->inner()->run_part_mover();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0u) << "not a minute old yet";

  offset_->store(3600 * kSec);
  const uint64_t id = pa_table().id;
  moved = db_->inner()->run_part_mover();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, 1u) << "pa only: no rule sends pb anywhere";
  EXPECT_EQ(pa_table().tier, std::optional<std::string>("cold"));
  EXPECT_TRUE(fs::exists(cold(id)));
  EXPECT_FALSE(fs::exists(hot(id)));
  expect_readable();
  moved = db_->inner()->run_part_mover();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0u) << "already on its tier";

  reopen();
  EXPECT_EQ(pa_table().tier, std::optional<std::string>("cold"));
  expect_readable();
}

TEST_F(PartMoverDb, CrashBetweenCopyAndManifestLeavesAnOrphanTheSweepRemoves) {
  auto ops = std::make_shared<FaultFileOps>();
  open(ops);
  fill();
  const uint64_t id = pa_table().id;
  ops->fail_writes("MANIFEST", -1);
  auto r = db_->inner()->relocate_part(cf_, "pa", "cold");
  ASSERT_FALSE(r);
  EXPECT_TRUE(db_->inner()->poison->is_poisoned());
  // The copy is complete and durable; the MANIFEST on disk still names the built-in tier.
  ops->crash();
  EXPECT_TRUE(fs::exists(cold(id)));
  EXPECT_TRUE(fs::exists(hot(id)));
  auto again = db_->inner()->relocate_part(cf_, "pb", "cold");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TulmError::Kind::Poisoned);

  reopen();
  EXPECT_FALSE(fs::exists(cold(id))) << "the sweep removed the unreferenced copy";
  EXPECT_TRUE(fs::exists(hot(id)));
  EXPECT_EQ(pa_table().tier, std::nullopt);
  expect_readable();

  // A later pass moves the part for good.
  offset_->store(3600 * kSec);
  auto moved = db_->inner()->run_part_mover();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, 1u);
  expect_readable();
}

TEST_F(PartMoverDb, CrashAfterTheManifestLeavesTheOldCopyTheSweepRemoves) {
  open();
  fill();
  const uint64_t id = pa_table().id;
  ASSERT_TRUE(db_->inner()->relocate_part(cf_, "pa", "cold"));
  // As if the process died before deleting the source: put it back.
  fs::copy_file(cold(id), hot(id));
  // A number no table has is an orphan and goes too; other names are left alone.
  std::ofstream(fmt::format("{}/db/cf-c/999999.klog", dir_.path())) << "x";
  std::ofstream(fmt::format("{}/db/cf-c/x{}.klog", dir_.path(), id)) << "x";
  reopen();
  EXPECT_FALSE(fs::exists(hot(id)));
  EXPECT_TRUE(fs::exists(cold(id)));
  EXPECT_FALSE(fs::exists(fmt::format("{}/db/cf-c/999999.klog", dir_.path())));
  EXPECT_TRUE(fs::exists(fmt::format("{}/db/cf-c/x{}.klog", dir_.path(), id)));
  expect_readable();
}

TEST_F(PartMoverDb, ACopyFailureChangesNothingAndALaterMoveCarriesTheValueLog) {
  auto ops = std::make_shared<FaultFileOps>();
  open(ops);
  {
    auto t = db_->begin();
    ASSERT_TRUE(t.put(cf_, "a9", std::string(4096, 'L')));  // large: kept in the value log
    ASSERT_TRUE(t.commit());
  }
  fill();
  const uint64_t id = pa_table().id;
  const std::string hot_vlog = fmt::format("{}/db/cf-c/{}.vlog", dir_.path(), id);
  const std::string cold_vlog = fmt::format("{}/cold/cf-c/{}.vlog", dir_.path(), id);
  ASSERT_TRUE(fs::exists(hot_vlog));

  ops->fail_writes(".vlog", 1);
  auto r = db_->inner()->relocate_part(cf_, "pa", "cold");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  EXPECT_FALSE(db_->inner()->poison->is_poisoned());
  EXPECT_EQ(pa_table().tier, std::nullopt);
  EXPECT_TRUE(fs::exists(hot(id)));
  expect_readable();

  ASSERT_TRUE(db_->inner()->relocate_part(cf_, "pa", "cold"));
  EXPECT_TRUE(fs::exists(cold_vlog));
  EXPECT_FALSE(fs::exists(hot_vlog));
  EXPECT_FALSE(fs::exists(hot(id)));
  reopen();
  auto t = db_->begin();
  EXPECT_EQ(t.get(cf_, "a9").value_or("?"), std::string(4096, 'L'));
  expect_readable();
}

// The real file system, except that asking whether a value log exists fails, as a stat that
// meets an I/O error does: the answer is no.
class UnseenValueLogOps final : public ForwardingFileOps {
 public:
  bool exists(const std::string& path) override {
    return !path.ends_with(".vlog") && ForwardingFileOps::exists(path);
  }
};

// The table records its value log: the move carries it whatever a look at the file says, and the
// large value stays readable once the old copies are gone.
TEST_F(PartMoverDb, AMoveCarriesTheRecordedValueLogThoughTheFileIsNotSeen) {
  open(std::make_shared<UnseenValueLogOps>());
  {
    auto t = db_->begin();
    ASSERT_TRUE(t.put(cf_, "a9", std::string(4096, 'L')));  // large: kept in the value log
    ASSERT_TRUE(t.commit());
  }
  fill();
  const uint64_t id = pa_table().id;
  ASSERT_NE(pa_table().vlog_bytes, 0u);
  ASSERT_TRUE(db_->inner()->relocate_part(cf_, "pa", "cold"));
  EXPECT_TRUE(fs::exists(fmt::format("{}/cold/cf-c/{}.vlog", dir_.path(), id)));
  reopen();
  auto t = db_->begin();
  auto v = t.get(cf_, "a9");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, std::string(4096, 'L'));
  expect_readable();
}

// A copy whose directory entry could not be made durable may vanish at a power loss after the
// MANIFEST names it and the original is deleted: the move fails as a failed copy does, and the
// table stays where it was until a later move succeeds.
TEST_F(PartMoverDb, ACopyWhoseDirectorySyncFailsIsNotMoved) {
  auto ops = std::make_shared<FaultFileOps>();
  open(ops);
  fill();
  const uint64_t id = pa_table().id;
  ops->fail_dir_syncs(fmt::format("{}/cold/cf-c", dir_.path()), 1);
  auto r = db_->inner()->relocate_part(cf_, "pa", "cold");
  ASSERT_FALSE(r) << "moved onto a copy not known to be durable";
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  EXPECT_EQ(pa_table().tier, std::nullopt);
  EXPECT_TRUE(fs::exists(hot(id)));
  expect_readable();

  ASSERT_TRUE(db_->inner()->relocate_part(cf_, "pa", "cold"));
  EXPECT_EQ(pa_table().tier, "cold");
  EXPECT_TRUE(fs::exists(cold(id)));
  expect_readable();
}

TEST_F(PartMoverDb, RefusalsAndNothingToDo) {
  open();
  fill();
  auto r = db_->inner()->relocate_part(cf_, "pa", "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidArgs);
  EXPECT_EQ(r.error().text(), "unknown tier \"nope\"");
  r = db_->inner()->relocate_part(cf_, "pz", "cold");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::NotFound);
  ASSERT_TRUE(db_->inner()->relocate_part(cf_, "pa", "cold"));
  EXPECT_TRUE(db_->inner()->relocate_part(cf_, "pa", "cold")) << "already there: nothing to do";

  offset_->store(3600 * kSec);
  reopen(posix_file_ops(), /*read_only=*/true);
  auto moved = db_->inner()->run_part_mover();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0u);
  r = db_->inner()->relocate_part(cf_, "pb", "cold");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::ReadOnly);
  EXPECT_EQ(r.error().text(), "database is read-only");
}

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST_F(PartMoverDb, TheCompactionThreadRunsTheMoverEveryInterval) {
  offset_->store(3600 * kSec);
  open(posix_file_ops(), true, false, Duration::from_millis(20));
  fill();
  EXPECT_TRUE(eventually([&] { return pa_table().tier == std::optional<std::string>("cold"); }));
  expect_readable();
}

TEST_F(PartMoverDb, AZeroIntervalNeverMovesButCompactionsStillRun) {
  offset_->store(3600 * kSec);
  open();
  // The flush asks the compaction thread for a compaction (trigger 1), which it serves.
  auto t = db_->begin();
  for (const char* k : {"a1", "a2", "b1"}) ASSERT_TRUE(t.put(cf_, k, fmt::format("v-{}", k)));
  ASSERT_TRUE(t.commit());
  cf_->rotate_memtable(true);
  EXPECT_TRUE(eventually([&] { return cf_->bottom_parts().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pa_table().tier, std::nullopt);
}

}  // namespace
}  // namespace kelvarin::tulmdb
