#include "tulmdb/memtable/memtable.h"

#include <pthread.h>
#include <xxhash.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "common/coding.h"
#include "common/error.h"
#include "common/named_thread.h"

namespace kelvarin::tulmdb {

namespace {

// Internal key bytes built in a per-thread buffer, so that a write or a read does not allocate
// just to search.
std::string_view scratch_ikey(std::string_view user_key, uint64_t seq) {
  thread_local std::string buf;
  buf.clear();
  append_internal_key(buf, user_key, seq);
  return buf;
}

// The user keys of two internal keys whose first two zero-padded words are equal, compared as
// bytes: when both are 16 bytes long or longer those bytes are the same and only the rest can
// differ. The keys of one family in the unified memtable share their first word (the family id)
// and often the next (a shard number, a fixed leading byte), and comparing them from the start
// again was most of the cost of a merge step.
int tied_key_compare(std::string_view a_ikey, std::string_view b_ikey) {
  const std::string_view a = a_ikey.substr(0, a_ikey.size() - kSeqTrailerLen);
  const std::string_view b = b_ikey.substr(0, b_ikey.size() - kSeqTrailerLen);
  constexpr size_t kKnown = 16;
  if (a.size() >= kKnown && b.size() >= kKnown) {
    return bytewise_compare(a.substr(kKnown), b.substr(kKnown));
  }
  return bytewise_compare(a, b);
}

// The first eight bytes of a key, zero-padded, as a big-endian number.
uint64_t prefix8(std::string_view k) {
  if (k.size() >= 8) return common::get_be64(k.data());
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < k.size() ? static_cast<uint8_t>(k[i]) : 0);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shard fill helpers

namespace {

// Threads that insert some shards of one large batch while the committing thread inserts the
// others: the shards are independent skip maps, so a bulk commit's thousands of records need not
// go in one after the other, and the commit holds the store's writers back for that long. One
// batch at a time has them; a commit that finds them taken inserts its shards alone. Started on
// first use, never stopped. A forked child never uses them: the threads stay in the parent.
class ShardFill {
 public:
  static constexpr int kHelpers = 3;

  static ShardFill& instance() {
    static ShardFill* fill = new ShardFill;
    return *fill;
  }

  // Calls fn(i) once for each i below n, on the helpers and on the calling thread, and returns
  // once every call has returned; false, calling nothing, when another batch holds the helpers.
  template <typename Fn>
  bool run(size_t n, Fn& fn) {
    if (forked_child().load(std::memory_order_relaxed)) return false;
    std::unique_lock held(run_mu_, std::try_to_lock);
    if (!held.owns_lock()) return false;
    Job job{&fn, &call<Fn>, n};
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    work(job);
    // No helper joins once the job is withdrawn; those that joined finish what they took.
    std::unique_lock lock(mu_);
    job_ = nullptr;
    left_.wait(lock, [&] { return job.helpers == 0; });
    return true;
  }

 private:
  struct Job {
    void* fn;
    void (*invoke)(void*, size_t);
    size_t n;
    std::atomic<size_t> next{0};
    int helpers = 0;  // under mu_
  };

  template <typename Fn>
  static void call(void* fn, size_t i) {
    (*static_cast<Fn*>(fn))(i);
  }

  static std::atomic<bool>& forked_child() {
    static std::atomic<bool> forked{false};
    return forked;
  }

  ShardFill() {
    ::pthread_atfork(nullptr, nullptr, [] { forked_child().store(true); });
    for (int i = 0; i < kHelpers; ++i) {
      common::spawn_named_or_abort("tulm-memfill", "spawn memtable fill helper", [this] {
        serve();
      }).detach();
    }
  }

  static void work(Job& job) {
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.n;) {
      job.invoke(job.fn, i);
    }
  }

