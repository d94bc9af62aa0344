// A DriverStorage (in memory unless the test gives another) that reports every entry it persists
// (with the term of the entry before it), so tests can run the core's safety checks over what the
// host wrote.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "raft/driver_storage.h"

namespace kelvarin::raft::testutil {

// Forwards to an inner storage, adding hooks and switchable failures on the way. The failure flags
// are atomic so a test thread can flip them while the raft threads run; the hooks are plain
// functions with no lock, so set them before a node uses the storage. Since the inner storage does
// the keeping, a failure injected here returns before it is reached and leaves its contents as
// they were.
class RecordingStorage final : public DriverStorage {
 public:
  RecordingStorage() : inner_(std::make_shared<MemDriverStorage>()) {}
  // Shares ownership of the given storage, so a caller that keeps its own pointer can look at the
  // contents without passing through the hooks and flags.
  explicit RecordingStorage(std::shared_ptr<DriverStorage> inner) : inner_(std::move(inner)) {}

  // (index, term, term of the previous entry, entry)
  std::function<void(uint64_t, uint64_t, uint64_t, const core::Entry&)> on_persist;
  // Every membership written.
  std::function<void(const core::ConfState&)> on_set_conf_state;

  std::expected<core::RaftState, core::StorageError> initial_state() override {
    return inner_->initial_state();
  }
  std::expected<std::vector<core::Entry>, core::StorageError> entries(
      uint64_t low, uint64_t high, std::optional<uint64_t> max_size) override {
    return inner_->entries(low, high, max_size);
  }
  std::expected<bool, core::StorageError> all_normal(uint64_t low, uint64_t high) override {
    return inner_->all_normal(low, high);
  }
  std::expected<uint64_t, core::StorageError> term(uint64_t index) override {
    return inner_->term(index);
  }
  std::expected<uint64_t, core::StorageError> first_index() override {
    return inner_->first_index();
  }
  std::expected<uint64_t, core::StorageError> last_index() override {
    // The flag is read on each call, so clearing it makes the next read work again.
    if (fail_last_index) return std::unexpected(core::StorageError::other("injected read failure"));
    return inner_->last_index();
  }
  std::expected<core::Snapshot, core::StorageError> snapshot(uint64_t request_index) override {
    return inner_->snapshot(request_index);
  }
  std::expected<void, core::StorageError> append_and_hardstate(
      const std::vector<core::Entry>& entries, const core::HardState& hs) override {
    // Refused ahead of record(), so an injected failure neither reports entries nor hands the hard
    // state to the inner storage.
    if (fail_appends) return std::unexpected(core::StorageError::other("injected append failure"));
    record(entries);
    return inner_->append_and_hardstate(entries, hs);
  }
  std::expected<void, core::StorageError> append(const std::vector<core::Entry>& entries) override {
    if (fail_appends) return std::unexpected(core::StorageError::other("injected append failure"));
    record(entries);
    return inner_->append(entries);
  }
  // Not covered by fail_appends: a hard state written on its own still goes through while appends
  // are failing.
  std::expected<void, core::StorageError> set_hardstate(const core::HardState& hs) override {
    return inner_->set_hardstate(hs);
  }
  std::expected<void, core::StorageError> set_conf_state(const core::ConfState& cs) override {
    if (on_set_conf_state) on_set_conf_state(cs);
    return inner_->set_conf_state(cs);
  }
  std::expected<void, core::StorageError> set_conf_state_at(const core::ConfState& cs,
                                                            uint64_t index) override {
    if (on_set_conf_state) on_set_conf_state(cs);
    if (fail_conf_states) {
      return std::unexpected(core::StorageError::other("injected membership write failure"));
    }
    return inner_->set_conf_state_at(cs, index);
  }
  std::expected<std::optional<uint64_t>, core::StorageError> conf_state_index() override {
    return inner_->conf_state_index();
  }
  std::expected<void, core::StorageError> check_apply_snapshot(uint64_t index) override {
    return inner_->check_apply_snapshot(index);
  }
  // Entries that a snapshot stands for are not passed to on_persist. The next append gets the term
  // before it from what the inner storage answers for that index.
  std::expected<void, core::StorageError> apply_snapshot(const core::Snapshot& s) override {
    return inner_->apply_snapshot(s);
  }
  std::expected<void, core::StorageError> take_snapshot(const core::Snapshot& s) override {
    return inner_->take_snapshot(s);
  }
  std::expected<std::optional<core::Snapshot>, core::StorageError> stored_snapshot() override {
    return inner_->stored_snapshot();
  }

  // Bypasses the flags and hooks. The inner storage must be able to read its initial state,
  // because the result is dereferenced without passing an error on.
  core::HardState hard_state() { return inner_->initial_state()->hard_state; }
  core::ConfState conf_state() { return inner_->initial_state()->conf_state; }
  // While set, last_index() fails.
  std::atomic<bool> fail_last_index{false};
  // While set, appends of log entries fail.
  std::atomic<bool> fail_appends{false};
  // While set, writes of an applied membership change fail.
  std::atomic<bool> fail_conf_states{false};

 private:
  // Pairs each entry with the term before it. If index 4 has term 2 and the batch holds 5 (term 2)
  // and 6 (term 3), the hook gets (5, 2, 2) and (6, 3, 2). Only the first lookup goes to the inner
  // storage; after that the previous element of the batch serves, so the batch must be contiguous
  // and start at index 1 or higher.
  void record(const std::vector<core::Entry>& entries) {
    if (!on_persist || entries.empty()) return;
    auto prev = inner_->term(entries.front().index - 1);
    uint64_t prev_term = prev ? *prev : 0;
    // A predecessor compacted away cannot be checked; the entries after it still are.
    bool known = prev.has_value();
    // When the first predecessor's term cannot be read, just the first entry is skipped: its own
    // term becomes the known predecessor for the second.
    for (const core::Entry& e : entries) {
      if (known) on_persist(e.index, e.term, prev_term, e);
      known = true;
      prev_term = e.term;
    }
  }

  std::shared_ptr<DriverStorage> inner_;
};

}  // namespace kelvarin::raft::testutil
