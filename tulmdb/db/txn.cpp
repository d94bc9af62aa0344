#include "tulmdb/db/txn.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>

#include "tulmdb/db/db_inner.h"
#include "tulmdb/memtable/skip_map.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/unified_batch.h"
#include "tulmdb/wal/wal_record.h"

namespace kelvarin::tulmdb {

namespace {

constexpr size_t kPoolArenas = 4;
constexpr size_t kPoolMaxCapacity = 32ull << 20;

// Spare arenas of this thread.
thread_local std::vector<std::string> t_buf_pool;
// Per database (by identity): the highest sequence number this thread has committed there.
thread_local std::unordered_map<uint64_t, uint64_t> t_commit_floor;

// Lists of writes past this many entries are let go at the end of their transaction instead of
// being kept for the thread's next one. A bulk write of a thousand records takes about nine
// thousand: a list that large is past the allocator's mapping threshold, so one let go came back
// from the kernel for every such transaction and had each of its pages faulted in again while
// the batch was applied.
constexpr size_t kKeptWriteEntries = 16384;

std::string take_arena() {
  if (t_buf_pool.empty()) return {};
  std::string a = std::move(t_buf_pool.back());
  t_buf_pool.pop_back();
  a.clear();
  return a;
}

void give_arena(std::string&& a) {
  if (a.capacity() >= 1 && a.capacity() <= kPoolMaxCapacity && t_buf_pool.size() < kPoolArenas) {
    t_buf_pool.push_back(std::move(a));
  }
}

uint64_t read_committed_seq(const DbInner& db) {
  const uint64_t visible = db.visible_seq.load();
  auto it = t_commit_floor.find(db.identity);
  return (it != t_commit_floor.end() && it->second > visible) ? it->second : visible;
}

std::string key_list(std::string_view key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", static_cast<unsigned>(static_cast<uint8_t>(key[i])));
  }
  out += "]";
  return out;
}

// Below this many writes a transaction finds its own writes by scanning them.
constexpr size_t kScannedWrites = 16;

uint64_t write_hash(const ColumnFamily* cf, std::string_view key) {
  return XXH3_64bits(key.data(), key.size()) ^
         (std::hash<const void*>()(cf) * 0x9E3779B97F4A7C15ull);
}

// The calling thread's stripe of every database's transaction count.
uint32_t thread_stripe(uint32_t stripes) {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}

// The working lists of one commit, kept by each thread for its next commit: a commit would
// otherwise allocate them afresh on its way to the log. A commit made while another is under way
// on the same thread (none is today) gets lists of its own.
struct CommitScratch {
  bool busy = false;
  std::vector<size_t> order;
  std::vector<const ColumnFamily*> cfs;  // distinct, in the order of their first write
  std::vector<size_t> group_of;          // per position in `order`
  std::vector<size_t> count;
  std::vector<size_t> start;
  std::vector<RecordRef> records;
  std::vector<CfRecords> parts;
  std::vector<size_t> slots;     // the table that finds a write's key among earlier ones
  std::vector<uint64_t> hashes;  // per position in `order`
};

thread_local CommitScratch t_commit_scratch;

// Lists past this many entries are let go after the commit instead of being kept; as many as a
// bulk write's commit fills (see kKeptWriteEntries), whose fresh pages were otherwise faulted in
// on the way to the log.
constexpr size_t kKeptScratchEntries = 16384;

class ScratchLease {
 public:
  ScratchLease() : s_(t_commit_scratch.busy ? &own_ : &t_commit_scratch) {
    s_->busy = true;
    s_->order.clear();
  }
  ~ScratchLease() {
    s_->busy = false;
    if (s_->order.capacity() > kKeptScratchEntries) s_->order = {};
    if (s_->group_of.capacity() > kKeptScratchEntries) s_->group_of = {};
    if (s_->records.capacity() > kKeptScratchEntries) s_->records = {};
    if (s_->slots.capacity() > 2 * kKeptScratchEntries) s_->slots = {};
    if (s_->hashes.capacity() > kKeptScratchEntries) s_->hashes = {};
    // No record outlives the commit.
    s_->records.clear();
    s_->parts.clear();
    s_->cfs.clear();
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  CommitScratch& operator*() { return *s_; }

 private:
  CommitScratch own_;
  CommitScratch* s_;
};

}  // namespace

uint32_t TxnRefs::take() {
  const uint32_t s = thread_stripe(kStripes);
  // A begin needs a handle, so nothing is counted once the stripes are marked.
  stripes_[s].n.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void TxnRefs::drop(uint32_t stripe) {
  const uint64_t before = stripes_[stripe].n.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & kMarked) == 0) return;
  if (after_handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) release();
}

