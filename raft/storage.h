// The raft log store: one engine database per node (`RaftStore`) holding the persistent state of
// every raft group the node hosts, and the per-group view of it (`RaftStorage`) that a group's
// consensus core reads through and its driver writes through.
//
// Two column families. `rr_log` holds the entries, keyed by group id (u32 big-endian) then entry
// index (u64 big-endian), so one group's rows are contiguous and in index order. `rr_meta` holds
// small records per group, keyed by group id then a tag byte: 0 the hard state, 1 the
// configuration state, 2 the metadata of the latest snapshot, 3 that snapshot whole, each in the
// consensus core's own protobuf encoding, and 4 the log index the configuration state belongs to
// (u64 big-endian). Stores written before the last record existed lack it: its absence means the
// index is not known.
//
// The log's sync mode comes from KELVARIN_RAFT_SYNC_MODE ("full", the default, or "interval").
// Whatever the mode, a write that changes the stored term or vote is synced before it returns: a
// vote forgotten in a crash lets a node vote twice in one term.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raft/core/storage.h"
#include "raft/core/types.h"
#include "storage/budget.h"
#include "tulmdb/column_family/column_family.h"
#include "tulmdb/config.h"
#include "tulmdb/db/db.h"
#include "tulmdb/error.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::raft {

using core::StorageError;

// A failure of the raft store itself (an engine error or a record that does not decode), carried
// to the consensus core as a storage error of the kind Other.
struct RaftStorageError {
  std::string message;

  std::string display() const { return message; }
  StorageError to_storage() const { return StorageError::other(message); }
};

// The tags of the per-group records in `rr_meta`.
enum class MetaTag : uint8_t {
  HardState = 0,
  ConfState = 1,
  SnapMeta = 2,
  Snapshot = 3,
  ConfIndex = 4
};

// group || index, both big-endian: the 12-byte key of an entry.
std::string rr_log_key(uint32_t group, uint64_t index);
// (group, index) of a 12-byte key; nothing for any other length.
std::optional<std::pair<uint32_t, uint64_t>> parse_rr_log_key(std::string_view key);
// group || tag: the 5-byte key of a per-group record.
std::string rr_meta_key(uint32_t group, MetaTag tag);

// The sync mode KELVARIN_RAFT_SYNC_MODE asks for, with the line it prints (empty when silent).
struct SyncChoice {
  tulmdb::SyncMode mode = tulmdb::SyncMode::Full;
  std::string message;
};
SyncChoice raft_sync_mode_from_env();

class RaftStore {
 public:
  // Opens (creating when missing) the raft store at the directory, sized from the process-wide
  // memory budget; prints the effective sync modes.
  static tulmdb::Result<std::shared_ptr<RaftStore>> open(std::string_view path);
  // The same with the caller's budget and file operations (tests: a crash seam).
  static tulmdb::Result<std::shared_ptr<RaftStore>> open(
      std::string_view path, const storage::MemoryBudget& budget,
      std::shared_ptr<tulmdb::FileOps> file_ops = tulmdb::posix_file_ops());

  RaftStore(tulmdb::DB db, tulmdb::ColumnFamilyRef rr_log, tulmdb::ColumnFamilyRef rr_meta,
            tulmdb::SyncMode sync_mode)
      : db_(std::move(db)),
        rr_log_(std::move(rr_log)),
        rr_meta_(std::move(rr_meta)),
        sync_mode_(sync_mode) {}

  const tulmdb::DB& db() const { return db_; }
  const tulmdb::ColumnFamilyRef& rr_log() const { return rr_log_; }
  const tulmdb::ColumnFamilyRef& rr_meta() const { return rr_meta_; }
  // The sync mode of the store's log: every commit is durable when it returns only under Full.
  tulmdb::SyncMode sync_mode() const { return sync_mode_; }

 private:
  tulmdb::DB db_;
  tulmdb::ColumnFamilyRef rr_log_;
  tulmdb::ColumnFamilyRef rr_meta_;
  tulmdb::SyncMode sync_mode_;
};

// One group's view of the raft store. Copies share the store and the cache of log bounds.
// One thread at a time uses a group's copies (the group's driver, or before it the thread that
// starts the group).
class RaftStorage final : public core::Storage {
 public:
  RaftStorage(std::shared_ptr<RaftStore> store, uint32_t group);
  // Opens a raft store at the directory for this group alone (the single-voter node).
  static tulmdb::Result<RaftStorage> open(std::string_view path, uint32_t group);

  uint32_t group() const { return group_; }
  const std::shared_ptr<RaftStore>& store() const { return store_; }

