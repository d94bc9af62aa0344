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

// How a transaction reads and what its commit checks. A level is an unsigned 8-bit number and
// only the numbers are fixed: every number above 4 behaves as `Snapshot`.
enum class Isolation : uint8_t {
  // Reads as `ReadCommitted` does: nothing unpublished is ever visible.
  ReadUncommitted = 0,
  // Every read sees the latest published state (and never less than what this thread itself
  // committed).
  ReadCommitted = 1,
  // Reads a snapshot taken at begin; the commit checks nothing.
  RepeatableRead = 2,
  // Reads a snapshot taken at begin; the commit fails on a write-write conflict. The default.
  Snapshot = 3,
  // As `Snapshot`, and the commit also fails when a key it read has changed since the snapshot.
  Serializable = 4,
};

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
  // goes through `file_ops`. A directory without a MANIFEST opens as a new database only when it
  // holds no table and no log with a commit in it: otherwise its MANIFEST was lost, and the open
  // fails with InvalidDb naming the directory and the first such file.
  static Result<DB> open(Options options, std::shared_ptr<FileOps> file_ops = posix_file_ops());

  DB(DB&& o) noexcept : inner_(std::move(o.inner_)) {}
  DB& operator=(DB&& o) noexcept;
  // Closes the database (discarding the result) when this is the last handle.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Idempotent. The database is closed even when the final MANIFEST write fails; that failure is
  // returned (by the first call only), since the MANIFEST on disk then misses the last flushes.
  // So is a memtable that could not be flushed (its flush failed, and the database is poisoned):
  // as the Poisoned error with the first failure's reason, since its commits then rest on logs
  // alone, which in the modes that do not sync every commit may never have reached the disk.
  Status close();

  Result<std::vector<ColumnFamilyRef>> create_column_families(
      const std::vector<std::pair<std::string, ColumnFamilyConfig>>& list);
  ColumnFamilyRef get_column_family(std::string_view name) const;
  Result<ColumnFamilyConfig> column_family_config(std::string_view name) const;
  DbStats stats() const;
  uint64_t wal_sync_count() const;
  // Makes every commit acknowledged before the call durable now, whatever the sync mode: for the
  // rare write that must survive a crash in a database that otherwise syncs on an interval (or
  // not at all). Unified layout only (InvalidArgs otherwise); ReadOnly in a read-only database,
  // whose commits stay in memory; Io when the sync fails.
  Status sync_wal() const;

  // A transaction at `Isolation::Snapshot`.
  Txn begin() const;
  Txn begin_with_isolation(Isolation level) const;
  // The same with the level's number.
  Txn begin_with_isolation(uint8_t level) const;

  const std::shared_ptr<DbInner>& inner() const { return inner_; }

 private:
  explicit DB(std::shared_ptr<DbInner> inner) : inner_(std::move(inner)) {}
  // Lets go of this handle's reference; the last handle closes the database and leaves its
  // reference to the transactions still open.
  void let_go();
  static Result<DB> open_direct(Options options, std::shared_ptr<FileOps> file_ops);

  std::shared_ptr<DbInner> inner_;
};

}  // namespace kelvarin::tulmdb