void TxnRefs::outlive_handles(std::shared_ptr<DbInner> self) {
  keep_ = std::move(self);
  int64_t open = 0;
  for (auto& s : stripes_) {
    open += static_cast<int64_t>(s.n.fetch_or(kMarked, std::memory_order_acq_rel) & ~kMarked);
  }
  if (after_handles_.fetch_add(open, std::memory_order_acq_rel) + open == 0) release();
}

uint64_t TxnRefs::live() const {
  uint64_t n = 0;
  for (const auto& s : stripes_) n += s.n.load(std::memory_order_acquire) & ~kMarked;
  return n;
}

void TxnRefs::release() {
  // Possibly the last reference: this object goes with it, so nothing follows.
  std::shared_ptr<DbInner> last = std::move(keep_);
}

size_t Txn::ReadKeyHash::operator()(const ReadKey& k) const {
  return std::hash<const void*>()(k.cf) * 31 + std::hash<std::string>()(k.key);
}

Txn DB::begin() const { return begin_with_isolation(Isolation::Snapshot); }

Txn DB::begin_with_isolation(Isolation level) const { return Txn(inner_.get(), level); }

Txn DB::begin_with_isolation(uint8_t level) const {
  return begin_with_isolation(static_cast<Isolation>(level));
}

Txn::Txn(DbInner* db, Isolation isolation)
    : db_(db), ref_stripe_(db->txn_refs.take()), isolation_(isolation) {
  if (reads_latest()) {
    snapshot_ = read_committed_seq(*db_);
  } else {
    snapshot_ = db_->acquire_visible_snapshot();
    holds_snapshot_ = true;
    fixed_snapshot_ = true;
  }
  single_family_ = db_->layout() == WalLayout::PerColumnFamily;
  arena_ = take_arena();
  writes_ = std::move(spare_writes());
}

std::vector<Txn::WriteEntry>& Txn::spare_writes() {
  // The list of writes the thread's last transaction used, emptied: a transaction would
  // otherwise allocate its list at its first write.
  thread_local std::vector<WriteEntry> spare;
  return spare;
}

void Txn::recycle_writes() {
  keep_index(std::move(latest_write_));
  latest_write_.clear();
  index_used_ = 0;
  indexed_ = 0;
  ordered_writes_.clear();
  ordered_ = 0;
  writes_.clear();
  if (writes_.capacity() == 0 || writes_.capacity() > kKeptWriteEntries) return;
  std::vector<WriteEntry>& spare = spare_writes();
  if (spare.capacity() < writes_.capacity()) spare = std::move(writes_);
}

Txn::Txn(Txn&& o) noexcept
    : arena_(std::move(o.arena_)),
      writes_(std::move(o.writes_)),
      latest_write_(std::move(o.latest_write_)),
      index_used_(std::exchange(o.index_used_, 0)),
      indexed_(std::exchange(o.indexed_, 0)),
      ordered_writes_(std::move(o.ordered_writes_)),
      ordered_(std::exchange(o.ordered_, 0)),
      db_(std::exchange(o.db_, nullptr)),
      ref_stripe_(o.ref_stripe_),
      read_set_(std::move(o.read_set_)),
      read_cfs_(std::move(o.read_cfs_)),
      snapshot_(o.snapshot_),
      fixed_snapshot_(o.fixed_snapshot_),
      holds_snapshot_(std::exchange(o.holds_snapshot_, false)),
      finished_(o.finished_),
      isolation_(o.isolation_),
      single_family_(o.single_family_),
      arena_returned_(std::exchange(o.arena_returned_, true)) {}