  // The stored records, or their defaults when absent: a zero hard state, an empty
  // configuration, snapshot metadata at index 0 term 0, no snapshot.
  std::expected<core::HardState, StorageError> hard_state() const;
  std::expected<core::ConfState, StorageError> conf_state() const;
  std::expected<core::SnapshotMetadata, StorageError> snap_meta() const;
  std::expected<std::optional<core::Snapshot>, StorageError> stored_snapshot() const;
  std::expected<std::optional<core::Entry>, StorageError> get_entry(uint64_t index) const;
  // The log index whose membership the stored configuration state is: that of the last change
  // it includes, or of the snapshot it came with. Nothing when not recorded.
  std::expected<std::optional<uint64_t>, StorageError> conf_state_index() const;

  // (first index, last index): the lowest and highest stored entry; with no entry, the snapshot
  // index + 1 and the snapshot index. A new group gives (1, 0).
  std::expected<std::pair<uint64_t, uint64_t>, StorageError> log_bounds() const;
  void invalidate_bounds() const;

  // Each in its own committed transaction.
  std::expected<void, StorageError> set_hardstate(const core::HardState& hs);
  std::expected<void, StorageError> set_conf_state(const core::ConfState& cs);
  // The configuration state and the log index it belongs to, in one committed transaction,
  // synced in every mode.
  std::expected<void, StorageError> set_conf_state_at(const core::ConfState& cs, uint64_t index);
  std::expected<void, StorageError> put_meta(MetaTag tag, std::string_view bytes);

  // Buffers an append into the caller's transaction: refuses a start before the first index or
  // after last + 1, deletes the conflicting tail from the start on, puts the entries.
  std::expected<void, StorageError> stage_append(tulmdb::Txn& txn,
                                                 const std::vector<core::Entry>& entries) const;
  // An empty list does nothing.
  std::expected<void, StorageError> append(const std::vector<core::Entry>& entries);
  // The entries and the hard state (written also when the list is empty) in one transaction.
  std::expected<void, StorageError> append_and_hardstate(const std::vector<core::Entry>& entries,
                                                         const core::HardState& hs);

  // Records a snapshot taken here and deletes the entries up to its index. The same index again
  // is accepted; an older one is out of date, one beyond the log an error.
  std::expected<void, StorageError> take_snapshot(const core::Snapshot& snap);
  // Whether apply_snapshot would accept a snapshot at this index: out of date when the log
  // already starts after it. The driver asks before it fetches and restores the image, so that
  // the log is touched only once the state machine holds the image.
  std::expected<void, StorageError> check_apply_snapshot(uint64_t index) const;
  // Replaces the group's whole log by a received snapshot: every entry goes, the hard state
  // takes the snapshot's commit and never a lower term (the vote is kept), and the
  // configuration (with its index), metadata and snapshot records are the snapshot's.
  std::expected<void, StorageError> apply_snapshot(const core::Snapshot& snap);

  // The `rr_log` keys of `group` with low <= index < high, in index order.
  static std::expected<std::vector<std::string>, StorageError> collect_log_keys(
      const RaftStore& store, uint32_t group, uint64_t low, uint64_t high);

  // The consensus core's storage interface.
  std::expected<core::RaftState, StorageError> initial_state() override;
  std::expected<std::vector<core::Entry>, StorageError> entries(
      uint64_t low, uint64_t high, std::optional<uint64_t> max_size) override;
  std::expected<uint64_t, StorageError> term(uint64_t index) override;
  std::expected<uint64_t, StorageError> first_index() override;
  std::expected<uint64_t, StorageError> last_index() override;
  // The stored snapshot when it is at least as new as `request_index` and names a staged image;
  // otherwise SnapshotTemporarilyUnavailable: a snapshot without an image (empty data) is never
  // sent, because a follower could not restore anything from it.
  std::expected<core::Snapshot, StorageError> snapshot(uint64_t request_index) override;

 private:
  struct Bounds {
    std::mutex mu;
    std::optional<std::pair<uint64_t, uint64_t>> cached;
  };

  // After a committed append ending at `last`: the cached bounds end there.
  void appended_through(uint64_t last) const;
  // Commits `txn`; when it must be durable before the caller goes on (`must_sync`: it changed the
  // stored term or vote, or it stores a snapshot), syncs the store's log unless every commit is
  // synced anyway.
  std::expected<void, StorageError> commit(tulmdb::Txn& txn, bool must_sync) const;
  // Whether writing `hs` changes the term or vote stored in the transaction's view.
  std::expected<bool, StorageError> changes_vote(tulmdb::Txn& txn, const core::HardState& hs) const;

  std::shared_ptr<RaftStore> store_;
  uint32_t group_;
  std::shared_ptr<Bounds> bounds_;
};

}  // namespace kelvarin::raft
