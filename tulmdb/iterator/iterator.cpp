#include "tulmdb/iterator/iterator.h"

#include <cstring>
#include <limits>
#include <utility>

#include "common/same_bytes.h"
#include "tulmdb/sst/table_reader.h"

namespace kelvarin::tulmdb {

namespace {
constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();
// Versions of one key stepped through one by one before the walk asks the child holding the
// next ones to pass them in one search: a key written over many times in a memtable would
// otherwise cost a step per version on every walk that passes it.
constexpr uint32_t kStepsBeforeSkip = 16;

using common::same_bytes;

// Whether the next version's key is the group's. The keys of one scan mostly share their first
// bytes (family, shard, label) and differ in their last (a uuid): those are compared first.
[[gnu::always_inline]] inline bool same_key(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    if (x != y) return false;
  }
  return same_bytes(a, b);
}

const WalkBounds kOpenEnds{};

std::unique_ptr<const WalkBounds> own_bounds(Bound lower, Bound upper) {
  if (lower.kind == Bound::Kind::Unbounded && upper.kind == Bound::Kind::Unbounded) return nullptr;
  return std::make_unique<const WalkBounds>(WalkBounds{std::move(lower), std::move(upper)});
}

// The children, told the walk's bounds (`walk` outlives them), when there are any.
std::vector<std::unique_ptr<ChildIter>> bounded(std::vector<std::unique_ptr<ChildIter>> children,
                                                const WalkBounds* walk) {
  if (walk != nullptr) {
    for (auto& c : children) c->set_bounds(walk);
  }
  return children;
}
}  // namespace

Iterator::Iterator(std::shared_ptr<const Comparator> comparator,
                   std::vector<std::unique_ptr<ChildIter>> children, uint64_t snapshot, int64_t now,
                   Bound lower, Bound upper)
    : own_walk_(own_bounds(std::move(lower), std::move(upper))),
      walk_(own_walk_ ? own_walk_.get() : &kOpenEnds),
      merge_(std::move(comparator), bounded(std::move(children), own_walk_.get())),
      snapshot_(snapshot),
      now_(now) {}

Iterator Iterator::failed(std::shared_ptr<const Comparator> comparator, TulmError error) {
  Iterator it(std::move(comparator), {}, 0, 0);
  it.status_ = std::move(error);
  return it;
}

int Iterator::compare(std::string_view a, std::string_view b) const {
  return merge_.bytewise() ? bytewise_compare(a, b) : merge_.comparator().compare(a, b);
}

void Iterator::set_error(TulmError e) {
  status_ = std::move(e);
  valid_ = false;
}

bool Iterator::take_merge_error() {
  if (!merge_.error()) return false;
  if (!merge_error_seen_) {
    merge_error_seen_ = true;
    status_ = *merge_.error();
  }
  valid_ = false;
  return true;
}

void Iterator::capture_group_key() {
  key_.assign(merge_.top_key());
  key_prefix_ = merge_.top_prefix();
  key_lent_ = false;
  value_lent_ = false;
  has_value_ = false;
}

void Iterator::lend_group_key() {
  lent_key_ = merge_.top_key();
  key_owner_ = merge_.top_index();
  key_prefix_ = merge_.top_prefix();
  key_lent_ = true;
  value_lent_ = false;
  has_value_ = false;
}

void Iterator::copy_lent(size_t t) {
  if (key_lent_ && key_owner_ == t) {
    key_.assign(lent_key_);
    key_lent_ = false;
  }
  if (value_lent_ && value_owner_ == t) {
    value_.assign(lent_value_);
    value_lent_ = false;
  }
}

bool Iterator::top_in_group() const {
  const std::string_view g = group_key();
  if (merge_.bytewise()) {
    const std::string_view k = merge_.top_key();
    // The prefixes cover the first eight bytes; the inline compare avoids a library call per
    // version.
    return merge_.top_prefix() == key_prefix_ && k.size() == g.size() &&
           bytewise_compare(k, g) == 0;
  }
  return merge_.comparator().compare(merge_.top_key(), g) == 0;
}

void Iterator::enter_solo() {
  if (!merge_.bytewise() || merge_.direction() <= 0 || merge_.live() != 1 || merge_.error()) {
    return;
  }
  ChildIter& c = merge_.top();
  if (SstIterator* t = c.solo_table(); t != nullptr && t->valid()) {
    solo_ = t;
    solo_child_ = &c;
  }
}

void Iterator::leave_solo() {
  if (solo_ == nullptr) return;
  solo_ = nullptr;
  solo_child_ = nullptr;
  merge_.resync_top();
}