Txn::~Txn() {
  if (!db_) return;
  recycle_writes();
  recycle_arena();
  release_snapshot();
  db_->txn_refs.drop(ref_stripe_);
}

void Txn::release_snapshot() {
  if (holds_snapshot_) {
    db_->release_snapshot(snapshot_);
    holds_snapshot_ = false;
  }
}

void Txn::recycle_arena() {
  if (arena_returned_) return;
  arena_returned_ = true;
  give_arena(std::move(arena_));
}

uint64_t Txn::read_seq() const { return fixed_snapshot_ ? snapshot_ : read_committed_seq(*db_); }

const Txn::WriteEntry* Txn::own_write(const ColumnFamilyRef& cf, std::string_view key) {
  if (writes_.size() <= kScannedWrites) {
    for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
      if (it->cf.get() == cf.get() && key_of(*it) == key) return &*it;
    }
    return nullptr;
  }
  for (; indexed_ < writes_.size(); ++indexed_) {
    WriteEntry& w = writes_[indexed_];
    w.hash = write_hash(w.cf.get(), key_of(w));
    IndexSlot& slot = index_slot(w.hash);
    w.older = slot.newest;
    slot.newest = indexed_;
  }
  const IndexSlot* slot = find_slot(write_hash(cf.get(), key));
  if (slot == nullptr) return nullptr;
  for (size_t i = slot->newest; i != kNoWrite; i = writes_[i].older) {
    if (writes_[i].cf.get() == cf.get() && key_of(writes_[i]) == key) return &writes_[i];
  }
  return nullptr;
}

namespace {
// Own-write index tables from this many slots on (past the allocator's mapping threshold) are
// kept for the thread's next transaction, up to the one a bulk commit's writes fill (see
// kKeptWriteEntries): allocated afresh, each of its pages was faulted in while the batch was
// applied.
constexpr size_t kKeptIndexFrom = 8192;
constexpr size_t kKeptIndexUpTo = 2 * kKeptWriteEntries;
}  // namespace

std::vector<Txn::IndexSlot>& Txn::spare_index() {
  thread_local std::vector<IndexSlot> spare;
  return spare;
}

std::vector<Txn::IndexSlot> Txn::take_index(size_t slots) {
  std::vector<IndexSlot> table;
  std::vector<IndexSlot>& spare = spare_index();
  if (slots >= kKeptIndexFrom && spare.capacity() >= slots) table = std::move(spare);
  table.assign(slots, IndexSlot{0, kNoWrite});
  return table;
}

void Txn::keep_index(std::vector<IndexSlot>&& table) {
  std::vector<IndexSlot>& spare = spare_index();
  if (table.capacity() < kKeptIndexFrom || table.capacity() > kKeptIndexUpTo) return;
  if (table.capacity() > spare.capacity()) spare = std::move(table);
}

Txn::IndexSlot& Txn::index_slot(uint64_t hash) {
  if ((index_used_ + 1) * 2 > latest_write_.size()) {
    // Grown before it is half full, so a probe always ends at an empty slot.
    std::vector<IndexSlot> grown = take_index(std::max<size_t>(64, latest_write_.size() * 2));
    const size_t mask = grown.size() - 1;
    for (const IndexSlot& s : latest_write_) {
      if (s.newest == kNoWrite) continue;
      size_t at = s.hash & mask;
      while (grown[at].newest != kNoWrite) at = (at + 1) & mask;
      grown[at] = s;
    }
    std::swap(latest_write_, grown);
    keep_index(std::move(grown));
  }
  const size_t mask = latest_write_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    IndexSlot& s = latest_write_[at];
    if (s.newest == kNoWrite) {
      s.hash = hash;
      ++index_used_;
      return s;
    }
    if (s.hash == hash) return s;
  }
}

