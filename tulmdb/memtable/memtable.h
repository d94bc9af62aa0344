// The memtable: the in-memory write buffer of a column family (or of the unified store).
//
// It holds every version written to it, identified by (user key, sequence); a write with the same
// user key and sequence replaces the earlier one, and nothing else is ever removed. Writers, point
// readers, cursors and the flush's snapshot all run concurrently without locks.
//
// Versions are spread over 16 shards, each a concurrent skip map; the shard comes from a hash of
// the user key, so all versions of a key sit in one shard and a point read searches one shard. A
// 512 KiB bit filter in front answers most reads of absent keys with one word read. Ordered
// reading across the shards is a heap merge (`MemMerge`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/lookup.h"
#include "tulmdb/memtable/record_ref.h"
#include "tulmdb/memtable/skip_map.h"

namespace kelvarin::tulmdb {

class LazyMemIter;

// One version, owned: what the flush writes out.
struct Entry {
  std::string key;  // user key
  std::string value;
  uint64_t seq = 0;
  int64_t expire_at = 0;
  bool tombstone = false;
  bool aux = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The value side of the entry a cursor stands on; valid until the cursor moves.
struct ValView {
  std::string_view value;
  int64_t expire_at = 0;
  uint8_t flags = 0;
  bool tombstone() const { return (flags & kFlagTombstone) != 0; }
  bool aux() const { return (flags & kFlagAux) != 0; }
};

class MemFilter {
 public:
  static constexpr size_t kWords = 65536;
  MemFilter();
  // Sets the key's bits; writes the word only when a bit is missing.
  void add(uint64_t hash);
  bool may_contain(uint64_t hash) const;

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
};

class Memtable {
 public:
  static constexpr size_t kShards = 16;
  // Bytes accounted per version besides its key and value.
  static constexpr uint64_t kEntryOverhead = 64;

  // Without `with_filter`, point lookups skip the key filter (512 KiB to clear): for short-lived
  // memtables that are only iterated, such as a transaction's own writes under one iterator.
  explicit Memtable(std::shared_ptr<const Comparator> cmp, bool with_filter = true);
  static std::shared_ptr<Memtable> make(std::shared_ptr<const Comparator> cmp,
                                        bool with_filter = true) {
    return std::make_shared<Memtable>(std::move(cmp), with_filter);
  }
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  void put(std::string_view key, std::string value, uint64_t seq, int64_t expire_at, bool tombstone,
           bool aux);
  void put_ref(std::string_view key, std::string_view value, uint64_t seq, int64_t expire_at,
               bool tombstone, bool aux);
  // All records; the later of two with an equal user key and sequence wins. No atomicity across
  // the batch: a concurrent reader may see some records before others. A batch of hundreds of
  // records or more has its shards filled by the calling thread and three process-wide helper
  // threads ("tulm-memfill") together, when no other batch has them; every record is in place
  // when the call returns.
  void put_batch(std::span<const RecordRef> records);

  // The newest version with sequence <= read_seq, judged for expiry at `now` (nanoseconds since
  // the Unix epoch).
  MemLookup get(std::string_view key, uint64_t read_seq, int64_t now) const;
  // The same with `hash` already hash_key(key), for a caller that looks one key up in several
  // memtables of one key hashing (see folds_case) and hashes it once for all of them.
  MemLookup get(std::string_view key, uint64_t hash, uint64_t read_seq, int64_t now) const;

  // Every version, in internal key order (user key by the comparator, then newest first),
  // tombstones and expired versions included.
  std::vector<Entry> snapshot() const;

  // One version as `for_each` hands it over: views into the memtable.
  struct VersionView {
    std::string_view key;
    std::string_view value;
    uint64_t seq = 0;
    int64_t expire_at = 0;
    bool tombstone = false;
    bool aux = false;
  };
  // Hands `fn` every version in the order of `snapshot()`, without copying any of them; stops at
  // the first false `fn` returns (then false). Meant for a memtable no longer written to: a
  // version inserted meanwhile may or may not be seen.
  bool for_each(const std::function<bool(const VersionView&)>& fn) const;

