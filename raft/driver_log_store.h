// The driver's storage and staging interfaces over the node's own stores: the raft log store
// (storage.h) and the snapshot staging store (snapshot_store.h). Kept apart from those stores'
// headers so that a file starting a group does not pull the engine's headers in.
#pragma once

#include <deque>
#include <memory>

#include "raft/driver_snapshot.h"
#include "raft/driver_storage.h"

namespace kelvarin::raft {

class RaftStorage;
class SnapshotStore;

// One group's view of the raft log store, as the driver writes it. It keeps the entries it
// appended last in memory: the consensus core reads them back at once (their terms to count them
// committed, then the committed entries themselves), and the store would answer each read with a
// fresh iterator over its memtables.
class LogStoreDriverStorage final : public DriverStorage {
 public:
  explicit LogStoreDriverStorage(std::shared_ptr<RaftStorage> storage);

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

  RaftStorage& store() { return *storage_; }

 private:
  // After a committed append: the kept entries end with `entries`.
  void keep(const std::vector<core::Entry>& entries);
  // The kept entries [low, high), when every one of them is kept.
  std::optional<std::vector<core::Entry>> kept(uint64_t low, uint64_t high) const;

  std::shared_ptr<RaftStorage> storage_;
  // Consecutive entries ending at the last index this view appended, at most kKeptEntries.
  std::deque<core::Entry> tail_;
};

// The node's staging store, as the driver uses it.
class StoreSnapshotStaging final : public SnapshotStaging {
 public:
  explicit StoreSnapshotStaging(std::shared_ptr<SnapshotStore> store);

  std::expected<StagedImage, std::string> stage(uint32_t shard, uint64_t index, uint64_t term,
                                                const ImageWriter& write) override;
  std::expected<ImageDigest, std::string> staged_digest(const std::string& id) override;
  std::string path_of(const std::string& id) const override;
  std::expected<ImageDigest, std::string> digest_file(const std::string& path) override;
  std::expected<uint64_t, std::string> gc(const std::string& keep_id,
                                          const std::vector<std::string>& in_use) override;
  std::expected<std::vector<std::string>, std::string> images_of(uint32_t shard) override;

  const SnapshotStore& store() const { return *store_; }

 private:
  std::shared_ptr<SnapshotStore> store_;
};

}  // namespace kelvarin::raft
