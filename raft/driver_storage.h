// The log storage a group's driver persists into: the consensus core's read interface plus the
// writes of the ready cycle and of snapshots. The durable raft log store implements it; a store
// held in memory serves tests and in-process clusters, surviving a simulated restart as long as
// the test keeps it.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "raft/core/storage.h"
#include "raft/core/types.h"

namespace kelvarin::raft {

class DriverStorage : public core::Storage {
 public:
  // Entries and hard state in one write.
  virtual std::expected<void, core::StorageError> append_and_hardstate(
      const std::vector<core::Entry>& entries, const core::HardState& hs) = 0;
  // Entries only; a conflicting tail is truncated.
  virtual std::expected<void, core::StorageError> append(
      const std::vector<core::Entry>& entries) = 0;
  virtual std::expected<void, core::StorageError> set_hardstate(const core::HardState& hs) = 0;
  virtual std::expected<void, core::StorageError> set_conf_state(const core::ConfState& cs) = 0;
  // The membership after the change at log index `index`, stored with that index in one write: a
  // restart that hands the change out again knows the stored membership holds it already.
  virtual std::expected<void, core::StorageError> set_conf_state_at(const core::ConfState& cs,
                                                                    uint64_t index) = 0;
  // The index stored with the membership (a snapshot's stores its own index); nothing when the
  // store does not know it (written before the index was kept).
  virtual std::expected<std::optional<uint64_t>, core::StorageError> conf_state_index() = 0;
  // Whether apply_snapshot would accept a snapshot at `index`. The driver asks before it fetches
  // and restores an image, so that a snapshot the store would refuse never replaces the state.
  virtual std::expected<void, core::StorageError> check_apply_snapshot(uint64_t index) {
    (void)index;
    return {};
  }
  // A snapshot received from the leader replaces the log state.
  virtual std::expected<void, core::StorageError> apply_snapshot(const core::Snapshot& s) = 0;
  // Records a snapshot made on this node and drops the log up to its index.
  virtual std::expected<void, core::StorageError> take_snapshot(const core::Snapshot& s) = 0;
  // The stored snapshot; nothing when none was ever stored.
  virtual std::expected<std::optional<core::Snapshot>, core::StorageError> stored_snapshot() = 0;
};

// The text of the error a store answers when the core asks for a snapshot to send and the stored
// one carries no image descriptor: the core then skips sending, rather than shipping a snapshot
// that no follower could install.
inline constexpr const char* kSnapshotTemporarilyUnavailable =
    "snapshot temporarily unavailable: no staged image is recorded yet";

// DriverStorage over the core's MemStorage, safe to read from a test thread.
class MemDriverStorage final : public DriverStorage {
 public:
  MemDriverStorage() = default;

  std::expected<core::RaftState, core::StorageError> initial_state() override;
  std::expected<std::vector<core::Entry>, core::StorageError> entries(
      uint64_t low, uint64_t high, std::optional<uint64_t> max_size) override;
  std::expected<bool, core::StorageError> all_normal(uint64_t low, uint64_t high) override;
  std::expected<uint64_t, core::StorageError> term(uint64_t index) override;
  std::expected<uint64_t, core::StorageError> first_index() override;
  std::expected<uint64_t, core::StorageError> last_index() override;
  std::expected<core::Snapshot, core::StorageError> snapshot(uint64_t request_index) override;

  std::expected<void, core::StorageError> append_and_hardstate(
      const std::vector<core::Entry>& entries, const core::HardState& hs) override;
  std::expected<void, core::StorageError> append(const std::vector<core::Entry>& entries) override;
  std::expected<void, core::StorageError> set_hardstate(const core::HardState& hs) override;
  std::expected<void, core::StorageError> set_conf_state(const core::ConfState& cs) override;
  std::expected<void, core::StorageError> set_conf_state_at(const core::ConfState& cs,
                                                            uint64_t index) override;
  std::expected<std::optional<uint64_t>, core::StorageError> conf_state_index() override;
  std::expected<void, core::StorageError> check_apply_snapshot(uint64_t index) override;
  std::expected<void, core::StorageError> apply_snapshot(const core::Snapshot& s) override;
  std::expected<void, core::StorageError> take_snapshot(const core::Snapshot& s) override;
  std::expected<std::optional<core::Snapshot>, core::StorageError> stored_snapshot() override;

  core::HardState hard_state() const;
  core::ConfState conf_state() const;

 private:
  std::expected<void, core::StorageError> check_apply_locked(uint64_t index);

  mutable std::mutex mu_;
  core::MemStorage mem_;
  // The snapshot last taken or installed, as it was given (the raft log store's record).
  std::optional<core::Snapshot> record_;
  std::optional<uint64_t> conf_index_;
};

}  // namespace kelvarin::raft