const Txn::IndexSlot* Txn::find_slot(uint64_t hash) const {
  if (latest_write_.empty()) return nullptr;
  const size_t mask = latest_write_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const IndexSlot& s = latest_write_[at];
    if (s.newest == kNoWrite) return nullptr;
    if (s.hash == hash) return &s;
  }
}

Result<std::string> Txn::get(const ColumnFamilyRef& cf, std::string_view key) {
  // A finished transaction holds neither its snapshot nor (once committed) its writes.
  if (finished_) return fail(TulmError::invalid_args("transaction already finished"));
  if (const WriteEntry* w = own_write(cf, key)) {
    if (w->tombstone) return fail(TulmError::not_found());
    return std::string(value_of(*w));
  }
  if (checks_reads()) {
    read_set_.insert(ReadKey{cf.get(), std::string(key)});
    read_cfs_.try_emplace(cf.get(), cf);
  }
  return cf->get(key, read_seq(), read_at());
}

void Txn::get_many(const ColumnFamilyRef& cf, std::span<const std::string_view> keys,
                   std::vector<Result<std::string>>& out) {
  if (finished_) {
    out.assign(keys.size(), fail(TulmError::invalid_args("transaction already finished")));
    return;
  }
  if (checks_reads()) {
    for (std::string_view key : keys) read_set_.insert(ReadKey{cf.get(), std::string(key)});
    read_cfs_.try_emplace(cf.get(), cf);
  }
  const uint64_t seq = read_seq();
  bool own = false;
  for (const auto& w : writes_) {
    if (w.cf.get() == cf.get()) {
      own = true;
      break;
    }
  }
  if (!own) {
    cf->get_many(keys, seq, out, read_at());
    return;
  }
  // Keys this transaction wrote answer from its writes; the rest from the column family.
  out.resize(keys.size());
  std::vector<std::string_view> rest;
  std::vector<size_t> rest_at;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (const WriteEntry* w = own_write(cf, keys[i])) {
      if (w->tombstone) {
        out[i] = fail(TulmError::not_found());
      } else {
        out[i] = std::string(value_of(*w));
      }
    } else {
      rest.push_back(keys[i]);
      rest_at.push_back(i);
    }
  }
  std::vector<Result<std::string>> found;
  cf->get_many(rest, seq, found, read_at());
  for (size_t j = 0; j < rest.size(); ++j) out[rest_at[j]] = std::move(found[j]);
}

Status Txn::buffer(const ColumnFamilyRef& cf, std::string_view key, std::string_view value,
                   int64_t expire_at, uint8_t tombstone) {
  if (finished_) return fail(TulmError::invalid_args("transaction already finished"));
  // A memtable version keeps these lengths in 32 bits (and the log a whole commit's): a longer
  // write is refused here, before it is copied, rather than at its commit, once it is logged or
  // at a scan of the transaction's own writes. A key is held to what a table holds, which the
  // commit checks too: buffered, it would be copied only for the whole commit to be refused. That
  // limit also leaves a memtable key room for the family prefix of the unified layout and the
  // sequence trailer.
  if (value.size() > kMaxVersionValueLen) {
    return fail(TulmError::too_large(
        fmt::format("value of {} bytes is longer than the {} bytes a version holds", value.size(),
                    kMaxVersionValueLen)));
  }
  static_assert(kMaxTableKeyLen <= kMaxInternalKeyLen - kCfIdLen - kSeqTrailerLen);
  if (auto k = check_table_key(key); !k) return k;
  // The commit's log frame states its length in 32 bits too, and holds the record's header
  // besides the key (with its family prefix in the unified layout) and the value: a write that
  // fits a version but not a frame would be copied here only to be refused whole at the commit.
  // The sequence number is not known yet; the commit takes it from `next_seq`, so it is at least
  // the one handed out next, and the commit refuses its frame whole should its number have grown
  // a byte longer meanwhile.
  if (const uint64_t logged =
          record_len(key.size() + (db_->unified ? kCfIdLen : 0), value.size(),
                     db_->next_seq.load(std::memory_order_relaxed), expire_at);
      logged > kMaxFramePayload) {
    return fail(TulmError::too_large(
        fmt::format("write of {} bytes takes {} bytes of a log frame, longer than the {} bytes "
                    "one frame holds",
                    key.size() + value.size(), logged, kMaxFramePayload)));
  }
  if (single_family_ && !writes_.empty() && writes_.front().cf.get() != cf.get()) {
    return fail(TulmError::invalid_args(fmt::format(
        "a transaction cannot write both column family {} and {} in the per-column-family "
        "layout, whose commits are atomic within one column family only; open the database "
        "with unified_memtable",
        writes_.front().cf->name(), cf->name())));
  }
  WriteEntry w;
  w.key_off = arena_.size();
  w.key_len = key.size();
  arena_.append(key);
  w.value_off = arena_.size();
  w.value_len = value.size();
  arena_.append(value);
  w.expire_at = expire_at;
  w.cf = cf;
  w.tombstone = tombstone;
  w.aux = 0;
  w.older = kNoWrite;
  w.hash = 0;
  writes_.push_back(std::move(w));
  return {};
}

