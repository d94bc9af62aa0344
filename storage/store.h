// Store handles on the engine: the data store with the 34 data families, the routine that
// resolves or creates column families, and the switch that turns WAL syncing off.
//
// Each store is one engine database in its own directory, opened in the engine's unified layout:
// the apply path commits one batch across many families, and only the unified layout logs such a
// commit as one frame, so a crash cannot keep half of it. The unified memtable and its log sync
// are therefore what governs memory and durability; they are derived at every
// open from the families' persisted configurations, so a family keeps the budget it was created
// under until the directory is recreated, as in the per-family layout.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/budget.h"
#include "storage/column_families.h"
#include "tulmdb/config.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/error.h"

namespace kelvarin::storage {

// The error of every store operation: the engine's error, shown with the engine's own text.
class StorageError {
 public:
  explicit StorageError(tulmdb::TulmError e) : error_(std::move(e)) {}
  const tulmdb::TulmError& engine() const { return error_; }
  std::string display() const { return error_.display(); }

 private:
  tulmdb::TulmError error_;
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

using CfSpec = std::pair<std::string, tulmdb::ColumnFamilyConfig>;

// The WAL sync interval of every family the store layer creates.
inline constexpr tulmdb::Duration kStoreSyncInterval = tulmdb::Duration::from_millis(200);

namespace db {

// The handles of the given families, in the order given: existing families are reused unchanged (with
// their persisted configuration); the missing ones are created together in one call.
tulmdb::Result<std::vector<tulmdb::ColumnFamilyRef>> resolve_column_families(
    tulmdb::DB& database, const std::vector<CfSpec>& specs);

// KELVARIN_UNSAFE_NO_FSYNC is "true", "yes" or "1", exactly; read at every call.
bool unsafe_no_fsync();

// When the switch is on: the warning naming the store, and the note when the directory already
// held entries (its families keep the sync mode they were created with).
void warn_if_no_fsync(std::string_view store_name, bool existed);

// Whether a directory exists and holds at least one entry. Asked before the engine opens it,
// because the open itself creates files there.
bool directory_has_entries(const std::string& path);

}  // namespace db

// The configuration of one data family: engine defaults with the budgeted write buffer and stall
// threshold of its class, and the given sync mode at the store interval.
tulmdb::ColumnFamilyConfig data_family_config(const MemoryBudget& budget, WorkloadClass klass,
                                              tulmdb::SyncMode sync_mode);

// The 34 (name, configuration) pairs in index order.
std::vector<CfSpec> data_family_specs(const MemoryBudget& budget, tulmdb::SyncMode sync_mode);

// The unified-layout open options for a store whose families are `specs`: the unified memtable
// holds what the families' write buffers would hold together, and stalls at the largest of their
// stall thresholds. `block_cache_bytes` 0 keeps the engine's default cache.
tulmdb::Options unified_options(std::string path, const std::vector<CfSpec>& specs,
                                tulmdb::SyncMode sync_mode, uint64_t block_cache_bytes = 0);

// The block cache of a data store: a quarter of the node's memory budget, never below the
// engine's default. The graph's reads are point reads spread over every edge's bookkeeping rows,
// so a cache far below the data leaves almost every read to the file.
uint64_t data_block_cache_bytes(const MemoryBudget& budget);

// Opens the database at `path` in the unified layout. The shared memtable is sized from the
// families' persisted configurations where they exist (a family keeps the budget it was created
// under) and from `specs` for families still to be created; the sync mode is `sync_mode`, or with
// `keep_persisted_sync` the mode the directory's first family was created with. At most one
// reopen when the first open's guess was not what the directory governs.
// `file_ops` null: the real file system.
tulmdb::Result<tulmdb::DB> open_unified(const std::string& path, const std::vector<CfSpec>& specs,
                                        tulmdb::SyncMode sync_mode, bool keep_persisted_sync,
                                        uint64_t block_cache_bytes = 0,
                                        std::shared_ptr<tulmdb::FileOps> file_ops = nullptr);

class Store {
 public:
  // Opens (creating when missing) the data store at the directory, sized from the process-wide
  // memory budget.
  static StorageResult<std::shared_ptr<Store>> open(std::string_view path);
  // The same with a budget of the caller's (a store reopened under another budget in tests), and
  // file operations of the caller's (null: the real file system; tests: a power-loss seam).
  static StorageResult<std::shared_ptr<Store>> open(
      std::string_view path, const MemoryBudget& budget,
      std::shared_ptr<tulmdb::FileOps> file_ops = nullptr);

  tulmdb::Txn begin() const { return db_.begin(); }
  tulmdb::DbStats db_stats() const { return db_.stats(); }
  uint64_t wal_sync_count() const { return db_.wal_sync_count(); }

  const tulmdb::ColumnFamilyRef& cf(Cf family) const { return cfs_[cf_index(family)]; }
  const std::vector<tulmdb::ColumnFamilyRef>& column_families() const { return cfs_; }
  const tulmdb::DB& database() const { return db_; }

  Store(tulmdb::DB db, std::vector<tulmdb::ColumnFamilyRef> cfs)
      : db_(std::move(db)), cfs_(std::move(cfs)) {}

 private:
  tulmdb::DB db_;
  std::vector<tulmdb::ColumnFamilyRef> cfs_;
};

}  // namespace kelvarin::storage

KELVARIN_DISPLAY_FORMATTER(kelvarin::storage::StorageError);