  void serve() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return job_ != nullptr && generation_ != seen; });
      seen = generation_;
      Job& job = *job_;
      ++job.helpers;
      lock.unlock();
      work(job);
      lock.lock();
      if (--job.helpers == 0) left_.notify_all();
    }
  }

  std::mutex run_mu_;  // held by the batch that has the helpers
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable left_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
};

// A batch at least this large has its shards inserted by the helpers too: below it, waking them
// costs about what they would save.
constexpr size_t kSharedFillRecords = 512;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

MemFilter::MemFilter() : words_(new std::atomic<uint64_t>[kWords]) {
  for (size_t i = 0; i < kWords; ++i) words_[i].store(0, std::memory_order_relaxed);
}

namespace {
inline size_t filter_word(uint64_t h) { return (h >> 24) & 0xFFFF; }
inline uint64_t filter_mask(uint64_t h) {
  return (1ULL << (h & 63)) | (1ULL << ((h >> 6) & 63)) | (1ULL << ((h >> 12) & 63)) |
         (1ULL << ((h >> 18) & 63));
}
}  // namespace

void MemFilter::add(uint64_t h) {
  auto& w = words_[filter_word(h)];
  uint64_t mask = filter_mask(h);
  if ((w.load(std::memory_order_relaxed) & mask) != mask) {
    w.fetch_or(mask, std::memory_order_relaxed);
  }
}

bool MemFilter::may_contain(uint64_t h) const {
  uint64_t mask = filter_mask(h);
  return (words_[filter_word(h)].load(std::memory_order_relaxed) & mask) == mask;
}

// ---------------------------------------------------------------------------------------------
// Memtable

Memtable::Memtable(std::shared_ptr<const Comparator> cmp, bool with_filter)
    : cmp_(std::move(cmp)),
      bytewise_(cmp_ == nullptr || cmp_->is_bytewise()),
      filtered_(with_filter) {
  if (cmp_ == nullptr) cmp_ = std::make_shared<Bytewise>();
  fold_case_ = cmp_->name() == "case_insensitive";
  for (auto& s : shards_) s = std::make_unique<SkipMap>(bytewise_ ? nullptr : cmp_.get());
}

