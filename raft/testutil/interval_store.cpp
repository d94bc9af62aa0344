/*
 * Opens a store in interval sync mode, letting the caller adjust the configuration first. A
 * failure to open is recorded as a test failure and returned as null, so callers need to check the
 * pointer before using it.
 */
#include "raft/testutil/interval_store.h"

#include <gtest/gtest.h>

#include "tulmdb/db/db.h"

namespace kelvarin::raft::testutil {

std::shared_ptr<storage::Store> open_shaped_store(
    const std::string& dir, std::shared_ptr<tulmdb::FileOps> ops,
    const std::function<void(tulmdb::ColumnFamilyConfig&)>& family,
    const std::function<void(tulmdb::Options&)>& options) {
  const storage::MemoryBudget budget{"test", 0, 0, 64ull << 20};
  auto specs = storage::data_family_specs(budget, tulmdb::SyncMode::Interval);
  // Must run before unified_options(), which takes the adjusted specs; the same list later
  // resolves the family handles.
  for (auto& [name, c] : specs) family(c);
  auto o = storage::unified_options(dir, specs, tulmdb::SyncMode::Interval);
  options(o);
  auto db = tulmdb::DB::open(std::move(o), std::move(ops));
  EXPECT_TRUE(db) << db.error().display();
  if (!db) return nullptr;
  auto cfs = storage::db::resolve_column_families(*db, specs);
  EXPECT_TRUE(cfs) << cfs.error().display();
  if (!cfs) return nullptr;
  return std::make_shared<storage::Store>(std::move(*db), std::move(*cfs));
}

// Standard error is captured during the open and discarded. GoogleTest allows one such capture at
// a time, so the caller must not hold one.
std::shared_ptr<storage::Store> open_interval_store(const std::string& dir,
                                                    std::shared_ptr<tulmdb::FileOps> ops,
                                                    std::optional<tulmdb::Duration> sync_interval) {
  ::testing::internal::CaptureStderr();
  auto store = open_shaped_store(
      dir, std::move(ops), [](tulmdb::ColumnFamilyConfig&) {},
      [&](tulmdb::Options& o) {
        if (sync_interval) o.unified_sync_interval = *sync_interval;
      });
  (void)::testing::internal::GetCapturedStderr();
  return store;
}

}  // namespace kelvarin::raft::testutil