  // Charges `bytes` more to the index of the table this memtable's flush writes, before the
  // versions they are for are logged; false, charging nothing, when the charge would pass
  // `budget`.
  bool charge_table_index(uint64_t bytes, uint64_t budget) {
    uint64_t cur = index_charge_.load(std::memory_order_relaxed);
    do {
      if (bytes > budget || cur > budget - bytes) return false;
    } while (!index_charge_.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
    return true;
  }
  uint64_t table_index_charged() const { return index_charge_.load(std::memory_order_relaxed); }

  uint64_t approximate_size() const { return approximate_size_.load(std::memory_order_relaxed); }
  uint64_t entries() const { return entries_.load(std::memory_order_relaxed); }
  // The highest sequence put so far; raised before the version becomes reachable, so it bounds
  // every version a lookup can find.
  uint64_t max_seq() const { return max_seq_.load(std::memory_order_relaxed); }
  const std::shared_ptr<const Comparator>& comparator() const { return cmp_; }
  bool bytewise() const { return bytewise_; }

  // A new unpositioned cursor that keeps the memtable alive.
  static LazyMemIter iter(const std::shared_ptr<Memtable>& self);

  // The shard and filter hash of a user key: XXH3-64 (seed 0) of the key, or, under the
  // case-insensitive comparator, of the key with ASCII capitals folded, so that keys the
  // comparator calls equal meet in one shard and under one filter mask.
  uint64_t hash_key(std::string_view key) const;
  // Memtables that agree on this hash every key alike.
  bool folds_case() const { return fold_case_; }
  static size_t shard_of_hash(uint64_t h) { return (h ^ (h >> 32)) & (kShards - 1); }

  // The shards that may hold a key whose first 8 bytes (zero-padded, big-endian) are `prefix`,
  // as a set of bits (bit i for shard i); no others hold one. Each shard keeps a 64-bit mask of
  // the 8-byte prefixes it was given, set before the version becomes reachable, so a version a
  // reader can see is never left out. In the unified memtable the prefix is the column family
  // id: a family with no version in a shard (or in the whole memtable) costs its reads no search
  // there.
  uint32_t shards_with_prefix(uint64_t prefix) const;
  static uint64_t prefix_bit(uint64_t prefix) {
    return uint64_t{1} << ((prefix * 0x9E3779B97F4A7C15ULL) >> 58);
  }

  const SkipMap& shard(size_t i) const { return *shards_[i]; }

 private:
  MemFilter& filter();
  const MemFilter* filter_if_ready() const { return filter_ptr_.load(std::memory_order_acquire); }
  void insert_one(size_t shard, std::string_view key, std::string_view value, uint64_t seq,
                  int64_t expire_at, bool tombstone, bool aux, SkipMap::Fingers* fingers = nullptr);
  void raise_max_seq(uint64_t seq);
  // Sets the shard's bit of the key's prefix; before the insertion publishes the version.
  void note_prefix(size_t shard, std::string_view key);

  std::shared_ptr<const Comparator> cmp_;
  bool bytewise_;
  bool fold_case_;
  bool filtered_;
  std::array<std::unique_ptr<SkipMap>, kShards> shards_;
  // Per shard, the bits (prefix_bit) of the 8-byte key prefixes inserted there.
  std::array<std::atomic<uint64_t>, kShards> prefix_bits_{};
  std::atomic<uint64_t> approximate_size_{0};
  std::atomic<uint64_t> entries_{0};
  std::atomic<uint64_t> index_charge_{0};
  std::atomic<uint64_t> max_seq_{0};
  std::once_flag filter_once_;
  std::unique_ptr<MemFilter> filter_;
  std::atomic<const MemFilter*> filter_ptr_{nullptr};
};

// An ordered cursor over the 16 shards of one memtable, a heap of per-shard positions. Forward the
// heap top is the smallest internal key, backward the largest; a change of direction repositions
// the other shards around the current entry. Belongs to one thread at a time.
class MemMerge {
 public:
  explicit MemMerge(const Memtable& mem);

  // Every later seek and repositioning considers only the shards in `shards` (bit i for shard
  // i); the others count as empty. For a caller that reads only keys those shards alone can
  // hold (see Memtable::shards_with_prefix); the cursor stays where it is until the next seek.
  void limit_shards(uint32_t shards) { shards_ = shards; }
  static constexpr uint32_t kAllShards = (uint32_t{1} << Memtable::kShards) - 1;
  // The caller reads no entry whose user key is above `key` (at or above it when not
  // `inclusive`): a forward seek leaves out the shards whose first entry from the target on is
  // already there, so later steps forward merge fewer shards. The bytes stay the caller's and
  // must outlive the cursor.
  void limit_above(std::string_view key, bool inclusive) {
    upper_ = key;
    upper_inclusive_ = inclusive;
    has_upper_ = true;
  }

  bool valid() const { return !heap_.empty(); }
  void seek_to_first();
  void seek_to_last();
  // First entry >= (key, seq) in internal key order.
  void seek_ge(std::string_view key, uint64_t seq);
  // Last entry <= (key, seq).
  void seek_le(std::string_view key, uint64_t seq);
  void next();
  void prev();
  // Forward only: moves to the first entry after (the current user key, `seq`), the key's
  // versions older than `seq` or, past them (always with `seq` 0), the next key. Only the
  // current entry's shard is searched, since it holds every version of the key: a key written
  // over many times is passed in one search instead of a step per version.
  void skip_past(uint64_t seq);