uint64_t Memtable::hash_key(std::string_view key) const {
  if (!fold_case_) return XXH3_64bits(key.data(), key.size());
  thread_local std::string folded;
  folded.assign(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return XXH3_64bits(folded.data(), folded.size());
}

MemFilter& Memtable::filter() {
  if (const MemFilter* f = filter_if_ready()) return *const_cast<MemFilter*>(f);
  std::call_once(filter_once_, [this] {
    filter_ = std::make_unique<MemFilter>();
    filter_ptr_.store(filter_.get(), std::memory_order_release);
  });
  return *filter_;
}

namespace {
uint8_t val_flags(int64_t expire_at, bool tombstone, bool aux) {
  return static_cast<uint8_t>((tombstone ? kFlagTombstone : 0) |
                              (expire_at != 0 ? kFlagExpire : 0) | (aux ? kFlagAux : 0));
}
}  // namespace

uint32_t Memtable::shards_with_prefix(uint64_t prefix) const {
  const uint64_t bit = prefix_bit(prefix);
  uint32_t set = 0;
  for (size_t i = 0; i < kShards; ++i) {
    if ((prefix_bits_[i].load(std::memory_order_acquire) & bit) != 0) set |= uint32_t{1} << i;
  }
  return set;
}

void Memtable::note_prefix(size_t shard, std::string_view key) {
  // Whoever can reach the version also sees its bit.
  const uint64_t bit = prefix_bit(prefix8(key));
  if ((prefix_bits_[shard].load(std::memory_order_relaxed) & bit) == 0) {
    prefix_bits_[shard].fetch_or(bit, std::memory_order_release);
  }
}

void Memtable::insert_one(size_t shard, std::string_view key, std::string_view value, uint64_t seq,
                          int64_t expire_at, bool tombstone, bool aux, SkipMap::Fingers* fingers) {
  note_prefix(shard, key);
  // Most keys are short: their internal key is built on the stack, which the insertion copies
  // into its node anyway.
  constexpr size_t kStackKey = 256;
  if (key.size() <= kStackKey - kSeqTrailerLen) {
    char buf[kStackKey];
    if (!key.empty()) std::memcpy(buf, key.data(), key.size());
    common::store_be64(buf + key.size(), ~seq);
    shards_[shard]->insert(std::string_view(buf, key.size() + kSeqTrailerLen), value, expire_at,
                           val_flags(expire_at, tombstone, aux), fingers);
    return;
  }
  shards_[shard]->insert(scratch_ikey(key, seq), value, expire_at,
                         val_flags(expire_at, tombstone, aux), fingers);
}

void Memtable::raise_max_seq(uint64_t seq) {
  uint64_t cur = max_seq_.load(std::memory_order_relaxed);
  while (seq > cur && !max_seq_.compare_exchange_weak(cur, seq, std::memory_order_relaxed)) {
  }
}

// The bytes are copied into the shard's arena either way.
void Memtable::put(std::string_view key, std::string value, uint64_t seq, int64_t expire_at,
                   bool tombstone, bool aux) {
  put_ref(key, value, seq, expire_at, tombstone, aux);
}

void Memtable::put_ref(std::string_view key, std::string_view value, uint64_t seq,
                       int64_t expire_at, bool tombstone, bool aux) {
  uint64_t h = hash_key(key);
  if (filtered_) filter().add(h);
  uint64_t charge = key.size() + value.size() + kEntryOverhead;
  // Raised before the version is reachable: a point read passes over a memtable whose highest
  // sequence cannot beat what it already found, and must never see a version above it.
  raise_max_seq(seq);
  insert_one(shard_of_hash(h), key, value, seq, expire_at, tombstone, aux);
  approximate_size_.fetch_add(charge, std::memory_order_relaxed);
  entries_.fetch_add(1, std::memory_order_relaxed);
}

void Memtable::put_batch(std::span<const RecordRef> records) {
  if (records.empty()) return;
  if (records.size() == 1) {
    const RecordRef& r = records[0];
    put_ref(r.key, r.value, r.seq, r.expire_at, r.tombstone != 0, r.aux != 0);
    return;
  }
  MemFilter* f = filtered_ ? &filter() : nullptr;
  const size_t n = records.size();
  // Most commits carry a handful of records: their shards and order stay on the stack.
  constexpr size_t kOnStack = 64;
  std::array<uint8_t, kOnStack> shard_stack;
  std::array<uint32_t, kOnStack> order_stack;
  std::vector<uint8_t> shard_heap;
  std::vector<uint32_t> order_heap;
  if (n > kOnStack) {
    shard_heap.resize(n);
    order_heap.resize(n);
  }
  uint8_t* const shard_of = n > kOnStack ? shard_heap.data() : shard_stack.data();
  uint32_t* const order = n > kOnStack ? order_heap.data() : order_stack.data();
  std::array<size_t, kShards + 1> start{};
  uint64_t charge = 0;
  uint64_t top_seq = 0;
  // A batch the helpers may share leaves each key's filter bits to the thread that inserts it:
  // the filter's words are spread over half a megabyte, and setting them one after the other
  // waited out a cache miss per key before any insert began.
  const bool shared = n >= kSharedFillRecords;
  std::vector<uint64_t> hashes;
  if (shared) hashes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t h = hash_key(records[i].key);
    if (shared) {
      hashes[i] = h;
    } else if (f != nullptr) {
      f->add(h);
    }
    shard_of[i] = static_cast<uint8_t>(shard_of_hash(h));
    ++start[shard_of[i] + 1];
    charge += records[i].key.size() + records[i].value.size() + kEntryOverhead;
    if (records[i].seq > top_seq) top_seq = records[i].seq;
  }
  // A stable counting sort of the record indices by shard.
  for (size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
  std::array<size_t, kShards> fill{};
  for (size_t s = 0; s < kShards; ++s) fill[s] = start[s];
  for (size_t i = 0; i < n; ++i) order[fill[shard_of[i]]++] = static_cast<uint32_t>(i);

  raise_max_seq(top_seq);  // before any version is reachable, as in put_ref
  // A shard's records are inserted one after the other, in a large batch most of them a little
  // above one of the last few inserted there: their searches start from those. A shard given
  // only a few records gains nothing from keeping fingers.
  constexpr size_t kFingeredRun = 8;
  SkipMap::Fingers fingers;
  // The records of the other shards (a usual commit's, a handful, mostly one per shard) have
  // their places searched for together, a group at a time, and are then inserted there: one
  // search after another, each waited out its own cache misses, and those searches were the
  // larger part of a small commit's time in the memtable.
  constexpr size_t kPlacedAtOnce = 16;
  constexpr size_t kPlacedKeyBytes = 2048;
  SkipMap::PlacedInsert inserts[kPlacedAtOnce];
  SkipMap::Placement places[kPlacedAtOnce];
  char ikey_bytes[kPlacedKeyBytes];
  size_t placed = 0, ikey_used = 0;
  auto insert_placed = [&] {
    SkipMap::place_many(inserts, placed, places);
    for (size_t j = 0; j < placed; ++j) SkipMap::insert_placed(inserts[j], places[j]);
    placed = 0;
    ikey_used = 0;
  };
  if (shared) {
    // Each shard wholly on one thread, its records in their order, so the later of two equal
    // versions still lands last; a key's filter bits are set before its version is linked.
    auto fill_shard = [&](size_t s) {
      SkipMap::Fingers own;
      for (size_t k = start[s]; k < start[s + 1]; ++k) {
        const RecordRef& r = records[order[k]];
        if (f != nullptr) f->add(hashes[order[k]]);
        insert_one(s, r.key, r.value, r.seq, r.expire_at, r.tombstone != 0, r.aux != 0, &own);
      }
    };
    if (ShardFill::instance().run(kShards, fill_shard)) {
      approximate_size_.fetch_add(charge, std::memory_order_relaxed);
      entries_.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    if (f != nullptr) {
      for (uint64_t h : hashes) f->add(h);
    }
  }
  for (size_t s = 0; s < kShards; ++s) {
    if (start[s + 1] - start[s] >= kFingeredRun) {
      fingers.clear();
      for (size_t k = start[s]; k < start[s + 1]; ++k) {
        const RecordRef& r = records[order[k]];
        insert_one(s, r.key, r.value, r.seq, r.expire_at, r.tombstone != 0, r.aux != 0, &fingers);
      }
      continue;
    }
    for (size_t k = start[s]; k < start[s + 1]; ++k) {
      const RecordRef& r = records[order[k]];
      const size_t len = r.key.size() + kSeqTrailerLen;
      if (len > kPlacedKeyBytes - ikey_used && placed > 0) insert_placed();
      if (len > kPlacedKeyBytes) {
        insert_one(s, r.key, r.value, r.seq, r.expire_at, r.tombstone != 0, r.aux != 0);
        continue;
      }
      note_prefix(s, r.key);
      char* at = ikey_bytes + ikey_used;
      if (!r.key.empty()) std::memcpy(at, r.key.data(), r.key.size());
      common::store_be64(at + r.key.size(), ~r.seq);
      inserts[placed] =
          SkipMap::PlacedInsert{shards_[s].get(), std::string_view(at, len), r.value, r.expire_at,
                                val_flags(r.expire_at, r.tombstone != 0, r.aux != 0)};
      ++placed;
      ikey_used += len;
      if (placed == kPlacedAtOnce) insert_placed();
    }
  }
  if (placed > 0) insert_placed();
  approximate_size_.fetch_add(charge, std::memory_order_relaxed);
  entries_.fetch_add(n, std::memory_order_relaxed);
}

MemLookup Memtable::get(std::string_view key, uint64_t read_seq, int64_t now) const {
  if (entries() == 0) return MemLookup{};
  return get(key, hash_key(key), read_seq, now);
}

MemLookup Memtable::get(std::string_view key, uint64_t h, uint64_t read_seq, int64_t now) const {
  MemLookup out;
  if (entries() == 0) return out;
  if (filtered_) {
    const MemFilter* f = filter_if_ready();
    if (f == nullptr || !f->may_contain(h)) return out;
  }

  const SkipMap::Node* n =
      shards_[shard_of_hash(h)]->lower_bound(scratch_ikey(key, read_seq), true);
  if (n == nullptr) return out;
  if (cmp_->compare(n->user_key_bytes(), key) != 0) return out;
  const Val* v = n->val();
  out.found = true;
  out.seq = n->seq();
  bool live = (v->flags & kFlagTombstone) == 0 && (v->expire_at == 0 || v->expire_at > now);
  if (live) {
    out.value = v->value();
  } else {
    out.deleted = true;
  }
  return out;
}

std::vector<Entry> Memtable::snapshot() const {
  std::vector<Entry> out;
  out.reserve(entries());
  for_each([&](const VersionView& v) {
    out.push_back(
        Entry{std::string(v.key), std::string(v.value), v.seq, v.expire_at, v.tombstone, v.aux});
    return true;
  });
  return out;
}

bool Memtable::for_each(const std::function<bool(const VersionView&)>& fn) const {
  // The shards are each in order already: merge them instead of sorting. A tie between shards
  // (two user keys the comparator calls equal, at one sequence) keeps the lower shard first.
  //
  // A bytewise merge keeps each shard's first 32 bytes of user key as four big-endian words
  // (zero-padded), read once per step, and compares whole keys only when all four are equal: two
  // words that differ order their keys as the bytes do (a key that ends first pads with zeros
  // below the other's byte). The unified memtable's keys of one family share their family id and
  // often more (a shard number, a fixed first byte), and comparing them from the start each time
  // was most of a flush's walk.
  struct Cur {
    const SkipMap::Node* node = nullptr;
    std::string_view ikey;
    std::array<uint64_t, 4> w{};
  };
  std::array<Cur, kShards> cur{};
  const bool bytewise = bytewise_;
  auto load = [bytewise](Cur& c) {
    c.ikey = c.node->ikey();
    if (!bytewise) return;
    const std::string_view u = c.ikey.substr(0, c.ikey.size() - kSeqTrailerLen);
    for (size_t k = 0; k < c.w.size(); ++k) c.w[k] = common::get_be64_padded(u, 8 * k);
  };
  std::vector<uint8_t> heap;
  for (size_t s = 0; s < kShards; ++s) {
    cur[s].node = shards_[s]->first();
    if (cur[s].node == nullptr) continue;
    load(cur[s]);
    heap.push_back(static_cast<uint8_t>(s));
  }
  const Comparator* cmp = bytewise ? nullptr : cmp_.get();
  auto less = [&](uint8_t a, uint8_t b) {
    const Cur& ca = cur[a];
    const Cur& cb = cur[b];
    if (bytewise) {
      for (size_t k = 0; k < ca.w.size(); ++k) {
        if (ca.w[k] != cb.w[k]) return ca.w[k] < cb.w[k];
      }
    }
    int c = compare_internal_keys(cmp, ca.ikey, cb.ikey);
    return c < 0 || (c == 0 && a < b);
  };
  // As MemMerge::heap_down: down along the smaller children to a leaf, then back up to where
  // the moved shard belongs. The next key of the shard just taken mostly belongs deep (the shards
  // are filled by hash), where this costs one comparison a level instead of two. The order is a
  // strict one (ties go by shard), so the merge gives what the one-pass sift-down gave.
  auto sift = [&](size_t i) {
    const size_t n = heap.size();
    const uint8_t x = heap[i];
    size_t j = i;
    for (;;) {
      size_t c = 2 * j + 1;
      if (c >= n) break;
      if (c + 1 < n && less(heap[c + 1], heap[c])) ++c;
      heap[j] = heap[c];
      j = c;
    }
    while (j > i) {
      const size_t p = (j - 1) / 2;
      if (!less(x, heap[p])) break;
      heap[j] = heap[p];
      j = p;
    }
    heap[j] = x;
  };
  for (size_t i = heap.size() / 2; i-- > 0;) sift(i);
  while (!heap.empty()) {
    uint8_t s = heap[0];
    const SkipMap::Node* n = cur[s].node;
    const Val* v = n->val();
    const VersionView view{n->user_key(),
                           v->value(),
                           n->seq(),
                           v->expire_at,
                           (v->flags & kFlagTombstone) != 0,
                           (v->flags & kFlagAux) != 0};
    if (!fn(view)) return false;
    cur[s].node = n->next();
    if (cur[s].node == nullptr) {
      heap[0] = heap.back();
      heap.pop_back();
    } else {
      load(cur[s]);
    }
    if (!heap.empty()) sift(0);
  }
  return true;
}

LazyMemIter Memtable::iter(const std::shared_ptr<Memtable>& self) { return LazyMemIter(self); }

// ---------------------------------------------------------------------------------------------
// MemMerge

MemMerge::MemMerge(const Memtable& mem) : cmp_(mem.comparator().get()), bytewise_(mem.bytewise()) {
  for (size_t i = 0; i < Memtable::kShards; ++i) {
    sources_[i] = Source{};
    sources_[i].map = &mem.shard(i);
  }
}

void MemMerge::load(size_t i) {
  Source& s = sources_[i];
  s.ikey = s.cur->ikey();
  if (s.ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  if (!bytewise_) return;
  const std::string_view u = s.ikey.substr(0, s.ikey.size() - kSeqTrailerLen);
  s.w0 = common::get_be64_padded(u, 0);
  s.w1 = common::get_be64_padded(u, 8);
  s.trailer = common::get_be64(s.ikey.data() + u.size());
}

bool MemMerge::before(size_t a, size_t b) const {
  const Source& sa = sources_[a];
  const Source& sb = sources_[b];
  int c;
  if (bytewise_) {
    // Two zero-padded words that differ order the keys as a byte comparison does (a key that
    // ends first pads with zeros below the other's nonzero byte); the first is the prefix
    // comparison, the second settles keys that share their first eight bytes without a loop.
    if (sa.w0 != sb.w0) {
      c = sa.w0 < sb.w0 ? -1 : 1;
    } else if (sa.w1 != sb.w1) {
      c = sa.w1 < sb.w1 ? -1 : 1;
    } else {
      c = tied_key_compare(sa.ikey, sb.ikey);
      // Complemented big-endian trailers: a smaller number is a newer version.
      if (c == 0) c = sa.trailer < sb.trailer ? -1 : (sa.trailer > sb.trailer ? 1 : 0);
    }
  } else {
    std::string_view ua = ikey_user_key(sa.ikey), ub = ikey_user_key(sb.ikey);
    c = cmp_->compare(ua, ub);
    if (c == 0)
      c = std::memcmp(sa.ikey.data() + ua.size(), sb.ikey.data() + ub.size(), kSeqTrailerLen);
  }
  return direction_ > 0 ? c < 0 : c > 0;
}

// The sift-down in two passes: along the smaller children down to a leaf (one comparison per
// level), then back up to where the moved source belongs. The sources' current keys are distinct
// (all versions of a user key sit in one shard), so this ends in the arrangement the one-pass
// sift-down gives, with fewer comparisons when the source sinks deep, as it mostly does in a
// merge of shards filled by hash.
void MemMerge::heap_down(size_t i) {
  const size_t n = heap_.size();
  const uint8_t x = heap_[i];
  size_t j = i;
  for (;;) {
    size_t c = 2 * j + 1;
    if (c >= n) break;
    if (c + 1 < n && before(heap_[c + 1], heap_[c])) ++c;
    heap_[j] = heap_[c];
    j = c;
  }
  while (j > i) {
    const size_t p = (j - 1) / 2;
    if (!before(x, heap_[p])) break;
    heap_[j] = heap_[p];
    j = p;
  }
  heap_[j] = x;
}

void MemMerge::rebuild() {
  heap_.clear();
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].cur != nullptr) {
      load(i);
      heap_.push_back(static_cast<uint8_t>(i));
    }
  }
  for (size_t i = heap_.size() / 2; i-- > 0;) heap_down(i);
}

