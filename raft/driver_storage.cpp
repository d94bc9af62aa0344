#include "raft/driver_storage.h"

#include <string>

namespace kelvarin::raft {

using core::StorageError;

std::expected<core::RaftState, StorageError> MemDriverStorage::initial_state() {
  std::lock_guard lk(mu_);
  return mem_.initial_state();
}

std::expected<std::vector<core::Entry>, StorageError> MemDriverStorage::entries(
    uint64_t low, uint64_t high, std::optional<uint64_t> max_size) {
  std::lock_guard lk(mu_);
  return mem_.entries(low, high, max_size);
}

std::expected<bool, StorageError> MemDriverStorage::all_normal(uint64_t low, uint64_t high) {
  std::lock_guard lk(mu_);
  return mem_.all_normal(low, high);
}

std::expected<uint64_t, StorageError> MemDriverStorage::term(uint64_t index) {
  std::lock_guard lk(mu_);
  return mem_.term(index);
}

std::expected<uint64_t, StorageError> MemDriverStorage::first_index() {
  std::lock_guard lk(mu_);
  return mem_.first_index();
}

std::expected<uint64_t, StorageError> MemDriverStorage::last_index() {
  std::lock_guard lk(mu_);
  return mem_.last_index();
}

std::expected<core::Snapshot, StorageError> MemDriverStorage::snapshot(uint64_t request_index) {
  std::lock_guard lk(mu_);
  // Only a snapshot that names a staged image can be sent; the core's in-memory stand-in for
  // "the committed state" has none.
  if (!record_ || record_->metadata.index < request_index || record_->data.empty()) {
    return std::unexpected(StorageError::other(kSnapshotTemporarilyUnavailable));
  }
  return *record_;
}

std::expected<void, StorageError> MemDriverStorage::append_and_hardstate(
    const std::vector<core::Entry>& entries, const core::HardState& hs) {
  std::lock_guard lk(mu_);
  auto r = mem_.append(entries);
  if (!r) return r;
  mem_.set_hard_state(hs);
  return {};
}

std::expected<void, StorageError> MemDriverStorage::append(
    const std::vector<core::Entry>& entries) {
  std::lock_guard lk(mu_);
  return mem_.append(entries);
}

std::expected<void, StorageError> MemDriverStorage::set_hardstate(const core::HardState& hs) {
  std::lock_guard lk(mu_);
  mem_.set_hard_state(hs);
  return {};
}

std::expected<void, StorageError> MemDriverStorage::set_conf_state(const core::ConfState& cs) {
  std::lock_guard lk(mu_);
  mem_.set_conf_state(cs);
  return {};
}

std::expected<void, StorageError> MemDriverStorage::set_conf_state_at(const core::ConfState& cs,
                                                                      uint64_t index) {
  std::lock_guard lk(mu_);
  mem_.set_conf_state(cs);
  conf_index_ = index;
  return {};
}

std::expected<std::optional<uint64_t>, StorageError> MemDriverStorage::conf_state_index() {
  std::lock_guard lk(mu_);
  return conf_index_;
}

std::expected<void, StorageError> MemDriverStorage::check_apply_snapshot(uint64_t index) {
  std::lock_guard lk(mu_);
  return check_apply_locked(index);
}

std::expected<void, StorageError> MemDriverStorage::check_apply_locked(uint64_t index) {
  // As the raft log store has it: a snapshot must reach past the compaction point.
  if (mem_.first_index().value() > index) {
    return std::unexpected(StorageError::snapshot_out_of_date());
  }
  return {};
}

std::expected<void, StorageError> MemDriverStorage::apply_snapshot(const core::Snapshot& s) {
  std::lock_guard lk(mu_);
  if (auto c = check_apply_locked(s.metadata.index); !c) return c;
  auto r = mem_.apply_snapshot(s);
  if (r) {
    record_ = s;
    conf_index_ = s.metadata.index;
  }
  return r;
}

std::expected<void, StorageError> MemDriverStorage::take_snapshot(const core::Snapshot& s) {
  std::lock_guard lk(mu_);
  const uint64_t index = s.metadata.index;
  const uint64_t first = mem_.first_index().value();
  const uint64_t last = mem_.last_index().value();
  // As the raft log store has it: a snapshot at the compaction point is recorded again (its
  // image was made again), one below it is out of date, one past the log is refused.
  if (index + 1 < first) return std::unexpected(StorageError::snapshot_out_of_date());
  if (index > last) {
    return std::unexpected(StorageError::other("take_snapshot ahead of the log: snapshot index " +
                                               std::to_string(index) + ", last index " +
                                               std::to_string(last)));
  }
  if (index + 1 > first) {
    if (auto r = mem_.create_snapshot(index, s.metadata.conf_state, s.data); !r) return r;
  }
  record_ = s;
  return {};
}

std::expected<std::optional<core::Snapshot>, StorageError> MemDriverStorage::stored_snapshot() {
  std::lock_guard lk(mu_);
  return record_;
}

core::HardState MemDriverStorage::hard_state() const {
  std::lock_guard lk(mu_);
  return mem_.hard_state();
}

core::ConfState MemDriverStorage::conf_state() const {
  std::lock_guard lk(mu_);
  return mem_.conf_state();
}

}  // namespace kelvarin::raft
