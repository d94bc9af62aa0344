#include "raft/driver_storage.h"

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
  if (!has_snapshot_ || mem_.stored_snapshot().metadata.index < request_index ||
      mem_.stored_snapshot().data.empty()) {
    return std::unexpected(StorageError::other(kSnapshotTemporarilyUnavailable));
  }
  return mem_.stored_snapshot();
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
  if (index < mem_.stored_snapshot().metadata.index) {
    return std::unexpected(StorageError::snapshot_out_of_date());
  }
  return {};
}

std::expected<void, StorageError> MemDriverStorage::apply_snapshot(const core::Snapshot& s) {
  std::lock_guard lk(mu_);
  auto r = mem_.apply_snapshot(s);
  if (r) {
    has_snapshot_ = true;
    conf_index_ = s.metadata.index;
  }
  return r;
}

std::expected<void, StorageError> MemDriverStorage::take_snapshot(const core::Snapshot& s) {
  std::lock_guard lk(mu_);
  auto r = mem_.create_snapshot(s.metadata.index, s.metadata.conf_state, s.data);
  if (r) has_snapshot_ = true;
  return r;
}

std::expected<std::optional<core::Snapshot>, StorageError> MemDriverStorage::stored_snapshot() {
  std::lock_guard lk(mu_);
  if (!has_snapshot_) return std::optional<core::Snapshot>{};
  return std::optional<core::Snapshot>{mem_.stored_snapshot()};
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
