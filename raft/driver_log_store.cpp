/*
 * Puts a group's raft log store and the node's snapshot image store behind the interfaces the
 * driver calls. Reads of entries, terms and entry types are answered from a short in-memory tail
 * when it covers the whole request, and otherwise go to the store. Log appends reach the store
 * first and change the tail according to their result, while installing a snapshot empties it
 * beforehand. The tail has no lock of its own, so calls on one view must not overlap. The staging
 * half forwards to its store and turns store errors into text.
 */
#include "raft/driver_log_store.h"

#include "raft/snapshot_store.h"
#include "raft/storage.h"

namespace kelvarin::raft {

using core::StorageError;

namespace {

// Enough for the batches a busy group commits between two ready passes; the core reads older
// entries only to catch up a follower or replay after a start.
constexpr size_t kKeptEntries = 64;

}  // namespace

// Keeps the tail gapless, because the readers find an entry by its distance from the front index.
// With 1..8 kept, appending 4..6 pops 8 down to 4 and leaves 1..6. The given entries must
// themselves be consecutive.
void LogStoreDriverStorage::keep(const std::vector<core::Entry>& entries) {
  if (entries.empty()) return;
  const uint64_t start = entries.front().index;
  // The append replaced everything from its start on.
  while (!tail_.empty() && tail_.back().index >= start) tail_.pop_back();
  // What is left ends before start, so a mismatch here means a gap: a tail ending at 10 cannot be
  // joined to an append starting at 15, and is dropped.
  if (!tail_.empty() && tail_.back().index + 1 != start) tail_.clear();
  for (const core::Entry& e : entries) {
    // The limit also holds within one batch: appending 7..80 to a tail of 1..6 fills it at index
    // 64, then each further entry pushes out the oldest, leaving 17..80.
    if (tail_.size() < kKeptEntries) {
      tail_.push_back(e);
      continue;
    }
    // Full: the oldest entry gives its texts' buffers to the copy of the newest.
    core::Entry reused = std::move(tail_.front());
    tail_.pop_front();
    reused = e;
    tail_.push_back(std::move(reused));
  }
}

std::optional<std::vector<core::Entry>> LogStoreDriverStorage::kept(uint64_t low,
                                                                    uint64_t high) const {
  // The order of the tests matters: an empty tail has no front, and low < high ensures that high -
  // 1 does not wrap around at zero.
  if (tail_.empty() || low >= high || low < tail_.front().index || high - 1 > tail_.back().index) {
    return std::nullopt;
  }
  // With 21..84 kept, a request for [60, 63) gives from = 39 and copies positions 39 to 41, which
  // are entries 60, 61 and 62.
  const size_t from = static_cast<size_t>(low - tail_.front().index);
  return std::vector<core::Entry>(tail_.begin() + static_cast<std::ptrdiff_t>(from),
                                  tail_.begin() + static_cast<std::ptrdiff_t>(from + (high - low)));
}

LogStoreDriverStorage::LogStoreDriverStorage(std::shared_ptr<RaftStorage> storage)
    : storage_(std::move(storage)) {}

std::expected<core::RaftState, StorageError> LogStoreDriverStorage::initial_state() {
  return storage_->initial_state();
}
std::expected<std::vector<core::Entry>, StorageError> LogStoreDriverStorage::entries(
    uint64_t low, uint64_t high, std::optional<uint64_t> max_size) {
  // A range that is only partly kept is read wholly from the store, never stitched together from
  // both. The size limit is applied to the copy, so the tail itself keeps its entries.
  if (auto hit = kept(low, high)) {
    core::limit_size(*hit, max_size);
    return std::move(*hit);
  }
  return storage_->entries(low, high, max_size);
}
std::expected<bool, StorageError> LogStoreDriverStorage::all_normal(uint64_t low, uint64_t high) {
  // Same coverage test as kept(), but the entries are inspected in place rather than copied.
  if (!tail_.empty() && low < high && low >= tail_.front().index &&
      high - 1 <= tail_.back().index) {
    const auto from = tail_.begin() + static_cast<std::ptrdiff_t>(low - tail_.front().index);
    return core::only_normal_entries(from, from + static_cast<std::ptrdiff_t>(high - low));
  }
  return storage_->all_normal(low, high);
}
std::expected<uint64_t, StorageError> LogStoreDriverStorage::term(uint64_t index) {
  // An index outside the tail, including that of a snapshot whose entries were dropped, is left to
  // the store, which also decides on the error.
  if (!tail_.empty() && index >= tail_.front().index && index <= tail_.back().index) {
    return tail_[static_cast<size_t>(index - tail_.front().index)].term;
  }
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
  auto r = storage_->append_and_hardstate(entries, hs);
  // A failed commit may still have reached the store: nothing kept is trusted after it.
  if (r) {
    keep(entries);
  } else {
    tail_.clear();
  }
  return r;
}
std::expected<void, StorageError> LogStoreDriverStorage::append(
    const std::vector<core::Entry>& entries) {
  auto r = storage_->append(entries);
  if (r) {
    keep(entries);
  } else {
    tail_.clear();
  }
  return r;
}
std::expected<void, StorageError> LogStoreDriverStorage::set_hardstate(const core::HardState& hs) {
  return storage_->set_hardstate(hs);
}
std::expected<void, StorageError> LogStoreDriverStorage::set_conf_state(const core::ConfState& cs) {
  return storage_->set_conf_state(cs);
}
std::expected<void, StorageError> LogStoreDriverStorage::set_conf_state_at(
    const core::ConfState& cs, uint64_t index) {
  return storage_->set_conf_state_at(cs, index);
}
std::expected<std::optional<uint64_t>, StorageError> LogStoreDriverStorage::conf_state_index() {
  return storage_->conf_state_index();
}
std::expected<void, StorageError> LogStoreDriverStorage::check_apply_snapshot(uint64_t index) {
  return storage_->check_apply_snapshot(index);
}
std::expected<void, StorageError> LogStoreDriverStorage::apply_snapshot(const core::Snapshot& s) {
  // The whole log is replaced (or, on failure, may have been).
  tail_.clear();
  return storage_->apply_snapshot(s);
}
std::expected<void, StorageError> LogStoreDriverStorage::take_snapshot(const core::Snapshot& s) {
  // Entries after the snapshot stay usable: with 21..83 kept, a snapshot at 60 leaves 61..83. The
  // tail is trimmed only once the store has succeeded; after a failure it is emptied, as the state
  // of the stored log is then uncertain.
  auto r = storage_->take_snapshot(s);
  if (!r) {
    tail_.clear();
    return r;
  }
  // The entries up to the snapshot are gone from the log.
  while (!tail_.empty() && tail_.front().index <= s.metadata.index) tail_.pop_front();
  return r;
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
  // The result is filled from what the store reports about the image, not from the arguments, so
  // its id, length and digest come from the same record.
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

std::expected<uint64_t, std::string> StoreSnapshotStaging::gc(
    const std::string& keep_id, const std::vector<std::string>& in_use) {
  // The shard to collect is taken from the image id itself, so an id that does not parse is
  // refused before the store is asked to remove anything.
  auto name = parse_image_name(keep_id);
  if (!name) return std::unexpected("not an image id: " + keep_id);
  std::vector<std::string> keep = in_use;
  // The image to keep is added to those in use, so callers need not list it twice.
  keep.push_back(keep_id);
  auto n = store_->gc(name->shard, keep);
  if (!n) return std::unexpected(n.error().display());
  return *n;
}

std::expected<std::vector<std::string>, std::string> StoreSnapshotStaging::images_of(
    uint32_t shard) {
  auto names = store_->list();
  if (!names) return std::unexpected(names.error().display());
  std::vector<std::string> out;
  for (std::string& n : *names) {
    // Names that do not parse as images are skipped without an error. The name is moved out only
    // after it has been parsed and its shard matched.
    if (auto img = parse_image_name(n); img && img->shard == shard) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace kelvarin::raft