void MemMerge::position_all(std::string_view ikey, bool lower, bool inclusive) {
  // Only the shards taking part are searched; the others are left empty.
  std::array<const SkipMap*, Memtable::kShards> maps;
  std::array<const SkipMap::Node*, Memtable::kShards> found;
  std::array<uint8_t, Memtable::kShards> which;
  size_t n = 0;
  for (size_t i = 0; i < sources_.size(); ++i) {
    sources_[i].cur = nullptr;
    if ((shards_ >> i & 1) == 0) continue;
    maps[n] = sources_[i].map;
    which[n++] = static_cast<uint8_t>(i);
  }
  if (n == 0) return;
  if (lower) {
    SkipMap::lower_bound_many(maps.data(), n, ikey, inclusive, found.data());
  } else {
    SkipMap::upper_bound_many(maps.data(), n, ikey, inclusive, found.data());
  }
  for (size_t k = 0; k < n; ++k) sources_[which[k]].cur = found[k];
}

const SkipMap::Node* MemMerge::top() const {
  if (heap_.empty()) KV_FATAL("memtable cursor read while not valid");
  return sources_[heap_[0]].cur;
}

void MemMerge::drop_above_limit() {
  if (!has_upper_) return;
  for (auto& s : sources_) {
    if (s.cur == nullptr) continue;
    const std::string_view k = s.cur->user_key();
    const int c = bytewise_ ? bytewise_compare(k, upper_) : cmp_->compare(k, upper_);
    if (c > 0 || (c == 0 && !upper_inclusive_)) s.cur = nullptr;
  }
}

