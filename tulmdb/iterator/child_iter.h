// One ordered source of versions for the merging iterator and for compaction: a memtable cursor
// or a table iterator behind one small interface.
//
// A child walks versions in internal key order (user key by the column family's comparator, then
// sequence descending) and can be positioned at either end or around an internal key. A table
// child that meets a read or checksum error stops being valid and keeps the error; its owner must
// look at `error()` after every movement, since an error is not the end of the data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/error.h"

namespace kelvarin::tulmdb {

class Memtable;
class LazyMemIter;
class Reader;
class SstIterator;
struct WalkBounds;

// What the merge reads of a child's current version after every movement.
struct ChildPos {
  std::string_view key;
  // The first up-to-8 bytes of the key, zero-padded, read big-endian.
  uint64_t prefix = 0;
  uint64_t seq = 0;
  int64_t expire_at = 0;
  bool tombstone = false;
  // Whether the views of this version's key and inline value stay good after one more forward
  // step of the child: always for a memtable (its bytes live as long as it does), for a table
  // unless the version ends its block (the step may drop the block). A forward walk keeps such
  // views instead of copying them, and copies them before a step where this is false.
  bool keeps_bytes = false;
};

class ChildIter {
 public:
  virtual ~ChildIter() = default;

  // Standing on a version (a table child: and without a recorded error).
  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  virtual void seek_to_last() = 0;
  // First version >= (key, seq) in internal key order.
  virtual void seek_ge(std::string_view key, uint64_t seq) = 0;
  // Last version <= (key, seq).
  virtual void seek_le(std::string_view key, uint64_t seq) = 0;
  virtual void next() = 0;
  virtual void prev() = 0;
  // Forward: moves past versions of the current user key, to the first version after (that key,
  // `seq`) in internal key order (with `seq` 0, to the next key). A child that cannot pass them
  // in one search steps once, so the caller calls again while it stands on the key.
  virtual void skip_past(uint64_t seq) {
    (void)seq;
    next();
  }

  // The current version (valid children only).
  virtual std::string_view user_key() const = 0;
  virtual uint64_t seq() const = 0;
  virtual int64_t expire_at() const = 0;
  virtual bool tombstone() const = 0;
  virtual bool aux() const = 0;
  // The first up-to-8 bytes of the user key, zero-padded, read big-endian.
  virtual uint64_t key_prefix() const = 0;
  // Appends the current version's value to `out`; may read the value log and fail.
  virtual Status value_into(std::string& out) const = 0;

  // The read error that stopped this child, if any. Memtable children never have one.
  virtual const std::optional<TulmError>& error() const = 0;

  // One step (`next()`, or `prev()` when `forward` is false) that, when the child is still
  // valid afterwards, also reads its new position into `pos`: the merge's per-version path, one
  // call where the separate accessors would make five. False when the child is no longer valid
  // (at its end, or stopped by an error that `error()` then holds).
  virtual bool step_read(bool forward, ChildPos& pos) {
    if (forward) {
      next();
    } else {
      prev();
    }
    if (!valid()) return false;
    read_pos(pos);
    return true;
  }
  // The table iterator this child steps through, when it is one (a table, or the current table
  // of a level): a walk whose only live child is a table may step that iterator itself, without
  // the merge. Null for every other child.
  virtual SstIterator* solo_table() { return nullptr; }
  // After the table iterator from `solo_table` was stepped past its end without an error: moves
  // on as `next()` would (a level enters its next table, in the same iterator object).
  virtual void solo_settle() {}

  // Keeps the child's later movements to the bounds of the walk it serves: a table child then
  // never loads a block, nor enters a table, that holds no key within them, and counts as ended
  // where only such blocks are left. Versions outside the bounds that share a block with ones
  // inside are still shown; the walk leaves them out. Other children ignore the bounds. The
  // caller keeps the bounds alive (and in place) while the child lives.
  virtual void set_bounds(const WalkBounds* bounds) { (void)bounds; }

  // The current version's value as a view into the child's memory (see ChildPos::keeps_bytes),
  // when it lies there; false for a value held elsewhere (the value log), read by value_into.
  virtual bool value_view(std::string_view& out) const {
    (void)out;
    return false;
  }

  // Reads the current position of a valid child into `pos`.
  virtual void read_pos(ChildPos& pos) const {
    pos.key = user_key();
    pos.prefix = key_prefix();
    pos.seq = seq();
    pos.expire_at = expire_at();
    pos.tombstone = tombstone();
    pos.keeps_bytes = false;
  }
};

// The first up-to-8 bytes of `key`, zero-padded to 8, as a big-endian number.
uint64_t key_prefix_of(std::string_view key);

// A child over one memtable; the cursor keeps the memtable alive.
std::unique_ptr<ChildIter> mem_child(std::shared_ptr<Memtable> mem);
// A child over one table; the iterator keeps the reader (and its open files) alive. With
// `fill_cache` false, the blocks it reads are not added to the block cache (those already there
// are still used).
std::unique_ptr<ChildIter> table_child(std::shared_ptr<const Reader> reader,
                                       bool fill_cache = true);
// One child over the tables of a level whose tables hold disjoint key ranges, given in ascending
// key order: a movement touches only the table that holds the position, where one child per table
// would seek every table of the level.
std::unique_ptr<ChildIter> level_child(std::vector<std::shared_ptr<const Reader>> readers);
// The same over a list of readers shared with other iterators (one reference per level instead
// of one per table).
using LevelReaders = std::shared_ptr<const std::vector<std::shared_ptr<const Reader>>>;
std::unique_ptr<ChildIter> level_child(LevelReaders readers);

}  // namespace kelvarin::tulmdb
