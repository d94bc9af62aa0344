// Transactions: the only way to read and write the engine.
//
// A transaction reads at a sequence number chosen by its isolation level, buffers its writes, and
// applies them at `commit`: conflict checks (levels 3 and up), one block of sequence numbers, the
// log, the memtables, then publication so that later snapshots see the whole commit at once.
// Dropping an unfinished transaction discards its writes.
//
// Isolation levels: 0 and 1 read the latest published state at every read (and never less than
// what this thread itself committed); 2 reads a snapshot taken at begin; 3 (and every value above
// 4) adds a write-write conflict check at commit; 4 also checks that nothing it read has changed.
//
// In the per-column-family layout each family has its own log, so a commit spanning families
// could be cut in half by a crash between two logs. Such a transaction is refused when it first
// writes a second family; the unified layout logs a whole commit as one frame and has no limit.
//
// A transaction belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tulmdb/column_family/column_family.h"
#include "tulmdb/config.h"
#include "tulmdb/db/db.h"
#include "tulmdb/error.h"
#include "tulmdb/iterator/iterator.h"

namespace kelvarin::tulmdb {

class Txn {
 public:
  Txn(Txn&& o) noexcept;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();

  // The value of `key` as this transaction sees it: its own last write of the key, else the
  // column family at the read sequence. Refused once the transaction is finished, as are its
  // batched reads and its iterators.
  Result<std::string> get(const ColumnFamilyRef& cf, std::string_view key);
  // `get` of every key in `keys`, answered into `out` (resized to keys.size(), in the order of
  // `keys`), all at one read sequence: each answer, error included, is what `get` gives at that
  // sequence. Cheaper than a get per key: the column family is searched once for all of them.
  // Every key counts as read for the level-4 check.
  void get_many(const ColumnFamilyRef& cf, std::span<const std::string_view> keys,
                std::vector<Result<std::string>>& out);
  // A zero time to live means the version never expires.
  Status put(const ColumnFamilyRef& cf, std::string_view key, std::string_view value,
             Duration ttl = {});
  // `delete` is a keyword: this is the transaction's delete.
  Status del(const ColumnFamilyRef& cf, std::string_view key);
  Iterator new_iterator(const ColumnFamilyRef& cf);
  Iterator new_iterator_bounded(const ColumnFamilyRef& cf, Bound lower, Bound upper);
  Status commit();

  // The level as given at begin (a number above 4 is kept as it is).
  Isolation isolation() const { return isolation_; }
  uint64_t snapshot() const { return snapshot_; }
  // The sequence number reads use right now.
  uint64_t read_seq() const;

 private:
  friend class DB;
  // Reads at the read-committed sequence, chosen anew at every read (levels 0 and 1).
  bool reads_latest() const { return isolation_ <= Isolation::ReadCommitted; }
  // A read-committed read takes no snapshot: the column family may read it at a later sequence.
  ColumnFamily::ReadAt read_at() const {
    return fixed_snapshot_ ? ColumnFamily::ReadAt::Snapshot : ColumnFamily::ReadAt::Committed;
  }
  // The commit takes the commit lock and checks write-write conflicts (levels 3 and above).
  bool checks_writes() const { return isolation_ >= Isolation::Snapshot; }
  // The commit also validates the read set (level 4).
  bool checks_reads() const { return isolation_ == Isolation::Serializable; }
  struct WriteEntry {
    size_t key_off, key_len, value_off, value_len;
    int64_t expire_at;
    ColumnFamilyRef cf;
    uint8_t tombstone;
    uint8_t aux;
    // The previous write whose (family, key) hashes alike, once indexed; kNoWrite ends the chain.
    size_t older;
    // The hash of (family, key), once indexed.
    uint64_t hash;
  };
  static constexpr size_t kNoWrite = ~size_t{0};
  struct ReadKey {
    const ColumnFamily* cf;
    std::string key;
    bool operator==(const ReadKey&) const = default;
  };
  struct ReadKeyHash {
    size_t operator()(const ReadKey& k) const;
  };

