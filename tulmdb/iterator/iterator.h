// The column-family iterator: the engine's ordered read interface.
//
// It walks the merged versions of its children one user key at a time and shows, per key, the
// newest version at or below its snapshot sequence, unless that version is a tombstone or has
// expired (judged against the `now` fixed when the iterator is made), within optional bounds, in
// the comparator's order, forwards and backwards.
//
// Callers loop while `valid()` and check `status()` when the loop ends: an iterator that stops on
// an error is simply not valid. A read error in any child (a bad block, a checksum mismatch, a
// failed value-log read) stops the iterator with that error; it is never mistaken for the end of
// the data. Once set, the status stays; a later error replaces it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/error.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/iterator/merging_iter.h"
#include "tulmdb/sst/bound.h"

namespace kelvarin::tulmdb {

class Iterator {
 public:
  // Unpositioned and not valid. `now` is nanoseconds since the Unix epoch.
  Iterator(std::shared_ptr<const Comparator> comparator,
           std::vector<std::unique_ptr<ChildIter>> children, uint64_t snapshot, int64_t now,
           Bound lower = {}, Bound upper = {});
  // An iterator without children whose status already holds `error` (a table could not be
  // opened while the children were assembled).
  static Iterator failed(std::shared_ptr<const Comparator> comparator, TulmError error);

  Iterator(Iterator&&) = default;
  Iterator& operator=(Iterator&&) = default;

  // First visible key >= target; a target below the lower bound starts at the bound.
  void seek(std::string_view target);
  // Last visible key <= target; a target above the upper bound starts at the bound.
  void seek_for_prev(std::string_view target);
  void seek_to_first();
  void seek_to_last();
  // A forward walk left with one table steps it without the general path's checks (a solo walk
  // only ever goes forward).
  void next() {
    if (solo_ != nullptr) {
      advance_solo();
    } else {
      next_general();
    }
  }
  void prev();

  bool valid() const { return valid_; }
  // The current user key (valid iterator only), good until the next movement.
  std::string_view key() const { return key_lent_ ? lent_key_ : std::string_view(key_); }
  // The current value: empty when there is none; good until the next movement.
  std::string_view value() const {
    if (!has_value_) return {};
    return value_lent_ ? lent_value_ : std::string_view(value_);
  }
  Status status() const {
    if (status_) return fail(*status_);
    return {};
  }
  // Whether no error has stopped the iterator (`status()` without building a result).
  bool ok() const { return !status_; }

  uint64_t snapshot() const { return snapshot_; }
  int64_t now() const { return now_; }

 private:
  void next_general();
  void advance_forward();
  // The forward walk through the merge, for any set of children.
  void advance_merged();
  // The forward walk when one table child is left (see solo_): its table iterator is stepped
  // directly, and key and value are views into its block while it stays there.
  void advance_solo();
  // Starts stepping the top child's table iterator directly when the walk allows it.
  void enter_solo();
  // Hands the walk back to the merge, which reads the child's position again.
  void leave_solo();
  // Positions the children on the first entry after every version of `key`.
  void seek_past(std::string_view key);
  void advance_backward();
  // The backward walk's choice among the versions of one key seen so far.
  struct Choice {
    bool seen = false;
    bool deleted = false;
    uint64_t seq = 0;
    size_t index = 0;
    int64_t expire_at = 0;
  };
  // Takes child `index`'s version (visible at the snapshot) into the choice when it is newer
  // than the one chosen; false when reading its value failed (the status holds the error).
  bool consider(Choice& choice, const ChildIter& c, size_t index, uint64_t seq, bool tombstone,
                int64_t expire_at);
  // Passes the rest of the group's versions in the top child by two searches.
  bool pass_back(Choice& choice);
  void capture_group_key();
  // The forward walk's version: the key stays a view into the top child (see lend_guard).
  void lend_group_key();
  // Before the merge steps its top child: copies what is lent from that child when the step may
  // end its bytes.
  void lend_guard() {
    if (merge_.top_keeps_bytes()) return;
    const size_t t = merge_.top_index();
    if ((key_lent_ && key_owner_ == t) || (value_lent_ && value_owner_ == t)) copy_lent(t);
  }
  // Copies the key and the value where child t holds them.
  void copy_lent(size_t t);
  std::string_view group_key() const { return key_lent_ ? lent_key_ : std::string_view(key_); }
  bool top_in_group() const;
  bool expired(int64_t expire_at) const { return expire_at != 0 && expire_at <= now_; }
  // Whether `key` lies past the walk's upper bound.
  bool beyond_upper(std::string_view key) const {
    const Bound& u = walk_->upper;
    return (u.kind == Bound::Kind::Included && compare(key, u.key) > 0) ||
           (u.kind == Bound::Kind::Excluded && compare(key, u.key) >= 0);
  }
  // Moves a child's read error into the status; true when there was one.
  bool take_merge_error();
  void set_error(TulmError e);
  int compare(std::string_view a, std::string_view b) const;

  // The walk's bounds, in one place that stays put when the iterator moves: the table children
  // keep a pointer to it (no counted reference per child) and the walk reads it from there. An
  // unbounded walk points at one shared pair of open ends and allocates none.
  std::unique_ptr<const WalkBounds> own_walk_;
  const WalkBounds* walk_;
  MergingIter merge_;
  uint64_t snapshot_;
  int64_t now_;
  std::string key_;
  uint64_t key_prefix_ = 0;
  std::string value_;
  bool has_value_ = false;
  // While the walk goes forward and every other child is exhausted, one table child is stepped
  // directly: no heap, no call through the child interface, and no copy of key and value as long
  // as the entry's block stays loaded. While set, the merge's record of that child is stale.
  SstIterator* solo_ = nullptr;
  ChildIter* solo_child_ = nullptr;
  // Key and value as views into the solo table's current block instead of key_ and value_.
  std::string_view lent_key_;
  std::string_view lent_value_;
  bool key_lent_ = false;
  bool value_lent_ = false;
  // In the merged forward walk: the children whose bytes the lent key and value view.
  size_t key_owner_ = 0;
  size_t value_owner_ = 0;
  std::optional<TulmError> status_;
  bool valid_ = false;
  // The merge error already moved into the status, so that a repeat is not mistaken for news.
  bool merge_error_seen_ = false;
};

}  // namespace kelvarin::tulmdb
