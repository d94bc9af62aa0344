/*
 * Adapts memtable cursors, single-table iterators and whole levels of tables to the one ChildIter
 * interface that the merge drives. Movements go to the wrapped iterator, and step_read or read_pos
 * then copies the position into a ChildPos whose key is a view into that iterator's memory. A
 * level holds one table iterator at a time: a seek picks the table by binary search, and running
 * off its end enters the neighbour, until a version, an error, a bound or the last table stops the
 * walk. Accessors need a valid child, so validity is checked after each movement.
 */
#include "tulmdb/iterator/child_iter.h"

#include <cstring>

#include "tulmdb/memtable/memtable.h"
#include "tulmdb/sst/table_reader.h"

namespace kelvarin::tulmdb {

// Different prefixes prove different keys, and their unsigned order is the bytewise order. Equal
// prefixes prove nothing beyond eight bytes or about length: "ab" and "ab" followed by a zero byte
// both give 0x6162000000000000, so a full compare must follow.
uint64_t key_prefix_of(std::string_view key) {
  uint64_t p = 0;
  if (key.size() >= 8) {
    // memcpy allows a key at any alignment; the swap turns the little-endian load into a number
    // whose top byte is the key's first.
    std::memcpy(&p, key.data(), 8);
    return __builtin_bswap64(p);
  }
  for (size_t i = 0; i < 8; ++i) {
    // The cast to uint8_t keeps bytes from 0x80 up from sign-extending over the bytes already
    // shifted in.
    p = (p << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0u);
  }
  return p;
}

namespace {

void read_table_pos(const SstIterator& it, ChildPos& pos) {
  pos.key = it.key();
  pos.prefix = it.key_prefix();
  pos.seq = it.seq();
  pos.expire_at = it.expire_at();
  pos.tombstone = it.tombstone();
  pos.keeps_bytes = !it.last_in_block();
}

class MemChild final : public ChildIter {
 public:
  explicit MemChild(std::shared_ptr<Memtable> mem) : it_(std::move(mem)) {}

  bool valid() const override { return it_.valid(); }
  void seek_to_first() override { it_.seek_to_first(); }
  void seek_to_last() override { it_.seek_to_last(); }
  void seek_ge(std::string_view key, uint64_t seq) override { it_.seek_ge(key, seq); }
  void seek_le(std::string_view key, uint64_t seq) override { it_.seek_le(key, seq); }
  void next() override { it_.next(); }
  void prev() override { it_.prev(); }
  // Table and level children keep the inherited single step; only the memtable cursor passes a
  // key's versions by its own search.
  void skip_past(uint64_t seq) override { it_.skip_past(seq); }

  std::string_view user_key() const override { return it_.user_key(); }
  uint64_t seq() const override { return it_.seq(); }
  int64_t expire_at() const override { return it_.val().expire_at; }
  bool tombstone() const override { return it_.val().tombstone(); }
  bool aux() const override { return it_.val().aux(); }
  uint64_t key_prefix() const override { return key_prefix_of(it_.user_key()); }
  Status value_into(std::string& out) const override {
    out.append(it_.val().value);
    return {};
  }
  const std::optional<TulmError>& error() const override { return no_error_; }
  bool value_view(std::string_view& out) const override {
    out = it_.val().value;
    return true;
  }

  bool step_read(bool forward, ChildPos& pos) override {
    if (forward) {
      it_.next();
    } else {
      it_.prev();
    }
    if (!it_.valid()) return false;
    // The qualified name makes this a direct call instead of a virtual one, on a path run once per
    // version.
    MemChild::read_pos(pos);
    return true;
  }
  void read_pos(ChildPos& pos) const override {
    pos.key = it_.user_key();
    pos.prefix = key_prefix_of(pos.key);
    pos.seq = it_.seq();
    const ValView v = it_.val();
    pos.expire_at = v.expire_at;
    pos.tombstone = v.tombstone();
    pos.keeps_bytes = true;
  }

 private:
  LazyMemIter it_;
  // Stays empty; error() returns a reference and needs an object that lives as long as the child.
  std::optional<TulmError> no_error_;
};

class TableChild final : public ChildIter {
 public:
  TableChild(std::shared_ptr<const Reader> reader, bool fill_cache)
      : it_(std::move(reader), fill_cache) {}

