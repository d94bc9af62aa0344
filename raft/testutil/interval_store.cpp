#include "raft/testutil/interval_store.h"

#include <gtest/gtest.h>

#include "tulmdb/db/db.h"

namespace kelvarin::raft::testutil {

std::shared_ptr<storage::Store> open_interval_store(const std::string& dir,
                                                    std::shared_ptr<tulmdb::FileOps> ops,
                                                    std::optional<tulmdb::Duration> sync_interval) {
  const storage::MemoryBudget budget{"test", 0, 0, 64ull << 20};
  const auto specs = storage::data_family_specs(budget, tulmdb::SyncMode::Interval);
  auto options = storage::unified_options(dir, specs, tulmdb::SyncMode::Interval);
  if (sync_interval) options.unified_sync_interval = *sync_interval;
  ::testing::internal::CaptureStderr();
  auto db = tulmdb::DB::open(std::move(options), std::move(ops));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(db) << db.error().display();
  if (!db) return nullptr;
  auto cfs = storage::db::resolve_column_families(*db, specs);
  EXPECT_TRUE(cfs) << cfs.error().display();
  if (!cfs) return nullptr;
  return std::make_shared<storage::Store>(std::move(*db), std::move(*cfs));
}

}  // namespace kelvarin::raft::testutil