  // The current entry; valid cursors only (anything else stops the process).
  std::string_view user_key() const;
  uint64_t seq() const;
  ValView val() const;
  std::string_view internal_key() const;

 private:
  struct Source {
    const SkipMap* map;
    const SkipMap::Node* cur;
    // The current entry's internal key and, for a bytewise merge, its first two 8-byte words of
    // user key (zero-padded, big-endian) and its trailer read as a number: set whenever `cur`
    // moves (see load), so that the heap compares these instead of reaching into the node.
    std::string_view ikey;
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    uint64_t trailer = 0;
  };
  bool before(size_t a, size_t b) const;
  // Reads the cached fields of source i from its current entry (not null).
  void load(size_t i);
  void heap_down(size_t i);
  void rebuild();
  // Every source at its first entry >= ikey (> when not inclusive), or with `lower` false at its
  // last entry <= ikey (<).
  void position_all(std::string_view ikey, bool lower, bool inclusive);
  const SkipMap::Node* top() const;

  // The shards that stand on an entry, as a binary heap; fixed room, so a cursor allocates
  // nothing.
  class ShardHeap {
   public:
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() { n_ = 0; }
    void push_back(uint8_t s) { slots_[n_++] = s; }
    void pop_back() { --n_; }
    uint8_t& back() { return slots_[n_ - 1]; }
    uint8_t& operator[](size_t i) { return slots_[i]; }
    uint8_t operator[](size_t i) const { return slots_[i]; }

   private:
    std::array<uint8_t, Memtable::kShards> slots_{};
    uint8_t n_ = 0;
  };

  std::array<Source, Memtable::kShards> sources_;
  ShardHeap heap_;
  uint32_t shards_ = kAllShards;
  std::string_view upper_;
  bool upper_inclusive_ = false;
  bool has_upper_ = false;
  // Drops the sources that stand above the limit (see limit_above); after a forward seek.
  void drop_above_limit();
  const Comparator* cmp_;
  bool bytewise_;
  int8_t direction_ = 1;
};

// A cursor together with the memtable it walks, so that the cursor keeps it alive.
struct MemMergeCell {
  std::shared_ptr<Memtable> mem;
  MemMerge merge;
  explicit MemMergeCell(std::shared_ptr<Memtable> m) : mem(std::move(m)), merge(*mem) {}
};

// The handle on a `MemMergeCell` that the column-family iterator holds. The cursor is held in
// place: it points at the memtable's shards, which stay where they are when the handle moves.
class LazyMemIter {
 public:
  explicit LazyMemIter(std::shared_ptr<Memtable> mem) : cell_(std::move(mem)) {}

  bool valid() const { return cell_.merge.valid(); }
  void seek_to_first() { cell_.merge.seek_to_first(); }
  void seek_to_last() { cell_.merge.seek_to_last(); }
  void seek_ge(std::string_view key, uint64_t seq) { cell_.merge.seek_ge(key, seq); }
  void seek_le(std::string_view key, uint64_t seq) { cell_.merge.seek_le(key, seq); }
  void limit_shards(uint32_t shards) { cell_.merge.limit_shards(shards); }
  void limit_above(std::string_view key, bool inclusive) {
    cell_.merge.limit_above(key, inclusive);
  }
  void next() { cell_.merge.next(); }
  void prev() { cell_.merge.prev(); }
  void skip_past(uint64_t seq) { cell_.merge.skip_past(seq); }
  std::string_view user_key() const { return cell_.merge.user_key(); }
  uint64_t seq() const { return cell_.merge.seq(); }
  ValView val() const { return cell_.merge.val(); }
  const std::shared_ptr<Memtable>& memtable() const { return cell_.mem; }

 private:
  MemMergeCell cell_;
};

// What a log replay hands back, frame by frame, for the memtable it all went into: where that
// memtable must be split so that, taken in commit order, none holds more than its table's index
// takes, as the commits that logged the frames were split when they were made. Charges are the
// frames' (see table_index_charge); frames of different commits hold disjoint ranges of sequences.
class ReplaySplit {
 public:
  // One frame: the lowest sequence of its versions and what its keys charge.
  void add_frame(uint64_t first_seq, uint64_t charge) { frames_.emplace_back(first_seq, charge); }
  // The memtables holding `mem`'s versions, oldest first, each charged with its frames: in commit
  // order, each takes frames until the next would pass `budget` (a frame alone over it has one
  // to itself). Just `mem` when everything fits in one.
  std::vector<std::shared_ptr<Memtable>> split(std::shared_ptr<Memtable> mem, uint64_t budget);

 private:
  std::vector<std::pair<uint64_t, uint64_t>> frames_;
};

}  // namespace kelvarin::tulmdb