  bool valid() const override { return it_.valid() && !it_.error(); }
  void seek_to_first() override { it_.seek_to_first(); }
  void seek_to_last() override { it_.seek_to_last(); }
  void seek_ge(std::string_view key, uint64_t seq) override { it_.seek(key, seq); }
  void seek_le(std::string_view key, uint64_t seq) override { it_.seek_for_prev(key, seq); }
  void next() override { it_.next(); }
  void prev() override { it_.prev(); }

  std::string_view user_key() const override { return it_.key(); }
  uint64_t seq() const override { return it_.seq(); }
  int64_t expire_at() const override { return it_.expire_at(); }
  bool tombstone() const override { return it_.tombstone(); }
  bool aux() const override { return it_.aux(); }
  uint64_t key_prefix() const override { return it_.key_prefix(); }
  Status value_into(std::string& out) const override { return it_.value_into(out); }
  const std::optional<TulmError>& error() const override { return it_.error(); }
  bool value_view(std::string_view& out) const override {
    // False sends the caller to value_into, which can read the value log and report a failure.
    if (it_.in_vlog()) return false;
    out = it_.inline_value();
    return true;
  }

  bool step_read(bool forward, ChildPos& pos) override {
    if (forward) {
      it_.next();
    } else {
      it_.prev();
    }
    if (!TableChild::valid()) return false;
    read_table_pos(it_, pos);
    return true;
  }
  void read_pos(ChildPos& pos) const override { read_table_pos(it_, pos); }
  // The child keeps no position besides this iterator's, so a caller may step it directly and the
  // child stays in agreement.
  SstIterator* solo_table() override { return &it_; }
  void set_bounds(const WalkBounds* bounds) override { it_.set_bounds(bounds); }

 private:
  SstIterator it_;
};

// Walks the tables of one level as one sequence: every version of a user key lies in one table
// and the tables' ranges are disjoint and ascending, so internal key order is table order, then
// the order inside a table. Only the current table has an iterator.
class LevelChild final : public ChildIter {
 public:
  // The list must not be null. No table is entered until the first seek, and until then valid() is
  // false and the accessors have nothing to dereference.
  explicit LevelChild(LevelReaders readers) : readers_(std::move(readers)) {}

  bool valid() const override { return it_ && it_->valid() && !it_->error(); }

  void seek_to_first() override {
    if (readers_->empty()) return reset();
    enter(0);
    it_->seek_to_first();
    skip_forward();
  }

  void seek_to_last() override {
    if (readers_->empty()) return reset();
    enter(readers_->size() - 1);
    it_->seek_to_last();
    skip_backward();
  }

  void seek_ge(std::string_view key, uint64_t seq) override {
    // The first table whose last key is not below the key.
    size_t lo = 0, hi = readers_->size();
    // With last keys c, f, k and key d: table 1 (f) is not below d, so hi = 1; table 0 (c) is, so
    // lo = 1, and table 1 is entered.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if ((*readers_)[mid]->compare((*readers_)[mid]->last_key(), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == readers_->size()) return reset();
    enter(lo);
    it_->seek(key, seq);
    // Needed when the key is the table's last one and all its versions are newer than seq: the
    // answer is then the next table's first version.
    skip_forward();
  }

  void seek_le(std::string_view key, uint64_t seq) override {
    // The last table whose first key is not above the key.
    size_t lo = 0, hi = readers_->size();
    // Counts the tables that start at or below the key. With first keys a, d, h and key e, lo ends
    // at 2, so table 1 is entered.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if ((*readers_)[mid]->compare((*readers_)[mid]->first_key(), key) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Every table starts above the key; lo - 1 would wrap around.
    if (lo == 0) return reset();
    enter(lo - 1);
    it_->seek_for_prev(key, seq);
    // If the key is the table's first and its newest version is 5, seeking (key, 9) finds nothing
    // here, since 9 sorts before 5; the answer is the previous table's last version.
    skip_backward();
  }

  void next() override {
    if (!valid()) return;
    it_->next();
    skip_forward();
  }

  void prev() override {
    if (!valid()) return;
    it_->prev();
    skip_backward();
  }

