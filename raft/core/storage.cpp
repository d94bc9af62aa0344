/*
 * Implements an in-memory raft log store along with its error texts and a size limiter for entry
 * batches. Slot 0 of ents_ is a placeholder holding the index and term of the compaction point,
 * and real entries follow it with consecutive indexes, so an index maps to a slot by subtracting
 * ents_.front().index. Reads check their bounds against that window and report compacted or
 * unavailable. Appending, applying a snapshot and compacting reshape ents_ but keep slot 0
 * present.
 */
#include "raft/core/storage.h"

#include <algorithm>

#include "raft/core/codec.h"

namespace kelvarin::raft::core {

std::string StorageError::display() const {
  switch (kind) {
    case Kind::Compacted:
      return "log compacted: the requested index is before the first retained entry";
    case Kind::Unavailable:
      return "log unavailable: the requested index is not in the log";
    case Kind::SnapshotOutOfDate:
      return "snapshot out of date";
    case Kind::Other:
      return text;
    case Kind::SnapshotTemporarilyUnavailable:
      return "snapshot is temporarily unavailable";
  }
  return text;
}

// Keeps the longest prefix whose summed size fits max_size, but at least one entry, so a reader
// always progresses past an oversized one. With sizes 40, 50, 30 and a limit of 100, the total
// reaches 120 at the third entry and two are kept.
void limit_size(std::vector<Entry>& entries, std::optional<uint64_t> max_size) {
  if (!max_size || entries.empty()) return;
  uint64_t total = entry_carried_size(entries[0]);
  size_t keep = 1;
  for (; keep < entries.size(); ++keep) {
    total += entry_carried_size(entries[keep]);
    if (total > *max_size) break;
  }
  entries.resize(keep);
}

// Fetches the range with no size limit, since a truncated batch could hide a later entry that is
// not normal. MemStorage overrides this to scan in place without copying.
std::expected<bool, StorageError> Storage::all_normal(uint64_t low, uint64_t high) {
  auto ents = entries(low, high, std::nullopt);
  if (!ents) return std::unexpected(std::move(ents.error()));
  return only_normal_entries(ents->begin(), ents->end());
}

MemStorage::MemStorage() : ents_(1) {}

MemStorage::MemStorage(ConfState cs) : conf_state_(std::move(cs)), ents_(1) {
  // Reads the member rather than cs, which has already been moved from.
  snapshot_.metadata.conf_state = conf_state_;
}

std::expected<RaftState, StorageError> MemStorage::initial_state() {
  return RaftState{hard_state_, conf_state_};
}

std::expected<std::vector<Entry>, StorageError> MemStorage::entries(
    uint64_t low, uint64_t high, std::optional<uint64_t> max_size) {
  if (low < first()) return std::unexpected(StorageError::compacted());
  if (high > last() + 1) return std::unexpected(StorageError::unavailable());
  // The bounds checks come first, so an empty range outside the log still fails.
  if (low >= high) return std::vector<Entry>{};
  uint64_t off = ents_.front().index;
  std::vector<Entry> out(ents_.begin() + static_cast<ptrdiff_t>(low - off),
                         ents_.begin() + static_cast<ptrdiff_t>(high - off));
  limit_size(out, max_size);
  return out;
}

std::expected<bool, StorageError> MemStorage::all_normal(uint64_t low, uint64_t high) {
  if (low < first()) return std::unexpected(StorageError::compacted());
  if (high > last() + 1) return std::unexpected(StorageError::unavailable());
  if (low >= high) return true;
  const uint64_t off = ents_.front().index;
  return only_normal_entries(ents_.begin() + static_cast<ptrdiff_t>(low - off),
                             ents_.begin() + static_cast<ptrdiff_t>(high - off));
}

std::expected<uint64_t, StorageError> MemStorage::term(uint64_t index) {
  uint64_t off = ents_.front().index;
  // The compaction point itself passes: its entry is gone, but slot 0 still has its term.
  if (index < off) return std::unexpected(StorageError::compacted());
  if (index > last()) return std::unexpected(StorageError::unavailable());
  return ents_[index - off].term;
}

std::expected<uint64_t, StorageError> MemStorage::first_index() { return first(); }
std::expected<uint64_t, StorageError> MemStorage::last_index() { return last(); }

std::expected<Snapshot, StorageError> MemStorage::snapshot(uint64_t request_index) {
  if (snapshot_.metadata.index >= request_index && snapshot_.metadata.index > 0) return snapshot_;
  // No stored snapshot is new enough: describe the committed state (tests have no real image).
  Snapshot s;
  s.metadata.index = hard_state_.commit;
  if (s.metadata.index < ents_.front().index) {
    return std::unexpected(StorageError::other("snapshot: commit below the compaction point"));
  }
  auto t = term(s.metadata.index);
  if (!t) return std::unexpected(t.error());
  s.metadata.term = *t;
  s.metadata.conf_state = conf_state_;
  return s;
}

// Replaces everything from the first usable new entry onward, even where old entries match. With
// slot 0 at 5, first() at 6 and a log up to 9, a batch 4..8 skips two entries, cuts ents_ to one
// slot and adds 6..8, so the old 9 is dropped. Indexes in the batch must be consecutive.
std::expected<void, StorageError> MemStorage::append(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  uint64_t f = first();
  uint64_t l = entries.front().index + entries.size() - 1;
  if (l < f) return {};
  size_t skip = entries.front().index < f ? static_cast<size_t>(f - entries.front().index) : 0;
  uint64_t start = entries[skip].index;
  if (start > last() + 1) {
    return std::unexpected(StorageError::other("append leaves a gap in the log"));
  }
  ents_.resize(static_cast<size_t>(start - ents_.front().index));
  ents_.insert(ents_.end(), entries.begin() + static_cast<ptrdiff_t>(skip), entries.end());
  return {};
}

std::expected<void, StorageError> MemStorage::apply_snapshot(const Snapshot& s) {
  // As the raft log store has it: a received snapshot must reach past the compaction point.
  if (s.metadata.index < first()) {
    return std::unexpected(StorageError::snapshot_out_of_date());
  }
  snapshot_ = s;
  // The whole log goes, including entries beyond the snapshot, whose position becomes the new slot
  // 0.
  ents_.assign(1, Entry{EntryType::Normal, s.metadata.term, s.metadata.index, {}, {}});
  // The maximum keeps the stored term from moving backwards.
  hard_state_.term = std::max(hard_state_.term, s.metadata.term);
  hard_state_.commit = s.metadata.index;
  conf_state_ = s.metadata.conf_state;
  return {};
}

std::expected<void, StorageError> MemStorage::create_snapshot(uint64_t index, const ConfState& cs,
                                                              std::string data) {
  // As the raft log store has it: a snapshot at the compaction point is recorded again (its
  // image was made again), one below it is out of date.
  if (index < ents_.front().index) return std::unexpected(StorageError::snapshot_out_of_date());
  if (index > last()) return std::unexpected(StorageError::other("snapshot beyond the log"));
  auto t = term(index);
  if (!t) return std::unexpected(t.error());
  snapshot_.data = std::move(data);
  snapshot_.metadata = SnapshotMetadata{cs, index, *t};
  // compact() rejects the current compaction point, so a repeated snapshot must stop here.
  if (index == ents_.front().index) return {};
  return compact(index);
}

std::expected<void, StorageError> MemStorage::compact(uint64_t index) {
  uint64_t off = ents_.front().index;
  if (index <= off) return std::unexpected(StorageError::compacted());
  if (index > last()) return std::unexpected(StorageError::unavailable());
  uint64_t t = ents_[static_cast<size_t>(index - off)].term;
  // With slot 0 at 5 and index 8, this erases 6..8, and slot 0 then takes over index 8 with the
  // term read beforehand.
  ents_.erase(ents_.begin() + 1, ents_.begin() + 1 + static_cast<ptrdiff_t>(index - off));
  ents_[0] = Entry{EntryType::Normal, t, index, {}, {}};
  return {};
}

}  // namespace kelvarin::raft::core