Status Txn::put(const ColumnFamilyRef& cf, std::string_view key, std::string_view value,
                Duration ttl) {
  if (finished_) return fail(TulmError::invalid_args("transaction already finished"));
  int64_t expire_at = 0;
  if (!ttl.is_zero()) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (ttl.secs > kMax / 1'000'000'000 || ttl.as_nanos_saturating() > kMax) {
      return fail(TulmError::invalid_args("time to live does not fit in 64-bit nanoseconds"));
    }
    const int64_t ttl_ns = static_cast<int64_t>(ttl.as_nanos_saturating());
    const int64_t now = db_->ctx->now();
    expire_at = now > std::numeric_limits<int64_t>::max() - ttl_ns
                    ? std::numeric_limits<int64_t>::max()
                    : now + ttl_ns;
  }
  return buffer(cf, key, value, expire_at, 0);
}

Status Txn::del(const ColumnFamilyRef& cf, std::string_view key) {
  return buffer(cf, key, {}, 0, 1);
}

Iterator Txn::new_iterator(const ColumnFamilyRef& cf) {
  return new_iterator_bounded(cf, Bound::unbounded(), Bound::unbounded());
}

namespace {

// From this many writes on, an iterator finds its own writes through the ordered runs.
constexpr size_t kOrderedFromWrites = 32;

bool above_lower(const Comparator& cmp, std::string_view k, const Bound& lower) {
  switch (lower.kind) {
    case Bound::Kind::Included:
      return cmp.compare(k, lower.key) >= 0;
    case Bound::Kind::Excluded:
      return cmp.compare(k, lower.key) > 0;
    case Bound::Kind::Unbounded:
      break;
  }
  return true;
}

bool below_upper(const Comparator& cmp, std::string_view k, const Bound& upper) {
  switch (upper.kind) {
    case Bound::Kind::Included:
      return cmp.compare(k, upper.key) <= 0;
    case Bound::Kind::Excluded:
      return cmp.compare(k, upper.key) < 0;
    case Bound::Kind::Unbounded:
      break;
  }
  return true;
}

}  // namespace

inline int Txn::compare_key(const OrderedWrites& f, const OrderedWrite& e, uint64_t head,
                            std::string_view key) const {
  if (!f.bytewise) return f.cmp->compare(key_of(writes_[e.write]), key);
  // Unequal heads differ in a byte both keys have, or one key ends where the other has a nonzero
  // byte: either way they order the keys as their bytes do.
  if (e.head != head) return e.head < head ? -1 : 1;
  return bytewise_compare(key_of(writes_[e.write]), key);
}