void MemMerge::seek_to_first() {
  for (size_t i = 0; i < sources_.size(); ++i) {
    sources_[i].cur = (shards_ >> i & 1) != 0 ? sources_[i].map->first() : nullptr;
  }
  drop_above_limit();
  direction_ = 1;
  rebuild();
}

void MemMerge::seek_to_last() {
  for (size_t i = 0; i < sources_.size(); ++i) {
    sources_[i].cur = (shards_ >> i & 1) != 0 ? sources_[i].map->last() : nullptr;
  }
  direction_ = -1;
  rebuild();
}

namespace {

// The internal key of (key, seq), on the stack when it is short (the common case), else in
// `heap`.
class IkeyBuf {
 public:
  IkeyBuf(std::string_view key, uint64_t seq) {
    if (key.size() + kSeqTrailerLen <= sizeof(local_)) {
      std::memcpy(local_, key.data(), key.size());
      common::store_be64(local_ + key.size(), ~seq);
      view_ = std::string_view(local_, key.size() + kSeqTrailerLen);
    } else {
      heap_ = make_internal_key(key, seq);
      view_ = heap_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char local_[128];
  std::string heap_;
  std::string_view view_;
};

}  // namespace

void MemMerge::seek_ge(std::string_view key, uint64_t seq) {
  const IkeyBuf ikey(key, seq);
  position_all(ikey.view(), /*lower=*/true, /*inclusive=*/true);
  drop_above_limit();
  direction_ = 1;
  rebuild();
}

void MemMerge::seek_le(std::string_view key, uint64_t seq) {
  const IkeyBuf ikey(key, seq);
  position_all(ikey.view(), /*lower=*/false, /*inclusive=*/true);
  direction_ = -1;
  rebuild();
}

void MemMerge::next() {
  if (!valid()) return;
  size_t t = heap_[0];
  if (direction_ > 0) {
    sources_[t].cur = sources_[t].cur->next();
    if (sources_[t].cur == nullptr) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    } else {
      load(t);
    }
    if (!heap_.empty()) heap_down(0);
    return;
  }
  // Node keys live as long as the memtable. The top's own source lands on the entry after the
  // current one, as the others do.
  position_all(sources_[t].cur->ikey(), /*lower=*/true, /*inclusive=*/false);
  direction_ = 1;
  rebuild();
}

void MemMerge::skip_past(uint64_t seq) {
  if (!valid()) return;
  if (direction_ < 0) {
    next();
    return;
  }
  const size_t t = heap_[0];
  Source& s = sources_[t];
  const IkeyBuf ikey(s.cur->user_key(), seq);
  // The other shards stand past the current entry, and so past (key, seq) too, or hold nothing
  // of the key: they stay where they are.
  s.cur = s.map->lower_bound(ikey.view(), /*inclusive=*/false);
  if (s.cur == nullptr) {
    heap_[0] = heap_.back();
    heap_.pop_back();
  } else {
    load(t);
  }
  if (!heap_.empty()) heap_down(0);
}

void MemMerge::prev() {
  if (!valid()) return;
  size_t t = heap_[0];
  if (direction_ < 0) {
    sources_[t].cur = sources_[t].map->prev(sources_[t].cur);
    if (sources_[t].cur == nullptr) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    } else {
      load(t);
    }
    if (!heap_.empty()) heap_down(0);
    return;
  }
  // The top's own source lands on the entry before the current one, as the others do.
  position_all(sources_[t].cur->ikey(), /*lower=*/false, /*inclusive=*/false);
  direction_ = -1;
  rebuild();
}