  std::string_view user_key() const override { return it_->key(); }
  uint64_t seq() const override { return it_->seq(); }
  int64_t expire_at() const override { return it_->expire_at(); }
  bool tombstone() const override { return it_->tombstone(); }
  bool aux() const override { return it_->aux(); }
  uint64_t key_prefix() const override { return it_->key_prefix(); }
  Status value_into(std::string& out) const override { return it_->value_into(out); }
  const std::optional<TulmError>& error() const override { return it_ ? it_->error() : no_error_; }
  bool value_view(std::string_view& out) const override {
    if (it_->in_vlog()) return false;
    out = it_->inline_value();
    return true;
  }

  bool step_read(bool forward, ChildPos& pos) override {
    if (forward) {
      LevelChild::next();
    } else {
      LevelChild::prev();
    }
    if (!LevelChild::valid()) return false;
    read_table_pos(*it_, pos);
    return true;
  }
  void read_pos(ChildPos& pos) const override { read_table_pos(*it_, pos); }
  // The optional keeps its place when the next table is entered, so the pointer stays good.
  SstIterator* solo_table() override { return it_ ? &*it_ : nullptr; }
  // Settles forward only, which suits the solo walk: it is entered only when the merge moves
  // forward.
  void solo_settle() override {
    if (it_ && !it_->valid() && !it_->error()) skip_forward();
  }
  void set_bounds(const WalkBounds* bounds) override {
    // Kept as well as passed on, because each table entered later gets a new iterator that must be
    // told the bounds.
    bounds_ = bounds;
    if (it_) it_->set_bounds(bounds_);
  }

 private:
  void reset() { it_.reset(); }

  // Destroys the previous iterator with its recorded error, and views into its blocks may end with
  // it. The new one has no position, so each caller seeks right after.
  void enter(size_t i) {
    cur_ = i;
    it_.emplace((*readers_)[i]);
    it_->set_bounds(bounds_);
  }

  // Whether every key of table i lies past the upper bound, or before the lower one: the walk
  // ends there, and the tables further on lie further out.
  bool table_above(size_t i) const {
    if (!bounds_ || bounds_->upper.kind == Bound::Kind::Unbounded) return false;
    const Reader& r = *(*readers_)[i];
    // The first key is the table's lowest, so if it lies above the bound the whole table does.
    return bounds_->upper.above(r.compare(r.first_key(), bounds_->upper.key));
  }
  bool table_below(size_t i) const {
    if (!bounds_ || bounds_->lower.kind == Bound::Kind::Unbounded) return false;
    const Reader& r = *(*readers_)[i];
    return bounds_->lower.below(r.compare(r.last_key(), bounds_->lower.key));
  }

  // Past the end of the current table (and not stopped by an error): on to the next one's first.
  void skip_forward() {
    // A loop, because the bounds can leave an entered table with nothing to show. The error test
    // must come before enter(), which would discard the error and make a failed read look like a
    // gap in the data.
    while (!it_->valid() && !it_->error() && cur_ + 1 < readers_->size() &&
           !table_above(cur_ + 1)) {
      enter(cur_ + 1);
      it_->seek_to_first();
    }
  }

  void skip_backward() {
    // cur_ > 0 is tested before cur_ - 1 is formed, as the index is unsigned.
    while (!it_->valid() && !it_->error() && cur_ > 0 && !table_below(cur_ - 1)) {
      enter(cur_ - 1);
      it_->seek_to_last();
    }
  }

  LevelReaders readers_;
  // Not owned; null means no bounds.
  const WalkBounds* bounds_ = nullptr;
  // Index of the table under it_; meaningless while it_ is empty.
  size_t cur_ = 0;
  std::optional<SstIterator> it_;
  std::optional<TulmError> no_error_;
};

}  // namespace

// Nothing checks that the tables are ascending and disjoint, yet both binary searches and the
// table-to-table steps depend on it.
std::unique_ptr<ChildIter> level_child(std::vector<std::shared_ptr<const Reader>> readers) {
  return std::make_unique<LevelChild>(
      std::make_shared<const std::vector<std::shared_ptr<const Reader>>>(std::move(readers)));
}

std::unique_ptr<ChildIter> level_child(LevelReaders readers) {
  return std::make_unique<LevelChild>(std::move(readers));
}

std::unique_ptr<ChildIter> mem_child(std::shared_ptr<Memtable> mem) {
  return std::make_unique<MemChild>(std::move(mem));
}

std::unique_ptr<ChildIter> table_child(std::shared_ptr<const Reader> reader, bool fill_cache) {
  return std::make_unique<TableChild>(std::move(reader), fill_cache);
}

}  // namespace kelvarin::tulmdb