void Txn::own_writes_in(const ColumnFamilyRef& cf, const Bound& lower, const Bound& upper,
                        std::vector<uint32_t>& out) {
  const Comparator& cmp = *cf->comparator();
  if (writes_.size() < kOrderedFromWrites || writes_.size() > UINT32_MAX) {
    for (size_t i = 0; i < writes_.size(); ++i) {
      const WriteEntry& w = writes_[i];
      if (w.cf.get() != cf.get()) continue;
      const std::string_view k = key_of(w);
      if (above_lower(cmp, k, lower) && below_upper(cmp, k, upper)) {
        out.push_back(static_cast<uint32_t>(i));
      }
    }
    return;
  }
  // Writes of one family share its comparator; equal keys keep the order they were written in.
  for (; ordered_ < writes_.size(); ++ordered_) {
    const WriteEntry& w = writes_[ordered_];
    const ColumnFamily* family = w.cf.get();
    auto at = std::find_if(ordered_writes_.begin(), ordered_writes_.end(),
                           [&](const OrderedWrites& o) { return o.cf == family; });
    if (at == ordered_writes_.end()) {
      const Comparator* c = family->comparator().get();
      ordered_writes_.push_back(OrderedWrites{family, c, c->is_bytewise(), {}, {}});
      at = std::prev(ordered_writes_.end());
    }
    OrderedWrites& f = *at;
    f.entries.push_back(
        OrderedWrite{common::get_be64_padded(key_of(w), 0), static_cast<uint32_t>(ordered_)});
    f.run_ends.push_back(f.entries.size());
    auto before = [&](const OrderedWrite& a, const OrderedWrite& b) {
      const int r = compare_key(f, a, b.head, key_of(writes_[b.write]));
      return r != 0 ? r < 0 : a.write < b.write;
    };
    for (size_t n = f.run_ends.size(); n >= 2; n = f.run_ends.size()) {
      const size_t from = n >= 3 ? f.run_ends[n - 3] : 0;
      const size_t mid = f.run_ends[n - 2];
      if (mid - from > f.entries.size() - mid) break;
      merge_room_.clear();
      std::merge(f.entries.begin() + from, f.entries.begin() + mid, f.entries.begin() + mid,
                 f.entries.end(), std::back_inserter(merge_room_), before);
      std::copy(merge_room_.begin(), merge_room_.end(), f.entries.begin() + from);
      f.run_ends.pop_back();
      f.run_ends.back() = f.entries.size();
    }
  }
  auto at = std::find_if(ordered_writes_.begin(), ordered_writes_.end(),
                         [&](const OrderedWrites& o) { return o.cf == cf.get(); });
  if (at == ordered_writes_.end()) return;
  const OrderedWrites& f = *at;
  const uint64_t lower_head =
      lower.kind == Bound::Kind::Unbounded ? 0 : common::get_be64_padded(lower.key, 0);
  const uint64_t upper_head =
      upper.kind == Bound::Kind::Unbounded ? 0 : common::get_be64_padded(upper.key, 0);
  // Each run holds a stretch of consecutive writes, the oldest stretch first, so two writes of one
  // key come out in the order they were written.
  size_t run_from = 0;
  for (const size_t run_end : f.run_ends) {
    auto e = f.entries.begin() + run_end;
    auto from = f.entries.begin() + run_from;
    run_from = run_end;
    if (lower.kind != Bound::Kind::Unbounded) {
      from = std::partition_point(from, e, [&](const OrderedWrite& x) {
        return lower.below(compare_key(f, x, lower_head, lower.key));
      });
    }
    for (; from != e; ++from) {
      if (upper.kind != Bound::Kind::Unbounded &&
          upper.above(compare_key(f, *from, upper_head, upper.key))) {
        break;
      }
      out.push_back(from->write);
    }
  }
}

