#include "raft/driver_log_store.h"

#include "raft/snapshot_store.h"
#include "raft/storage.h"

namespace kelvarin::raft {

using core::StorageError;

LogStoreDriverStorage::LogStoreDriverStorage(std::shared_ptr<RaftStorage> storage)
    : storage_(std::move(storage)) {}

std::expected<core::RaftState, StorageError> LogStoreDriverStorage::initial_state() {
  return storage_->initial_state();
}
std::expected<std::vector<core::Entry>, StorageError> LogStoreDriverStorage::entries(
    uint64_t low, uint64_t high, std::optional<uint64_t> max_size) {
  return storage_->entries(low, high, max_size);
}
std::expected<uint64_t, StorageError> LogStoreDriverStorage::term(uint64_t index) {
  return storage_->term(index);
}
std::expected<uint64_t, StorageError> LogStoreDriverStorage::first_index() {
  return storage_->first_index();
}
std::expected<uint64_t, StorageError> LogStoreDriverStorage::last_index() {
  return storage_->last_index();
}
std::expected<core::Snapshot, StorageError> LogStoreDriverStorage::snapshot(
    uint64_t request_index) {
  return storage_->snapshot(request_index);
}
std::expected<void, StorageError> LogStoreDriverStorage::append_and_hardstate(
    const std::vector<core::Entry>& entries, const core::HardState& hs) {
  return storage_->append_and_hardstate(entries, hs);
}
std::expected<void, StorageError> LogStoreDriverStorage::append(
    const std::vector<core::Entry>& entries) {
  return storage_->append(entries);
}
std::expected<void, StorageError> LogStoreDriverStorage::set_hardstate(const core::HardState& hs) {
  return storage_->set_hardstate(hs);
}
std::expected<void, StorageError> LogStoreDriverStorage::set_conf_state(const core::ConfState& cs) {
  return storage_->set_conf_state(cs);
}
std::expected<void, StorageError> LogStoreDriverStorage::check_apply_snapshot(uint64_t index) {
  return storage_->check_apply_snapshot(index);
}
std::expected<void, StorageError> LogStoreDriverStorage::apply_snapshot(const core::Snapshot& s) {
  return storage_->apply_snapshot(s);
}
std::expected<void, StorageError> LogStoreDriverStorage::take_snapshot(const core::Snapshot& s) {
  return storage_->take_snapshot(s);
}
std::expected<std::optional<core::Snapshot>, StorageError>
LogStoreDriverStorage::stored_snapshot() {
  return storage_->stored_snapshot();
}

StoreSnapshotStaging::StoreSnapshotStaging(std::shared_ptr<SnapshotStore> store)
    : store_(std::move(store)) {}

std::expected<StagedImage, std::string> StoreSnapshotStaging::stage(uint32_t shard, uint64_t index,
                                                                    uint64_t term,
                                                                    const ImageWriter& write) {
  auto d = store_->create(shard, index, term, write);
  if (!d) return std::unexpected(d.error().display());
  StagedImage img;
  img.id = d->snapshot_id;
  img.shard = d->shard_id;
  img.index = d->index;
  img.term = d->term;
  img.byte_len = d->byte_len;
  img.digest = d->digest;
  return img;
}

std::expected<ImageDigest, std::string> StoreSnapshotStaging::staged_digest(const std::string& id) {
  auto s = store_->staged_digest(id);
  if (!s) return std::unexpected(s.error().display());
  return ImageDigest{s->byte_len, s->digest};
}

std::string StoreSnapshotStaging::path_of(const std::string& id) const {
  return store_->path_of(id);
}

std::expected<ImageDigest, std::string> StoreSnapshotStaging::digest_file(const std::string& path) {
  auto s = store_->digest_file(path);
  if (!s) return std::unexpected(s.error().display());
  return ImageDigest{s->byte_len, s->digest};
}

std::expected<uint64_t, std::string> StoreSnapshotStaging::gc(const std::string& keep_id) {
  auto name = parse_image_name(keep_id);
  if (!name) return std::unexpected("not an image id: " + keep_id);
  auto n = store_->gc(name->shard, {keep_id});
  if (!n) return std::unexpected(n.error().display());
  return *n;
}

}  // namespace kelvarin::raft
