// A node's log: what storage holds (persisted by the host) followed by the unstable tail (entries
// or a snapshot received or proposed but not yet persisted), with the commit, persisted, applying
// and applied indexes.
//
//   applied <= applying <= min(committed, persisted)   (once entries are handed out)
//
// Committed entries are handed out for applying only up to what is persisted locally, so a node
// never applies an entry it could lose in a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "raft/core/error.h"
#include "raft/core/storage.h"
#include "raft/core/types.h"

namespace kelvarin::raft::core {

class RaftLog {
 public:
  RaftLog(std::shared_ptr<Storage> storage, uint64_t max_committed_size_per_ready)
      : storage_(std::move(storage)), max_committed_size_(max_committed_size_per_ready) {}
  // Loads the bounds from storage. Nothing is committed or applied beyond the compaction point yet.
  std::expected<void, RaftError> init();

  Storage& storage() { return *storage_; }

  uint64_t first_index() const;
  uint64_t last_index() const;
  std::expected<uint64_t, StorageError> term(uint64_t index) const;
  uint64_t last_term() const;
  bool match_term(uint64_t index, uint64_t term) const;
  // Whether a log ending at (index, term) is at least as up to date as this one.
  bool is_up_to_date(uint64_t index, uint64_t term) const;

  uint64_t committed() const { return committed_; }
  uint64_t persisted() const { return persisted_; }
  uint64_t applying() const { return applying_; }
  uint64_t applied() const { return applied_; }

  // Appends what a leader sent after (index, log_term), keeping a matching prefix and truncating at
  // the first conflict. Returns the index of the last new entry, or nothing when the log does not
  // contain (index, log_term).
  std::optional<uint64_t> maybe_append(uint64_t index, uint64_t log_term, uint64_t committed,
                                       const std::vector<Entry>& entries);
  // Appends entries whose indexes continue the log (or overwrite its uncommitted tail).
  void append(const std::vector<Entry>& entries);
  // The index of the first entry that conflicts with the log, or 0 when every entry matches.
  uint64_t find_conflict(const std::vector<Entry>& entries) const;
  // The largest index at or below `index` whose term is at or below `term`: where a follower's log
  // may match the leader's.
  uint64_t find_conflict_by_term(uint64_t index, uint64_t term) const;

  void commit_to(uint64_t index);
  bool maybe_commit(uint64_t index, uint64_t term);
  void applied_to(uint64_t index);
  void restore(const Snapshot& s);

  std::expected<std::vector<Entry>, StorageError> entries(uint64_t low,
                                                          std::optional<uint64_t> max_size) const;
  std::expected<std::vector<Entry>, StorageError> slice(uint64_t low, uint64_t high,
                                                        std::optional<uint64_t> max_size) const;
  // Whether every entry of [low, high) is of the normal type: the answer slice(low, high) would
  // give, with its errors, without copying any entry.
  std::expected<bool, StorageError> all_normal(uint64_t low, uint64_t high) const;
  std::expected<Snapshot, StorageError> snapshot(uint64_t request_index) const;

  // The unstable tail, for a Ready.
  const std::vector<Entry>& unstable_entries() const { return unstable_; }
  const std::optional<Snapshot>& unstable_snapshot() const { return unstable_snapshot_; }
  // The host persisted the unstable tail up to (index, term); ignored when the tail was rewritten
  // since.
  void stable_to(uint64_t index, uint64_t term);
  void stable_snap_to(uint64_t index);

  bool has_next_committed_entries() const;
  std::vector<Entry> next_committed_entries() const;
  // Marks entries up to `index` as handed out for applying.
  void applying_to(uint64_t index) { applying_ = std::max(applying_, index); }

 private:
  std::optional<uint64_t> unstable_term(uint64_t index) const;
  uint64_t max_appliable() const { return std::min(committed_, persisted_); }

  std::shared_ptr<Storage> storage_;
  uint64_t max_committed_size_;
  std::optional<Snapshot> unstable_snapshot_;
  std::vector<Entry> unstable_;
  uint64_t offset_ = 1;  // index of unstable_[0]
  uint64_t committed_ = 0;
  uint64_t persisted_ = 0;
  uint64_t applying_ = 0;
  uint64_t applied_ = 0;
};

}  // namespace kelvarin::raft::core
