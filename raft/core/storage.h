// The log storage the consensus core reads through, its error kinds, and an in-memory
// implementation used by tests, the simulation and the benchmark.
//
// The core never writes to storage: the host persists what a Ready hands out (entries, hard
// state, snapshot) and then acknowledges it. Storage only has to answer reads consistently with
// what the host has persisted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "raft/core/types.h"

namespace kelvarin::raft::core {

struct StorageError {
  enum class Kind : uint8_t {
    Compacted,          // the index lies before the first retained entry
    Unavailable,        // the index lies beyond the log, or an entry that should exist is missing
    SnapshotOutOfDate,  // the snapshot is older than what is already stored
    Other,              // any other failure, with its text
    // No snapshot can be sent right now (none was made yet, or the one stored carries no image);
    // the leader tries again later.
    SnapshotTemporarilyUnavailable,
  };
  Kind kind = Kind::Other;
  std::string text;

  static StorageError compacted() { return {Kind::Compacted, {}}; }
  static StorageError unavailable() { return {Kind::Unavailable, {}}; }
  static StorageError snapshot_out_of_date() { return {Kind::SnapshotOutOfDate, {}}; }
  static StorageError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static StorageError snapshot_temporarily_unavailable() {
    return {Kind::SnapshotTemporarilyUnavailable, {}};
  }

  std::string display() const;
};

// What a node needs to start: the durable hard state and the membership.
struct RaftState {
  HardState hard_state;
  ConfState conf_state;
};

class Storage {
 public:
  virtual ~Storage() = default;

  virtual std::expected<RaftState, StorageError> initial_state() = 0;
  // Entries with low <= index < high. With a size limit, the first entry is always returned and
  // further ones while the running total of their encoded sizes stays within the limit.
  virtual std::expected<std::vector<Entry>, StorageError> entries(
      uint64_t low, uint64_t high, std::optional<uint64_t> max_size) = 0;
  // Whether every entry with low <= index < high is of the normal type, failing as entries()
  // would for the same range. The core asks this of each new tail (is any of it a membership
  // change?), so a store that can answer without reading the entries' data should: by default
  // the entries are read.
  virtual std::expected<bool, StorageError> all_normal(uint64_t low, uint64_t high);
  // The term of the entry at `index`; the index just before the first entry (the compaction point)
  // must still be answered.
  virtual std::expected<uint64_t, StorageError> term(uint64_t index) = 0;
  virtual std::expected<uint64_t, StorageError> first_index() = 0;
  virtual std::expected<uint64_t, StorageError> last_index() = 0;
  // A snapshot at least as new as `request_index`, for a follower behind the first index.
  virtual std::expected<Snapshot, StorageError> snapshot(uint64_t request_index) = 0;
};

// The size rule of `Storage::entries`, applied in place.
void limit_size(std::vector<Entry>& entries, std::optional<uint64_t> max_size);
// Whether every entry of [first, last) is of the normal type (none is a membership change).
template <typename It>
bool only_normal_entries(It first, It last) {
  for (; first != last; ++first) {
    if (first->type != EntryType::Normal) return false;
  }
  return true;
}

// Storage held in memory. Tests and the simulation use it as a node's durable state: whatever the
// host wrote here survives a simulated crash, everything else is lost.
class MemStorage final : public Storage {
 public:
  MemStorage();
  // A storage whose initial membership is `cs` (a group's first start).
  explicit MemStorage(ConfState cs);

  std::expected<RaftState, StorageError> initial_state() override;
  std::expected<std::vector<Entry>, StorageError> entries(
      uint64_t low, uint64_t high, std::optional<uint64_t> max_size) override;
  std::expected<bool, StorageError> all_normal(uint64_t low, uint64_t high) override;
  std::expected<uint64_t, StorageError> term(uint64_t index) override;
  std::expected<uint64_t, StorageError> first_index() override;
  std::expected<uint64_t, StorageError> last_index() override;
  std::expected<Snapshot, StorageError> snapshot(uint64_t request_index) override;

  // Appends entries, truncating any conflicting tail. Entries before the first index are ignored;
  // a gap after the last index fails.
  std::expected<void, StorageError> append(const std::vector<Entry>& entries);
  void set_hard_state(const HardState& hs) { hard_state_ = hs; }
  void set_conf_state(const ConfState& cs) { conf_state_ = cs; }
  const HardState& hard_state() const { return hard_state_; }
  const ConfState& conf_state() const { return conf_state_; }
  // Installs a received snapshot: the whole log is replaced.
  std::expected<void, StorageError> apply_snapshot(const Snapshot& s);
  // Records a snapshot of the state machine at `index` and drops the log up to it.
  std::expected<void, StorageError> create_snapshot(uint64_t index, const ConfState& cs,
                                                    std::string data);
  // Drops the log up to and including `index` (which must be applied) without a new snapshot.
  std::expected<void, StorageError> compact(uint64_t index);
  const Snapshot& stored_snapshot() const { return snapshot_; }

 private:
  uint64_t first() const { return ents_.front().index + 1; }
  uint64_t last() const { return ents_.front().index + ents_.size() - 1; }

  HardState hard_state_;
  ConfState conf_state_;
  Snapshot snapshot_;
  // ents_[0] is a dummy entry holding the index and term of the compaction point.
  std::vector<Entry> ents_;
};

}  // namespace kelvarin::raft::core

KELVARIN_DISPLAY_FORMATTER(kelvarin::raft::core::StorageError);
