#include "raft/core/raft_log.h"

#include <algorithm>
#include <limits>

#include "common/error.h"

namespace kelvarin::raft::core {

std::expected<void, RaftError> RaftLog::init() {
  auto first = storage_->first_index();
  if (!first) return std::unexpected(RaftError::from_storage(first.error()));
  auto last = storage_->last_index();
  if (!last) return std::unexpected(RaftError::from_storage(last.error()));
  offset_ = *last + 1;
  committed_ = *first - 1;
  applied_ = *first - 1;
  applying_ = *first - 1;
  persisted_ = *last;
  return {};
}

uint64_t RaftLog::first_index() const {
  if (unstable_snapshot_) return unstable_snapshot_->metadata.index + 1;
  auto f = storage_->first_index();
  if (!f) KV_FATAL("raft log: first index: " + f.error().display());
  return *f;
}

uint64_t RaftLog::last_index() const {
  if (!unstable_.empty()) return unstable_.back().index;
  if (unstable_snapshot_) return unstable_snapshot_->metadata.index;
  auto l = storage_->last_index();
  if (!l) KV_FATAL("raft log: last index: " + l.error().display());
  return *l;
}

std::optional<uint64_t> RaftLog::unstable_term(uint64_t index) const {
  if (index >= offset_ && index - offset_ < unstable_.size())
    return unstable_[index - offset_].term;
  if (unstable_snapshot_ && unstable_snapshot_->metadata.index == index) {
    return unstable_snapshot_->metadata.term;
  }
  return std::nullopt;
}

std::expected<uint64_t, StorageError> RaftLog::term(uint64_t index) const {
  uint64_t dummy = first_index() - 1;
  if (index < dummy) return std::unexpected(StorageError::compacted());
  if (index > last_index()) return std::unexpected(StorageError::unavailable());
  if (auto t = unstable_term(index)) return *t;
  return storage_->term(index);
}

uint64_t RaftLog::last_term() const {
  auto t = term(last_index());
  if (!t) KV_FATAL("raft log: term of the last index: " + t.error().display());
  return *t;
}

bool RaftLog::match_term(uint64_t index, uint64_t t) const {
  auto r = term(index);
  return r && *r == t;
}

bool RaftLog::is_up_to_date(uint64_t index, uint64_t t) const {
  uint64_t lt = last_term();
  return t > lt || (t == lt && index >= last_index());
}

uint64_t RaftLog::find_conflict(const std::vector<Entry>& entries) const {
  for (const auto& e : entries) {
    if (!match_term(e.index, e.term)) return e.index;
  }
  return 0;
}

uint64_t RaftLog::find_conflict_by_term(uint64_t index, uint64_t t) const {
  if (index > last_index()) return index;
  while (index > 0) {
    auto it = term(index);
    if (!it || *it <= t) break;
    --index;
  }
  return index;
}

std::optional<uint64_t> RaftLog::maybe_append(uint64_t index, uint64_t log_term, uint64_t committed,
                                              const std::vector<Entry>& entries) {
  if (!match_term(index, log_term)) return std::nullopt;
  uint64_t last_new = index + entries.size();
  uint64_t ci = find_conflict(entries);
  if (ci != 0) {
    if (ci <= committed_) KV_FATAL("raft log: an entry conflicts with a committed one");
    std::vector<Entry> rest(entries.begin() + static_cast<ptrdiff_t>(ci - index - 1),
                            entries.end());
    append(rest);
  }
  commit_to(std::min(committed, last_new));
  return last_new;
}

void RaftLog::append(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  uint64_t after = entries.front().index - 1;
  if (after < committed_) KV_FATAL("raft log: append would overwrite committed entries");
  if (after == offset_ + unstable_.size() - 1) {
    unstable_.insert(unstable_.end(), entries.begin(), entries.end());
  } else if (after < offset_) {
    // The new entries replace part of what storage holds; storage is corrected when they are
    // persisted.
    offset_ = after + 1;
    unstable_ = entries;
  } else {
    unstable_.resize(static_cast<size_t>(after + 1 - offset_));
    unstable_.insert(unstable_.end(), entries.begin(), entries.end());
  }
  persisted_ = std::min(persisted_, after);
}

void RaftLog::commit_to(uint64_t index) {
  if (index <= committed_) return;
  if (last_index() < index) KV_FATAL("raft log: commit beyond the last index");
  committed_ = index;
}

bool RaftLog::maybe_commit(uint64_t index, uint64_t t) {
  if (index > committed_ && match_term(index, t)) {
    commit_to(index);
    return true;
  }
  return false;
}

void RaftLog::applied_to(uint64_t index) {
  if (index <= applied_) return;
  if (index > committed_) KV_FATAL("raft log: applied beyond the commit index");
  applied_ = index;
  applying_ = std::max(applying_, index);
}

void RaftLog::restore(const Snapshot& s) {
  uint64_t idx = s.metadata.index;
  committed_ = idx;
  unstable_snapshot_ = s;
  unstable_.clear();
  offset_ = idx + 1;
  persisted_ = std::min(persisted_, idx == 0 ? 0 : idx - 1);
}

void RaftLog::stable_to(uint64_t index, uint64_t t) {
  if (unstable_snapshot_) return;
  if (index < offset_ || index - offset_ >= unstable_.size()) return;
  if (unstable_[index - offset_].term != t) return;
  unstable_.erase(unstable_.begin(),
                  unstable_.begin() + static_cast<ptrdiff_t>(index + 1 - offset_));
  offset_ = index + 1;
  persisted_ = std::max(persisted_, index);
}

void RaftLog::stable_snap_to(uint64_t index) {
  if (!unstable_snapshot_ || unstable_snapshot_->metadata.index != index) return;
  unstable_snapshot_.reset();
  persisted_ = std::max(persisted_, index);
  applying_ = std::max(applying_, index);
  applied_ = std::max(applied_, index);
}

std::expected<std::vector<Entry>, StorageError> RaftLog::slice(
    uint64_t low, uint64_t high, std::optional<uint64_t> max_size) const {
  if (low < first_index()) return std::unexpected(StorageError::compacted());
  if (high > last_index() + 1) return std::unexpected(StorageError::unavailable());
  std::vector<Entry> out;
  if (low >= high) return out;
  if (low < offset_) {
    auto stored = storage_->entries(low, std::min(high, offset_), max_size);
    if (!stored) return std::unexpected(stored.error());
    out = std::move(*stored);
    // A size-limited read that stopped early ends the slice there.
    if (out.size() < std::min(high, offset_) - low) return out;
  }
  if (high > offset_) {
    uint64_t from = std::max(low, offset_);
    out.insert(out.end(), unstable_.begin() + static_cast<ptrdiff_t>(from - offset_),
               unstable_.begin() + static_cast<ptrdiff_t>(high - offset_));
  }
  limit_size(out, max_size);
  return out;
}

std::expected<bool, StorageError> RaftLog::all_normal(uint64_t low, uint64_t high) const {
  if (low < first_index()) return std::unexpected(StorageError::compacted());
  if (high > last_index() + 1) return std::unexpected(StorageError::unavailable());
  if (low >= high) return true;
  if (low < offset_) {
    auto stored = storage_->all_normal(low, std::min(high, offset_));
    if (!stored || !*stored) return stored;
  }
  if (high <= offset_) return true;
  const uint64_t from = std::max(low, offset_);
  return only_normal_entries(unstable_.begin() + static_cast<ptrdiff_t>(from - offset_),
                             unstable_.begin() + static_cast<ptrdiff_t>(high - offset_));
}

std::expected<std::vector<Entry>, StorageError> RaftLog::entries(
    uint64_t low, std::optional<uint64_t> max_size) const {
  if (low > last_index()) return std::vector<Entry>{};
  return slice(low, last_index() + 1, max_size);
}

std::expected<Snapshot, StorageError> RaftLog::snapshot(uint64_t request_index) const {
  if (unstable_snapshot_) return *unstable_snapshot_;
  return storage_->snapshot(request_index);
}

bool RaftLog::has_next_committed_entries() const {
  uint64_t lo = std::max(applying_ + 1, first_index());
  return lo <= max_appliable();
}

std::vector<Entry> RaftLog::next_committed_entries() const {
  uint64_t lo = std::max(applying_ + 1, first_index());
  uint64_t hi = max_appliable() + 1;
  if (lo >= hi) return {};
  std::optional<uint64_t> limit;
  if (max_committed_size_ != std::numeric_limits<uint64_t>::max()) limit = max_committed_size_;
  auto ents = slice(lo, hi, limit);
  if (!ents) KV_FATAL("raft log: committed entries: " + ents.error().display());
  return std::move(*ents);
}

}  // namespace kelvarin::raft::core