std::string_view MemMerge::user_key() const { return top()->user_key(); }
uint64_t MemMerge::seq() const { return top()->seq(); }
std::string_view MemMerge::internal_key() const { return top()->ikey(); }

ValView MemMerge::val() const {
  const Val* v = top()->val();
  return ValView{v->value(), v->expire_at, v->flags};
}

std::vector<std::shared_ptr<Memtable>> ReplaySplit::split(std::shared_ptr<Memtable> mem,
                                                          uint64_t budget) {
  uint64_t total = 0;
  for (const auto& f : frames_) total += f.second;
  if (total <= budget) {
    // The usual open: everything fits one memtable, in whatever order the logs came.
    frames_.clear();
    mem->charge_table_index(total, UINT64_MAX);
    return {std::move(mem)};
  }
  std::sort(frames_.begin(), frames_.end());
  // The first sequence of every memtable but the first, and what each memtable is charged.
  std::vector<uint64_t> starts;
  std::vector<uint64_t> charges{0};
  for (const auto& [first, charge] : frames_) {
    if (charges.back() != 0 && (charge > budget || charges.back() > budget - charge)) {
      starts.push_back(first);
      charges.push_back(0);
    }
    charges.back() += charge;
  }
  frames_.clear();
  if (starts.empty()) {
    mem->charge_table_index(charges.back(), UINT64_MAX);
    return {std::move(mem)};
  }
  std::vector<std::shared_ptr<Memtable>> out;
  out.reserve(charges.size());
  for (uint64_t charge : charges) {
    out.push_back(Memtable::make(mem->comparator()));
    out.back()->charge_table_index(charge, UINT64_MAX);
  }
  mem->for_each([&](const Memtable::VersionView& v) {
    const auto at = std::upper_bound(starts.begin(), starts.end(), v.seq) - starts.begin();
    out[static_cast<size_t>(at)]->put_ref(v.key, v.value, v.seq, v.expire_at, v.tombstone, v.aux);
    return true;
  });
  return out;
}

}  // namespace kelvarin::tulmdb