void Iterator::advance_forward() {
  // The merge of several children (the usual case) goes on without a call.
  if (solo_ == nullptr && merge_.live() == 1) enter_solo();
  if (solo_ != nullptr) {
    advance_solo();
  } else {
    advance_merged();
  }
}

// The walk of advance_merged over one child: the same versions read in the same order, the same
// decisions and the same errors at the same places.
void Iterator::advance_solo() {
  SstIterator& t = *solo_;
  for (;;) {
    if (!t.valid()) {
      // The end of the table (or of the level), or an error: the merge reports either.
      leave_solo();
      advance_merged();
      return;
    }
    std::string_view k = t.key();
    const uint64_t kp = t.key_prefix();
    key_lent_ = true;
    value_lent_ = false;
    has_value_ = false;
    bool decided = false;
    bool deleted = false;
    int64_t expire_at = 0;
    do {
      if (!decided && t.seq() <= snapshot_) {
        decided = true;
        if (t.tombstone()) {
          deleted = true;
        } else {
          if (t.in_vlog()) {
            value_.clear();
            if (auto s = t.value_into(value_); !s) {
              set_error(std::move(s.error()));
              return;
            }
          } else {
            lent_value_ = t.inline_value();
            value_lent_ = true;
          }
          has_value_ = true;
          expire_at = t.expire_at();
        }
      }
      if (t.last_in_block()) {
        // The step loads another block and may drop this one: what is lent is copied first.
        if (key_lent_) {
          key_.assign(k);
          k = key_;
          key_lent_ = false;
        }
        if (value_lent_) {
          value_.assign(lent_value_);
          value_lent_ = false;
        }
      }
      t.next();
      if (!t.valid() && !t.error()) solo_child_->solo_settle();
      if (t.error()) {
        leave_solo();
        take_merge_error();
        return;
      }
    } while (t.valid() && t.key_prefix() == kp && same_key(t.key(), k));
    if (decided && !deleted && !expired(expire_at)) {
      if (key_lent_) lent_key_ = k;
      valid_ = !beyond_upper(k);
      return;
    }
  }
}

void Iterator::advance_merged() {
  for (;;) {
    if (take_merge_error()) return;
    if (!merge_.valid()) {
      valid_ = false;
      return;
    }
    // Key and value stay views into the children that hold them (no copy per version) until a
    // step would end those bytes.
    lend_group_key();
    bool decided = false;
    bool deleted = false;
    int64_t expire_at = 0;
    // The top version starts the group: the first test of the group's key is settled.
    uint32_t stepped = 0;
    do {
      // Versions of one key arrive newest first: the first visible one decides the group.
      if (!decided && merge_.top_seq() <= snapshot_) {
        decided = true;
        if (merge_.top_tombstone()) {
          deleted = true;
        } else {
          if (merge_.top().value_view(lent_value_)) {
            value_lent_ = true;
            value_owner_ = merge_.top_index();
          } else {
            value_.clear();
            if (auto s = merge_.top().value_into(value_); !s) {
              set_error(std::move(s.error()));
              return;
            }
          }
          has_value_ = true;
          expire_at = merge_.top_expire_at();
        }
      }
      lend_guard();
      if (++stepped < kStepsBeforeSkip) {
        merge_.step();
      } else {
        // Undecided, the top stands on a version newer than the snapshot: the next one that may
        // decide is the first at or below it. Decided, no later version of the key matters.
        merge_.top().skip_past(decided ? 0 : snapshot_ + 1);
        merge_.resync_top();
      }
      if (take_merge_error()) return;
    } while (merge_.valid() && top_in_group());
    if (decided && !deleted && !expired(expire_at)) {
      valid_ = !beyond_upper(group_key());
      return;
    }
  }
}

void Iterator::advance_backward() {
  for (;;) {
    if (take_merge_error()) return;
    if (!merge_.valid()) {
      valid_ = false;
      return;
    }
    capture_group_key();
    Choice choice;
    uint32_t stepped = 0;
    do {
      if (++stepped < kStepsBeforeSkip) {
        if (merge_.top_seq() <= snapshot_) {
          if (!consider(choice, merge_.top(), merge_.top_index(), merge_.top_seq(),
                        merge_.top_tombstone(), merge_.top_expire_at())) {
            return;
          }
        }
        merge_.step();
      } else {
        stepped = 0;
        if (!pass_back(choice)) return;
      }
      if (take_merge_error()) return;
    } while (merge_.valid() && top_in_group());
    if (choice.seen && !choice.deleted && !expired(choice.expire_at)) {
      valid_ = true;
      const Bound& lower = walk_->lower;
      if ((lower.kind == Bound::Kind::Included && compare(key_, lower.key) < 0) ||
          (lower.kind == Bound::Kind::Excluded && compare(key_, lower.key) <= 0)) {
        valid_ = false;
      }
      return;
    }
  }
}

