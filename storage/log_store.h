// The node-local log stores: the debug-event log (`LogStore`: dbg_events, dbg_payloads, dbg_meta)
// and the memory-operation log (`MemOpStore`: mop_trans, mop_index, mop_meta).
//
// Both are one engine database each, in the unified layout, with three families configured alike
// (the Medium write buffer, stall threshold 4, WAL synced every 200 ms whatever the no-fsync
// switch says). A single writer thread per store appends and numbers the rows; the meta family
// keeps the highest sequence appended ("seq_hw") and the total of events dropped ("dropped"), both
// 8-byte big-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"
#include "types/uuid16.h"

namespace kelvarin::storage {

struct LogRecord {
  std::string event;
  uint64_t seq = 0;
  uint64_t ts_us = 0;
  types::Uuid16 id;
};

struct MemOpRecord {
  std::string record;
  uint64_t seq = 0;
  uint64_t ts_us = 0;
};

namespace detail {

// What both log stores share: the database, its three families and the two counters.
class LogDb {
 public:
  struct Parts {
    tulmdb::DB db;
    std::vector<tulmdb::ColumnFamilyRef> cfs;
    uint64_t next_seq;
    uint64_t dropped;
  };
  explicit LogDb(Parts&& p)
      : db_(std::move(p.db)), cfs_(std::move(p.cfs)), next_seq_(p.next_seq), dropped_(p.dropped) {}

  uint64_t next_seq() const { return next_seq_; }
  uint64_t dropped_total() const { return dropped_.load(std::memory_order_relaxed); }
  // Adds n in memory and writes the new total; a failed write is not reported.
  void dropped_add(uint64_t n);
  tulmdb::Txn begin() const { return db_.begin(); }

 protected:
  static StorageResult<Parts> open_db(std::string_view path, const std::vector<std::string>& names,
                                      const MemoryBudget& budget);
  tulmdb::DB db_;
  std::vector<tulmdb::ColumnFamilyRef> cfs_;
  uint64_t next_seq_;
  std::atomic<uint64_t> dropped_;
};

}  // namespace detail

// The configuration of every log-store family.
tulmdb::ColumnFamilyConfig log_family_config(const MemoryBudget& budget);

class LogStore : public detail::LogDb {
 public:
  static StorageResult<std::shared_ptr<LogStore>> open(std::string_view path);
  static StorageResult<std::shared_ptr<LogStore>> open(std::string_view path,
                                                       const MemoryBudget& budget);

  // One transaction: the event row, the payload row when given, and "seq_hw".
  tulmdb::Status append_at(uint64_t seq, uint64_t ts_us, const types::Uuid16& id,
                           std::string_view event, std::optional<std::string_view> payload);
  // Newest first, at most `limit`, below `before` when given.
  tulmdb::Result<std::vector<LogRecord>> scan_desc(std::optional<uint64_t> before, size_t limit);
  tulmdb::Result<std::optional<std::string>> payload(const types::Uuid16& id);
  // Deletes the oldest events beyond max_rows (when not 0) and those older than max_age_us (when
  // above 0) before now_us, with their payloads. Returns how many events went.
  tulmdb::Result<uint64_t> trim(uint64_t max_rows, int64_t max_age_us, int64_t now_us);
  // Deletes every event and payload; the meta rows stay.
  tulmdb::Result<uint64_t> clear();
  // Keeps the newest `keep` events, or none when keep is 0.
  tulmdb::Result<uint64_t> truncate(uint64_t keep);

  using LogDb::LogDb;
};

class MemOpStore : public detail::LogDb {
 public:
  static StorageResult<std::shared_ptr<MemOpStore>> open(std::string_view path);
  static StorageResult<std::shared_ptr<MemOpStore>> open(std::string_view path,
                                                         const MemoryBudget& budget);

  tulmdb::Status append_at(uint64_t seq, const types::Uuid16& op, uint64_t ts_us,
                           std::string_view record);
  // The operation's records in ascending seq.
  tulmdb::Result<std::vector<MemOpRecord>> trace(const types::Uuid16& op);
  tulmdb::Result<uint64_t> trim(uint64_t max_rows, int64_t max_age_us, int64_t now_us);

  using LogDb::LogDb;
};

}  // namespace kelvarin::storage
