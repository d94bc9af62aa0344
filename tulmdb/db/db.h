// The database handle: one open database directory with its column families, its logging, its
// caches and its background threads.
//
// `DB::open` takes the directory's LOCK (exclusive for read-write, shared for read-only), loads
// the MANIFEST, opens the unified store in the unified layout, loads every column family with its
// tables and replays its logs, and starts the flush threads. Sequence numbers continue above every
// sequence number found anywhere on disk (MANIFEST, tables, logs), so none is ever handed out
// twice. `DB::close` flushes every memtable, waits for the flushes, stops the threads, writes the
// MANIFEST and releases the LOCK.
//
// `DbInner` (db_inner.h, private to this folder) is the state shared by the handle, the worker
// threads and every open transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tulmdb/column_family/column_family.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

class DbInner;
class Txn;

struct DbStats {
  uint64_t num_column_families = 0;
  uint64_t total_sstables = 0;
  uint64_t total_bytes = 0;
  uint64_t block_cache_hits = 0;
  uint64_t block_cache_misses = 0;
};

class DB {
 public:
  // Opens (creating when missing) the database at `options.path`. Every file the engine writes
  // goes through `file_ops`.
  static Result<DB> open(Options options, std::shared_ptr<FileOps> file_ops = posix_file_ops());

  DB(DB&& o) noexcept : inner_(std::move(o.inner_)) {}
  DB& operator=(DB&& o) noexcept;
  // Closes the database (discarding the result) when this is the last handle.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Idempotent; always succeeds.
  Status close();

  Result<std::vector<ColumnFamilyRef>> create_column_families(
      const std::vector<std::pair<std::string, ColumnFamilyConfig>>& list);
  ColumnFamilyRef get_column_family(std::string_view name) const;
  Result<ColumnFamilyConfig> column_family_config(std::string_view name) const;
  DbStats stats() const;
  uint64_t wal_sync_count() const;

  // A transaction at isolation level 3.
  Txn begin() const;
  Txn begin_with_isolation(uint8_t level) const;

  const std::shared_ptr<DbInner>& inner() const { return inner_; }

 private:
  explicit DB(std::shared_ptr<DbInner> inner) : inner_(std::move(inner)) {}
  static Result<DB> open_direct(Options options, std::shared_ptr<FileOps> file_ops);

  std::shared_ptr<DbInner> inner_;
};

}  // namespace kelvarin::tulmdb