bool Iterator::consider(Choice& choice, const ChildIter& c, size_t index, uint64_t seq,
                        bool tombstone, int64_t expire_at) {
  // Versions arrive oldest first: every newer visible version replaces the choice. Of two
  // copies of one sequence the lower child index wins, as the forward walk meets it first.
  if (choice.seen && (seq < choice.seq || (seq == choice.seq && index >= choice.index))) {
    return true;
  }
  if (tombstone) {
    has_value_ = false;
    choice.deleted = true;
  } else {
    value_.clear();
    if (auto s = c.value_into(value_); !s) {
      set_error(std::move(s.error()));
      return false;
    }
    has_value_ = true;
    choice.expire_at = expire_at;
    choice.deleted = false;
  }
  choice.seen = true;
  choice.seq = seq;
  choice.index = index;
  return true;
}

// The top child has given many versions of the group's key one by one: the one it may still
// show is the newest at or below the snapshot, found by one search, and the rest are passed by
// another, so that a key written over many times costs a backward walk two searches per child
// rather than a step per version.
bool Iterator::pass_back(Choice& choice) {
  const size_t t = merge_.top_index();
  ChildIter& c = merge_.top();
  c.seek_ge(key_, snapshot_);
  if (c.valid() && merge_.same_key(c.user_key(), key_)) {
    if (!consider(choice, c, t, c.seq(), c.tombstone(), c.expire_at())) return false;
  }
  if (!c.error()) {
    c.seek_le(key_, kMaxSeq);
    while (c.valid() && merge_.same_key(c.user_key(), key_)) c.prev();
  }
  // An error of either search takes the child out of the merge, which keeps the error.
  merge_.resync_top();
  return true;
}

// A target outside the bounds starts at the bound: the column family leaves out the tables that
// lie outside the bounds, so beyond them the merged view would miss newer versions of a key (a
// deleted key could come back).
void Iterator::seek(std::string_view target) {
  solo_ = nullptr;
  if (walk_->lower.kind != Bound::Kind::Unbounded && compare(target, walk_->lower.key) <= 0) {
    seek_to_first();
    return;
  }
  merge_.seek_ge(target, kMaxSeq);
  advance_forward();
}

void Iterator::seek_for_prev(std::string_view target) {
  solo_ = nullptr;
  if (walk_->upper.kind != Bound::Kind::Unbounded && compare(target, walk_->upper.key) >= 0) {
    seek_to_last();
    return;
  }
  merge_.seek_le(target);
  advance_backward();
}

void Iterator::seek_to_first() {
  solo_ = nullptr;
  const Bound& lower = walk_->lower;
  switch (lower.kind) {
    case Bound::Kind::Included:
      merge_.seek_ge(lower.key, kMaxSeq);
      break;
    case Bound::Kind::Excluded:
      seek_past(lower.key);
      break;
    case Bound::Kind::Unbounded:
      merge_.seek_to_first();
      break;
  }
  advance_forward();
}

void Iterator::seek_to_last() {
  solo_ = nullptr;
  const Bound& upper = walk_->upper;
  switch (upper.kind) {
    case Bound::Kind::Included:
      merge_.seek_le(upper.key);
      break;
    case Bound::Kind::Excluded:
      merge_.seek_lt(upper.key);
      break;
    case Bound::Kind::Unbounded:
      merge_.seek_to_last();
      break;
  }
  advance_backward();
}

void Iterator::next_general() {
  if (valid_ && merge_.direction() < 0) {
    // After a backward walk the children stand before the group: re-seek just past it.
    const std::string g(key());
    solo_ = nullptr;
    seek_past(g);
  }
  advance_forward();
}

// (key, 0) sorts after every committed version of key, but a transaction that reads before the
// first commit (read sequence 0) holds its own writes at sequence 0, which sort there too.
void Iterator::seek_past(std::string_view key) {
  merge_.seek_ge(key, 0);
  uint32_t stepped = 0;
  while (merge_.valid() && compare(merge_.top().user_key(), key) == 0) {
    if (++stepped < kStepsBeforeSkip) {
      merge_.step();
    } else {
      // As the forward walk does: the rest of a key written over many times in one search.
      merge_.top().skip_past(0);
      merge_.resync_top();
    }
  }
}

void Iterator::prev() {
  if (valid_ && merge_.direction() > 0) {
    // A forward walk consumed the group: re-seek to just before it.
    const std::string g(key());
    solo_ = nullptr;
    merge_.seek_lt(g);
  }
  leave_solo();
  advance_backward();
}

}  // namespace kelvarin::tulmdb