Iterator Txn::new_iterator_bounded(const ColumnFamilyRef& cf, Bound lower, Bound upper) {
  if (finished_) {
    return Iterator::failed(cf->comparator(),
                            TulmError::invalid_args("transaction already finished"));
  }
  const uint64_t seq = read_seq();
  // Only the own writes inside the bounds join the iterator: the iterator never shows a key
  // outside them, and a long transaction (the apply body opens many narrow scans) would otherwise
  // copy all of its writes into a fresh memtable at every scan. Two writes of one key join in the
  // order they were written, so the later wins.
  thread_local std::vector<uint32_t> mine;
  mine.clear();
  own_writes_in(cf, lower, upper, mine);
  std::shared_ptr<Memtable> own;
  if (!mine.empty()) {
    own = Memtable::make(cf->comparator(), /*with_filter=*/false);
    for (uint32_t i : mine) {
      const WriteEntry& w = writes_[i];
      own->put_ref(key_of(w), value_of(w), seq, w.expire_at, w.tombstone != 0, w.aux != 0);
    }
  }
  return cf->new_iterator(seq, std::move(own), std::move(lower), std::move(upper), read_at());
}

Status Txn::commit() {
  if (finished_) return fail(TulmError::invalid_args("transaction already finished"));
  if (auto p = db_->poison->check(); !p) return p;
  finished_ = true;
  if (writes_.empty()) {
    release_snapshot();
    return {};
  }

  // The last write of each distinct key, in the order of each key's first write. The keys are
  // compared where they lie in the arena: a few writes (a typical commit) side by side, more
  // through a table of hashes whose equal entries are then compared.
  ScratchLease lease;
  CommitScratch& scratch = *lease;
  std::vector<size_t>& order = scratch.order;
  order.reserve(writes_.size());
  auto same_key = [&](size_t a, size_t b) {
    return writes_[a].cf.get() == writes_[b].cf.get() && key_of(writes_[a]) == key_of(writes_[b]);
  };
  constexpr size_t kCompareAllUpTo = 16;
  if (writes_.size() <= kCompareAllUpTo) {
    for (size_t i = 0; i < writes_.size(); ++i) {
      size_t k = 0;
      while (k < order.size() && !same_key(order[k], i)) ++k;
      if (k == order.size()) {
        order.push_back(i);
      } else {
        order[k] = i;
      }
    }
  } else {
    // An open-addressed table of positions in `order` (plus one; zero is an empty slot), at most
    // half full, probed by the hash of each write's (family, key): equal hashes are then compared.
    std::vector<size_t>& slots = scratch.slots;
    std::vector<uint64_t>& hashes = scratch.hashes;
    size_t cap = 64;
    while (cap < writes_.size() * 2) cap *= 2;
    slots.assign(cap, 0);
    hashes.clear();
    hashes.reserve(writes_.size());
    const size_t mask = cap - 1;
    for (size_t i = 0; i < writes_.size(); ++i) {
      const uint64_t h =
          i < indexed_ ? writes_[i].hash : write_hash(writes_[i].cf.get(), key_of(writes_[i]));
      size_t at = h & mask;
      for (;; at = (at + 1) & mask) {
        if (slots[at] == 0) break;
        const size_t k = slots[at] - 1;
        if (hashes[k] == h && same_key(order[k], i)) break;
      }
      if (slots[at] == 0) {
        slots[at] = order.size() + 1;
        order.push_back(i);
        hashes.push_back(h);
      } else {
        order[slots[at] - 1] = i;
      }
    }
  }

  std::unique_lock<std::mutex> commit_lock;
  // Every version the store holds carries a number taken from `next_seq` (or raised past at
  // open), so while no number past the snapshot has been taken no key can have changed since:
  // every check below would pass. That is the usual case of a lone writer (the apply thread), and
  // a commit of many keys would otherwise search every memtable and table once per key.
  if (checks_writes()) commit_lock = std::unique_lock(db_->commit_lock);
  if (checks_writes() && db_->next_seq.load(std::memory_order_acquire) > snapshot_ + 1) {
    for (size_t i : order) {
      const auto& w = writes_[i];
      auto seq = w.cf->peek_seq(key_of(w));
      if (!seq) {
        release_snapshot();
        return fail(std::move(seq.error()));
      }
      if (*seq > snapshot_) {
        release_snapshot();
        return fail(TulmError::conflict(
            fmt::format("write-write conflict on key {}", key_list(key_of(w)))));
      }
    }
    if (checks_reads()) {
      for (const auto& rk : read_set_) {
        auto seq = read_cfs_.at(rk.cf)->peek_seq(rk.key);
        if (!seq) {
          release_snapshot();
          return fail(std::move(seq.error()));
        }
        if (*seq > snapshot_) {
          release_snapshot();
          return fail(TulmError::conflict("read-set changed"));
        }
      }
    }
  }

  const uint64_t count = order.size();
  // The store numbers the commit once it admits it; until then a record's seq is its offset.
  SeqBlock seqs{&db_->next_seq, count, std::nullopt};

  Status applied;
  if (db_->unified) {
    // Records grouped by column family (the families in the order of their first write), each
    // group in commit order.
    auto& cfs = scratch.cfs;
    auto& group_of = scratch.group_of;
    auto& n_of = scratch.count;
    cfs.clear();
    n_of.clear();
    group_of.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const ColumnFamily* cf = writes_[order[k]].cf.get();
      size_t g = 0;
      while (g < cfs.size() && cfs[g] != cf) ++g;
      if (g == cfs.size()) {
        cfs.push_back(cf);
        n_of.push_back(0);
      }
      ++n_of[g];
      group_of[k] = g;
    }
    auto& start = scratch.start;
    start.resize(cfs.size());
    size_t at = 0;
    for (size_t g = 0; g < cfs.size(); ++g) {
      start[g] = at;
      at += n_of[g];
      n_of[g] = 0;
    }
    auto& records = scratch.records;
    records.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& w = writes_[order[k]];
      const size_t g = group_of[k];
      records[start[g] + n_of[g]++] =
          RecordRef{key_of(w), value_of(w), k, w.expire_at, w.tombstone, w.aux};
    }
    auto& parts = scratch.parts;
    parts.clear();
    for (size_t g = 0; g < cfs.size(); ++g) {
      parts.push_back(
          CfRecords{cfs[g]->id(), std::span<const RecordRef>(records.data() + start[g], n_of[g])});
    }
    applied = db_->unified->commit(parts, &seqs);
  } else if (std::all_of(order.begin(), order.end(), [&](size_t i) {
               return writes_[i].cf.get() == writes_[order.front()].cf.get();
             })) {
    // One column family, as this layout's buffer() allows: the records in commit order, in the
    // list the thread keeps.
    auto& records = scratch.records;
    records.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& w = writes_[order[k]];
      records[k] = RecordRef{key_of(w), value_of(w), k, w.expire_at, w.tombstone, w.aux};
    }
    applied = writes_[order.front()].cf->apply_commit(records, &seqs);
  } else {
    // Records grouped by column family, each group in commit order.
    std::vector<std::pair<ColumnFamilyRef, std::vector<RecordRef>>> groups;
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& w = writes_[order[k]];
      RecordRef r{key_of(w), value_of(w), k, w.expire_at, w.tombstone, w.aux};
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const auto& grp) { return grp.first.get() == w.cf.get(); });
      if (g == groups.end()) {
        groups.emplace_back(w.cf, std::vector<RecordRef>{r});
      } else {
        g->second.push_back(r);
      }
    }
    // One group only: a second column family is refused when it is first written.
    for (auto& [cf, recs] : groups) {
      applied = cf->apply_commit(recs, &seqs);
      if (!applied) break;
    }
  }

  // Numbers taken are published even when the commit failed after taking them, so that later
  // commits do not wait behind them.
  if (seqs.base) db_->publish_range(*seqs.base, *seqs.base + count);
  if (!applied) {
    if (commit_lock.owns_lock()) commit_lock.unlock();
    release_snapshot();
    return applied;
  }
  uint64_t& floor = t_commit_floor[db_->identity];
  const uint64_t last = *seqs.base + count - 1;
  if (last > floor) floor = last;
  if (commit_lock.owns_lock()) commit_lock.unlock();
  recycle_writes();
  recycle_arena();
  release_snapshot();
  return {};
}

}  // namespace kelvarin::tulmdb