  Txn(DbInner* db, Isolation isolation);
  Status buffer(const ColumnFamilyRef& cf, std::string_view key, std::string_view value,
                int64_t expire_at, uint8_t tombstone);
  std::string_view key_of(const WriteEntry& w) const {
    return {arena_.data() + w.key_off, w.key_len};
  }
  std::string_view value_of(const WriteEntry& w) const {
    return {arena_.data() + w.value_off, w.value_len};
  }
  void release_snapshot();
  void recycle_arena();
  static std::vector<WriteEntry>& spare_writes();
  // Empties writes_ and its index and keeps their room for the thread's next transaction.
  void recycle_writes();
  // This transaction's last write of (cf, key), or null.
  const WriteEntry* own_write(const ColumnFamilyRef& cf, std::string_view key);

  std::string arena_;
  std::vector<WriteEntry> writes_;
  // Own-write lookups past a few writes go through a hash index over writes_[0, indexed_): hash
  // of (family, key) to the newest such write, older ones chained through WriteEntry::older. The
  // index is an open-addressed table (a power of two of slots, at most half of them used): a
  // node-based map would allocate once per distinct key of a long transaction.
  struct IndexSlot {
    uint64_t hash;
    size_t newest;  // kNoWrite: the slot is empty
  };
  IndexSlot& index_slot(uint64_t hash);
  const IndexSlot* find_slot(uint64_t hash) const;
  // The room of a large table the thread's last transaction used.
  static std::vector<IndexSlot>& spare_index();
  // A table of `slots` empty slots: a large one in the room the thread kept.
  static std::vector<IndexSlot> take_index(size_t slots);
  // Keeps a large table's room for the thread's next transaction.
  static void keep_index(std::vector<IndexSlot>&& table);
  std::vector<IndexSlot> latest_write_;
  size_t index_used_ = 0;
  size_t indexed_ = 0;
  // The writes of each family in key order, for iterators of a long transaction: an iterator
  // takes only the own writes inside its bounds, and finding them by a pass over every write made
  // a transaction that interleaves many writes with narrow scans (a wipe, a detaching delete of
  // many nodes) cost the square of its writes. Sorted runs of write numbers, ordered by (key,
  // number), of decreasing sizes: a write joins as a run of one, and two runs merge while the
  // later is at least as long as the one before it, so each write takes part in a logarithmic
  // number of merges. Built only once an iterator asks, over writes_[0, ordered_). The runs lie
  // back to back in one list, so the two that merge are always its last stretch: a write costs no
  // allocation of its own. Each entry keeps the first 8 bytes of its key (zero-padded,
  // big-endian), which under a bytewise order decide most comparisons of a search without reading
  // the write.
  struct OrderedWrite {
    uint64_t head;
    uint32_t write;
  };
  struct OrderedWrites {
    const ColumnFamily* cf;
    const Comparator* cmp;
    bool bytewise;
    std::vector<OrderedWrite> entries;
    // Where each run ends in `entries`, oldest run first.
    std::vector<size_t> run_ends;
  };
  std::vector<OrderedWrites> ordered_writes_;
  size_t ordered_ = 0;
  // Room for the merge of two runs, kept across merges.
  std::vector<OrderedWrite> merge_room_;
  // The order of (key, write number) within one family.
  int compare_key(const OrderedWrites& f, const OrderedWrite& e, uint64_t head,
                  std::string_view key) const;
  // The own writes of `cf` within the bounds; those of one key in the order they were written.
  void own_writes_in(const ColumnFamilyRef& cf, const Bound& lower, const Bound& upper,
                     std::vector<uint32_t>& out);
  // Kept alive by the count in its `txn_refs`, taken at begin from stripe `ref_stripe_`.
  DbInner* db_ = nullptr;
  uint32_t ref_stripe_ = 0;
  std::unordered_set<ReadKey, ReadKeyHash> read_set_;
  std::unordered_map<const ColumnFamily*, ColumnFamilyRef> read_cfs_;
  uint64_t snapshot_ = 0;
  bool fixed_snapshot_ = false;
  bool holds_snapshot_ = false;
  bool finished_ = false;
  Isolation isolation_ = Isolation::Snapshot;
  // Per-column-family layout: a commit may write one column family only.
  bool single_family_ = false;
  bool arena_returned_ = false;
};

}  // namespace kelvarin::tulmdb
