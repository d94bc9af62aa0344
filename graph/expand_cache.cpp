#include "graph/expand_cache.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "storage/budget.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::graph {

namespace {

// Rough heap cost of held answers: the bound is about memory, not exact bytes.
constexpr size_t kEntryOverhead = 96;
constexpr size_t kRecordOverhead = 160;

// A transaction whose reads all see the snapshot taken at its begin.
bool reads_fixed_snapshot(const tulmdb::Txn& txn) {
  return txn.isolation() >= tulmdb::Isolation::RepeatableRead;
}

}  // namespace

// An answer held under a key, and how many bytes it is taken to cost.
struct ExpandCache::Held {
  Held(std::shared_ptr<const void> a, size_t c) : answer(std::move(a)), cost(c) {}
  // Moved only when the map grows, under its part's lock: no reader marks it meanwhile.
  Held(Held&& o) noexcept
      : answer(std::move(o.answer)), cost(o.cost), used(o.used.load(std::memory_order_relaxed)) {}
  Held& operator=(Held&& o) noexcept {
    answer = std::move(o.answer);
    cost = o.cost;
    used.store(o.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  std::shared_ptr<const void> answer;
  size_t cost;
  // Served since the last sweep over the held answers.
  mutable std::atomic<bool> used{false};
};

// Open addressing: a lookup is one probe of a flat array in the common case, where a map of
// nodes chased a pointer per bucket and divided by a prime per hash.
struct ExpandCache::Answers : absl::flat_hash_map<Key, Held, KeyHash> {};

// The answers held for one database, all read at `snapshot`.
struct ExpandCache::Db {
  // Identifies the database by its shared state's owner, which stays allocated while this weak
  // reference lives, so a database opened later at the same address is never taken for it.
  std::weak_ptr<tulmdb::DbInner> db;
  uint64_t snapshot = 0;
  size_t bytes = 0;
  Answers answers;
  // Where the last sweep over `answers` stopped. The next one goes on from there, so that every
  // answer gets as long between sweeps as any other, and a sweep passes only the answers it
  // needs to, not the whole map.
  std::optional<Key> hand;

  // The held answer under `key`, marked as used; null when none is held.
  std::shared_ptr<const void> serve(const Key& key) const {
    auto at = answers.find(key);
    if (at == answers.end()) return nullptr;
    return mark(at->second);
  }

  // A held answer, marked as used.
  static std::shared_ptr<const void> mark(const Held& held) {
    // Readers on many threads serve the same answers: write the mark only when it changes.
    if (!held.used.load(std::memory_order_relaxed)) {
      held.used.store(true, std::memory_order_relaxed);
    }
    return held.answer;
  }

  bool is(const std::shared_ptr<tulmdb::DbInner>& other) const {
    return !db.owner_before(other) && !other.owner_before(db);
  }
};

// The lock, then the first database's answers in the lines right after it: a lookup reads the
// lock, the database's identity and snapshot and its map's header from lines asked for together,
// where a list of databases apart from the lock made each lookup wait for the list's block once
// the lock was taken. A process mostly serves one store; with more, the part's list of them goes
// on the heap.
struct alignas(64) ExpandCache::Part {
  std::shared_mutex mu;
  // Guarded by `mu`.
  absl::InlinedVector<Db, 1> dbs;
  // Asks for the lines a lookup reads before it takes the lock.
  void prefetch() const {
    for (size_t at = 0; at < sizeof(Part); at += 64) {
      __builtin_prefetch(reinterpret_cast<const char*>(this) + at, 1, 3);
    }
  }
};

size_t ExpandCache::KeyHash::operator()(const Key& k) const {
  // The key as three words and its last byte, each multiplied by its own odd constant, then
  // mixed so that the high bits (the probe's start) and the low bits (the tag compared first)
  // both depend on all of them: a byte at a time, the 25 multiplications depended on each other.
  uint64_t w[3];
  std::memcpy(w, k.b.data(), sizeof w);
  uint64_t h = (w[0] * 0x9E3779B97F4A7C15ULL) ^ (w[1] * 0xC2B2AE3D27D4EB4FULL) ^
               (w[2] * 0x165667B19E3779F9ULL) ^ k.b[24];
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

bool ExpandCache::Key::operator==(const Key& o) const {
  uint64_t a[3];
  uint64_t c[3];
  std::memcpy(a, b.data(), sizeof a);
  std::memcpy(c, o.b.data(), sizeof c);
  return ((a[0] ^ c[0]) | (a[1] ^ c[1]) | (a[2] ^ c[2])) == 0 && b[24] == o.b[24];
}

ExpandCache::Key ExpandCache::make_key(uint8_t kind, uint32_t shard, const Uuid16& node) {
  Key k;
  k.b[0] = kind;
  for (int i = 0; i < 4; ++i) k.b[1 + i] = static_cast<uint8_t>(shard >> (8 * (3 - i)));
  std::copy_n(node.bytes().begin(), Uuid16::kSize, k.b.begin() + 5);
  return k;
}

ExpandCache::Key ExpandCache::node_key(uint32_t shard, const Uuid16& node) {
  return make_key('n', shard, node);
}

ExpandCache::Key ExpandCache::adjacency_key(uint8_t kind, uint32_t shard, const Uuid16& node,
                                            std::optional<uint16_t> etype, Direction direction) {
  Key key = make_key(kind, shard, node);
  key.b[21] = static_cast<uint8_t>(direction);
  key.b[22] = etype ? 1 : 0;
  key.b[23] = static_cast<uint8_t>(etype.value_or(0) >> 8);
  key.b[24] = static_cast<uint8_t>(etype.value_or(0) & 0xFF);
  return key;
}

ExpandCache::ExpandCache(size_t max_bytes)
    : max_bytes_(max_bytes), parts_(std::make_unique<Part[]>(kParts)) {}
ExpandCache::~ExpandCache() = default;

size_t ExpandCache::shared_max_bytes(const storage::MemoryBudget& budget) {
  return std::max<size_t>(kDefaultMaxBytes, budget.budget_bytes / 10);
}

ExpandCache& ExpandCache::shared() {
  static auto* cache = new ExpandCache(shared_max_bytes(storage::memory_budget::global()));
  return *cache;
}

size_t ExpandCache::part_of(const Key& key) {
  // Bits the map's own probe does not start from, so that a part's keys still spread over its
  // map.
  return (KeyHash{}(key) >> 40) & (kParts - 1);
}

ExpandCache::Stripe& ExpandCache::stripe() const {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripes_[mine];
}

uint64_t ExpandCache::hits() const {
  uint64_t n = 0;
  for (const auto& s : stripes_) n += s.hits.load(std::memory_order_relaxed);
  return n;
}
uint64_t ExpandCache::misses() const {
  uint64_t n = 0;
  for (const auto& s : stripes_) n += s.misses.load(std::memory_order_relaxed);
  return n;
}
size_t ExpandCache::bytes() const { return bytes_.load(std::memory_order_relaxed); }

std::shared_ptr<const void> ExpandCache::find(const storage::Store& store, uint64_t snapshot,
                                              const Key& key) {
  const auto& inner = store.database().inner();
  Part& part = parts_[part_of(key)];
  std::shared_lock lock(part.mu);
  for (const Db& d : part.dbs) {
    if (!d.is(inner)) continue;
    if (d.snapshot != snapshot) return nullptr;
    return d.serve(key);
  }
  return nullptr;
}

void ExpandCache::keep(const storage::Store& store, uint64_t snapshot, const Key& key,
                       std::shared_ptr<const void> answer, size_t cost) {
  Kept one{key, std::move(answer), cost};
  keep_all(store, snapshot, std::span<Kept>(&one, 1));
}

template <typename PartOf>
void ExpandCache::group_by_part(size_t n, PartOf&& part_of, std::vector<uint32_t>& order,
                                std::array<uint32_t, kParts + 1>& from,
                                std::vector<uint32_t>& asked) {
  asked.clear();
  order.resize(n);
  // A few positions (a node's neighbours, mostly) are sorted by part, then position: counting
  // them into every part and passing over all the parts twice cost more than the rest of a
  // lookup of a few nodes.
  constexpr size_t kFew = 64;
  if (n <= kFew) {
    std::array<uint64_t, kFew> tagged;
    for (size_t i = 0; i < n; ++i) tagged[i] = uint64_t{static_cast<uint32_t>(part_of(i))} << 32 | i;
    std::sort(tagged.begin(), tagged.begin() + n);
    for (size_t k = 0; k < n; ++k) {
      const auto p = static_cast<uint32_t>(tagged[k] >> 32);
      order[k] = static_cast<uint32_t>(tagged[k]);
      if (asked.empty() || asked.back() != p) {
        asked.push_back(p);
        from[p] = static_cast<uint32_t>(k);
      }
      from[p + 1] = static_cast<uint32_t>(k + 1);
    }
    return;
  }
  std::vector<uint8_t> parts(n);
  from.fill(0);
  for (size_t i = 0; i < n; ++i) {
    parts[i] = static_cast<uint8_t>(part_of(i));
    ++from[parts[i] + 1];
  }
  for (size_t p = 0; p < kParts; ++p) from[p + 1] += from[p];
  std::array<uint32_t, kParts> at = {};
  std::copy_n(from.begin(), kParts, at.begin());
  for (size_t i = 0; i < n; ++i) order[at[parts[i]]++] = static_cast<uint32_t>(i);
  for (size_t p = 0; p < kParts; ++p) {
    if (from[p] != from[p + 1]) asked.push_back(static_cast<uint32_t>(p));
  }
}

void ExpandCache::keep_all(const storage::Store& store, uint64_t snapshot, std::span<Kept> kept) {
  // What a keeper lets go is freed after the lock is released: freeing a large set of answers
  // takes long, and the part's readers wait for the lock meanwhile.
  Released released;
  if (kept.size() == 1) {
    const size_t p = part_of(kept[0].key);
    const uint32_t only = 0;
    std::unique_lock lock(parts_[p].mu);
    keep_in_part(p, store, snapshot, kept, std::span<const uint32_t>(&only, 1), released);
    return;
  }
  // The thread's, kept between calls (a hub's are let go at the next).
  thread_local std::vector<uint32_t> order;
  thread_local std::vector<uint32_t> asked;
  constexpr size_t kKeptOrder = 1024;
  if (order.capacity() > kKeptOrder) std::vector<uint32_t>().swap(order);
  std::array<uint32_t, kParts + 1> from;
  // As in `held_nodes`: every part's lines, then (under a short shared taking of each lock) the
  // map lines its answers go into, are asked for before any part is locked to keep them, so that
  // those misses overlap instead of coming one per part.
  group_by_part(
      kept.size(), [&](size_t i) { return part_of(kept[i].key); }, order, from, asked);
  const auto& inner = store.database().inner();
  for (uint32_t p : asked) parts_[p].prefetch();
  for (uint32_t p : asked) {
    std::shared_lock lock(parts_[p].mu);
    for (const Db& d : parts_[p].dbs) {
      if (!d.is(inner)) continue;
      if (d.snapshot == snapshot) {
        for (uint32_t k = from[p]; k < from[p + 1]; ++k) d.answers.prefetch(kept[order[k]].key);
      }
      break;
    }
  }
  for (uint32_t p : asked) {
    std::unique_lock lock(parts_[p].mu);
    keep_in_part(p, store, snapshot, kept,
                 std::span<const uint32_t>(order).subspan(from[p], from[p + 1] - from[p]),
                 released);
  }
}

bool ExpandCache::keep_all_if_free(const storage::Store& store, uint64_t snapshot,
                                   std::span<Kept> kept) {
  Released released;
  bool all = true;
  for (uint32_t i = 0; i < kept.size(); ++i) {
    const size_t p = part_of(kept[i].key);
    std::unique_lock lock(parts_[p].mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      all = false;
      continue;
    }
    keep_in_part(p, store, snapshot, kept, std::span<const uint32_t>(&i, 1), released);
  }
  return all;
}

void ExpandCache::keep_in_part(size_t p, const storage::Store& store, uint64_t snapshot,
                               std::span<Kept> kept, std::span<const uint32_t> idx,
                               Released& released) {
  Part& part = parts_[p];
  const auto& inner = store.database().inner();
  Db* db = nullptr;
  for (Db& d : part.dbs) {
    if (d.is(inner)) db = &d;
  }
  if (db == nullptr) {
    // Databases that have gone away give their memory back.
    part.dbs.erase(std::remove_if(part.dbs.begin(), part.dbs.end(),
                                  [&](const Db& d) {
                                    if (!d.db.expired()) return false;
                                    bytes_.fetch_sub(d.bytes, std::memory_order_relaxed);
                                    return true;
                                  }),
                   part.dbs.end());
    db = &part.dbs.emplace_back();
    db->db = inner;
    db->snapshot = snapshot;
  }
  if (snapshot < db->snapshot) return;  // an older reader: newer answers stay
  if (snapshot > db->snapshot) {
    bytes_.fetch_sub(db->bytes, std::memory_order_relaxed);
    db->bytes = 0;
    released.maps.push_back(std::make_unique<Answers>());
    released.maps.back()->swap(db->answers);
    db->hand.reset();
    db->snapshot = snapshot;
  }
  for (uint32_t i : idx) {
    Kept& k = kept[i];
    if (k.cost > max_bytes_) continue;
    if (db->answers.contains(k.key)) continue;
    if (bytes_.load(std::memory_order_relaxed) + k.cost > max_bytes_ &&
        !make_room(p, k.cost, released)) {
      continue;
    }
    db->answers.try_emplace(k.key, std::move(k.answer), k.cost);
    db->bytes += k.cost;
    bytes_.fetch_add(k.cost, std::memory_order_relaxed);
  }
}

bool ExpandCache::make_room(size_t p, size_t cost, Released& released) {
  // Room for this answer and one more like it, and for at least a sixteenth of the bound: each
  // sweep holds a lock for a short while, and sweeps are rare.
  const size_t room = std::max(max_bytes_ / 16, 2 * cost);
  const size_t target = max_bytes_ - std::min(room, max_bytes_);
  evict(parts_[p], target, released);
  // The other parts in turn, from where the last search stopped, each only if its lock is free:
  // the caller holds a part's lock, and waiting for another while holding one could deadlock.
  for (size_t n = 1; n < kParts && bytes_.load(std::memory_order_relaxed) > target; ++n) {
    const size_t q = next_victim_.fetch_add(1, std::memory_order_relaxed) % kParts;
    if (q == p) continue;
    std::unique_lock lock(parts_[q].mu, std::try_to_lock);
    if (lock.owns_lock()) evict(parts_[q], target, released);
  }
  return bytes_.load(std::memory_order_relaxed) + cost <= max_bytes_;
}

void ExpandCache::evict(Part& part, size_t target, Released& released) {
  // A second chance: an answer served since the hand last passed it survives this pass (and
  // loses its mark), so the answers many reads share (a hub's adjacency) outlast those read once.
  for (Db& d : part.dbs) {
    if (bytes_.load(std::memory_order_relaxed) <= target) return;
    Answers& map = d.answers;
    auto at = map.end();
    if (d.hand) at = map.find(*d.hand);
    if (at == map.end()) at = map.begin();
    // Twice round at most: the first pass may only take marks away.
    for (size_t passed = 0, round = 2 * map.size();
         bytes_.load(std::memory_order_relaxed) > target && !map.empty() && passed < round;
         ++passed) {
      if (at == map.end()) at = map.begin();
      if (at->second.used.exchange(false, std::memory_order_relaxed)) {
        ++at;
        continue;
      }
      d.bytes -= at->second.cost;
      bytes_.fetch_sub(at->second.cost, std::memory_order_relaxed);
      released.answers.push_back(std::move(at->second.answer));
      map.erase(at++);
    }
    if (at == map.end()) at = map.begin();
    d.hand.reset();
    if (at != map.end()) d.hand = at->first;
  }
}

GraphResult<ExpandCache::Neighbors> ExpandCache::expand(tulmdb::Txn& txn,
                                                        const storage::Store& store, uint32_t shard,
                                                        const Uuid16& node,
                                                        std::optional<uint16_t> etype,
                                                        Direction direction, bool* read_now,
                                                        read::IteratorSource* iterators) {
  const bool cacheable = reads_fixed_snapshot(txn);
  const Key key = adjacency_key('a', shard, node, etype, direction);
  if (read_now != nullptr) *read_now = false;
  if (cacheable) {
    if (auto held = find(store, txn.snapshot(), key)) {
      stripe().hits.fetch_add(1, std::memory_order_relaxed);
      return std::static_pointer_cast<const CheckedList>(held);
    }
  }
  if (read_now != nullptr) *read_now = true;
  stripe().misses.fetch_add(1, std::memory_order_relaxed);
  auto read = read::expand_checked_list(txn, store, shard, node, etype, direction, iterators);
  if (!read) return graph_fail(std::move(read.error()));
  auto answer = std::make_shared<const CheckedList>(std::move(*read));
  if (cacheable) {
    // The records as they are held once decoded.
    const size_t cost = kEntryOverhead + answer->size() * (sizeof(CheckedNeighbor) + 8) +
                        2 * answer->stored_bytes();
    keep(store, txn.snapshot(), key, answer, cost);
  }
  return answer;
}

void ExpandCache::NodeEntry::decode() const {
  // A walk found these bytes to decode, so the record decode takes them too (the walk, or
  // should it decline, the strict decoder).
  (void)decode_node_record_into(stored_, NodeFields::everything(), &record_);
  std::string().swap(stored_);
}

namespace {
using NodeEntry = ExpandCache::NodeEntry;

ExpandCache::NodeAnswer record_of(std::shared_ptr<const NodeEntry> held) {
  return ExpandCache::HeldNode(std::move(held)).answer();
}
}  // namespace

GraphResult<ExpandCache::NodeAnswer> ExpandCache::node(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       const Uuid16& node) {
  return node_answer(txn, store, shard, node, false);
}

GraphResult<ExpandCache::NodeAnswer> ExpandCache::node_if_free(tulmdb::Txn& txn,
                                                               const storage::Store& store,
                                                               uint32_t shard, const Uuid16& node) {
  return node_answer(txn, store, shard, node, true);
}

GraphResult<ExpandCache::NodeAnswer> ExpandCache::node_answer(tulmdb::Txn& txn,
                                                              const storage::Store& store,
                                                              uint32_t shard, const Uuid16& node,
                                                              bool only_if_free) {
  const bool cacheable = reads_fixed_snapshot(txn);
  const Key key = node_key(shard, node);
  if (cacheable) {
    if (auto held = find(store, txn.snapshot(), key)) {
      stripe().hits.fetch_add(1, std::memory_order_relaxed);
      // Moved, not copied: each copy of a shared answer writes its count, which the threads
      // serving the same answer share.
      return record_of(std::static_pointer_cast<const NodeEntry>(std::move(held)));
    }
  }
  stripe().misses.fetch_add(1, std::memory_order_relaxed);
  auto read = read::get_node(txn, store, shard, node);
  if (!read) return graph_fail(std::move(read.error()));
  const size_t stored = read->has_value() ? 2 * (*read)->ByteSizeLong() : 0;
  auto answer = read->has_value() ? std::make_shared<const NodeEntry>(std::move(**read))
                                  : std::make_shared<const NodeEntry>();
  if (cacheable) {
    const size_t cost = kEntryOverhead + kRecordOverhead + stored;
    if (only_if_free) {
      Kept one{key, answer, cost};
      keep_all_if_free(store, txn.snapshot(), std::span<Kept>(&one, 1));
    } else {
      keep(store, txn.snapshot(), key, answer, cost);
    }
  }
  return record_of(std::move(answer));
}

std::vector<std::optional<ExpandCache::HeldNode>> ExpandCache::read_nodes(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, std::span<const Uuid16> nodes) {
  std::vector<std::optional<HeldNode>> out(nodes.size());
  if (!reads_fixed_snapshot(txn) || nodes.empty()) return out;
  // The read's working lists are the thread's, kept from one read to the next (a hub's are let
  // go); nothing below calls back into a read of nodes.
  struct Lists {
    std::vector<Kept> kept;
    std::string keys;
    std::vector<std::string_view> views;
  };
  thread_local Lists lists;
  constexpr size_t kKeptRead = 1024;
  if (lists.views.capacity() > kKeptRead) lists = Lists{};
  std::vector<Kept>& kept = lists.kept;
  kept.clear();
  // One multi-key read; each answer taken as `read::get_node` takes its single read's. The keys
  // share one buffer: they differ only in the node's uuid, which ends each of them.
  const std::string head = storage::keys::node_key(shard, Uuid16());
  const size_t prefix = head.size() - Uuid16::kSize;
  std::string& keys = lists.keys;
  keys.clear();
  for (const Uuid16& n : nodes) {
    keys.append(head, 0, prefix);
    keys.append(reinterpret_cast<const char*>(n.bytes().data()), Uuid16::kSize);
  }
  std::vector<std::string_view>& views = lists.views;
  views.clear();
  for (size_t i = 0; i < nodes.size(); ++i) {
    views.emplace_back(keys.data() + i * head.size(), head.size());
  }
  std::vector<tulmdb::Result<std::string>> reads;
  txn.get_many(store.cf(storage::Cf::g_node), views, reads);
  // Only the bytes are checked here, with the walk that decodes them, which also finds the
  // access tag: most neighbours read together are counted or tested against a scope, and
  // building a record cost several times the walk.
  NodeView view;
  const NodeFields checked = [] {
    NodeFields f = NodeFields::only_fixed();
    f.view_labels = false;
    f.view_created_at = false;
    return f;
  }();
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::shared_ptr<const NodeEntry> answer;
    size_t cost = kEntryOverhead + kRecordOverhead;
    if (reads[i]) {
      // The stored encoding's size, which is what the record encodes to.
      cost += 2 * reads[i]->size();
      if (view_node_record(*reads[i], checked, &view)) {
        const std::string tag(view.acl_tag);
        answer = std::make_shared<const NodeEntry>(std::move(*reads[i]), tag);
      } else {
        // Bytes the walk does not take: the strict decoder decides now, as a read of the node
        // would.
        v1::NodeRecord record;
        if (!decode_node_record_into(*reads[i], NodeFields::everything(), &record)) {
          break;  // `node` reads it again and reports the failure
        }
        answer = std::make_shared<const NodeEntry>(std::move(record));
      }
    } else if (reads[i].error().kind() != tulmdb::TulmError::Kind::NotFound) {
      break;
    } else {
      answer = std::make_shared<const NodeEntry>();
    }
    out[i] = HeldNode(answer);
    kept.push_back(Kept{node_key(shard, nodes[i]), std::move(answer), cost});
  }
  stripe().misses.fetch_add(kept.size(), std::memory_order_relaxed);
  if (!kept.empty()) keep_all(store, txn.snapshot(), kept);
  // The answers the cache did not take are let go now, not at the thread's next read.
  kept.clear();
  return out;
}

std::vector<std::optional<ExpandCache::NodeAnswer>> ExpandCache::held_nodes(
    const tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
    std::span<const Uuid16> nodes) {
  auto held = held_entries(txn, store, shard, nodes);
  std::vector<std::optional<NodeAnswer>> out(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i]) out[i] = held[i]->answer();
  }
  return out;
}

std::vector<std::optional<ExpandCache::HeldNode>> ExpandCache::held_entries(
    const tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
    std::span<const Uuid16> nodes) {
  std::vector<std::optional<HeldNode>> out(nodes.size());
  if (!reads_fixed_snapshot(txn) || nodes.empty()) return out;
  if (nodes.size() == 1) {
    // One lookup, as `node` makes it: grouping by part would pass over every part for one.
    if (auto held = find(store, txn.snapshot(), node_key(shard, nodes[0]))) {
      stripe().hits.fetch_add(1, std::memory_order_relaxed);
      out[0] = HeldNode(std::static_pointer_cast<const NodeEntry>(std::move(held)));
    }
    return out;
  }
  const auto& inner = store.database().inner();
  const uint64_t snapshot = txn.snapshot();
  uint64_t found = 0;
  // The lookup's working lists are the thread's, kept from one lookup to the next: a first
  // expansion looks up its neighbours twice, and these allocations were a good part of a
  // lookup of a few nodes. Nothing below calls back into a lookup.
  struct Lists {
    std::vector<Key> keys;
    std::vector<uint32_t> order;
    std::vector<uint32_t> asked;  // the parts asked, in order
    std::vector<const Answers*> maps;
    std::vector<const Held*> at;
    std::vector<uint32_t> taken;
    std::vector<uint32_t> busy;
  };
  thread_local Lists lists;
  // A hub's lists are let go after its lookup rather than kept for the thread's life.
  constexpr size_t kKeptLookup = 1024;
  if (lists.keys.capacity() > kKeptLookup) lists = Lists{};
  std::vector<Key>& keys = lists.keys;
  std::vector<uint32_t>& order = lists.order;
  std::vector<uint32_t>& asked = lists.asked;
  std::vector<const Answers*>& maps = lists.maps;
  std::vector<const Held*>& at = lists.at;
  std::vector<uint32_t>& taken = lists.taken;
  std::vector<uint32_t>& busy = lists.busy;
  keys.clear();
  for (const Uuid16& n : nodes) keys.push_back(node_key(shard, n));
  std::array<uint32_t, kParts + 1> from;
  group_by_part(
      nodes.size(), [&](size_t i) { return part_of(keys[i]); }, order, from, asked);
  auto nodes_of = [&](size_t a) {
    const uint32_t p = asked[a];
    return std::span<const uint32_t>(order).subspan(from[p], from[p + 1] - from[p]);
  };
  // The database's answers in a part, its lock held; null when they are not of this snapshot.
  auto answers_in = [&](const Part& part) -> const Answers* {
    for (const Db& d : part.dbs) {
      if (!d.is(inner)) continue;
      return d.snapshot == snapshot ? &d.answers : nullptr;
    }
    return nullptr;
  };
  // A few nodes fall in as many parts, and in a large map each node's slot and then its record
  // is a miss of the processor's cache. Taking a lock waits for every earlier read, so lookups
  // made part by part would take those misses one after another: instead the parts' locks are
  // taken together, then every node's map lines are asked for, the maps searched, the answers'
  // blocks asked for, and only then are the answers taken. Only the first lock is waited for;
  // the others are taken where they are free at once, for a reader that holds one lock while it
  // waits for another would hold up that part's keepers as long as it waits. The parts whose
  // locks were busy are read afterwards, one at a time. A long list (a hub's neighbours) goes
  // a few parts at a time, so that no lock is held through the whole of it.
  maps.assign(asked.size(), nullptr);
  at.assign(nodes.size(), nullptr);
  // Looks up the nodes of the parts in `which`, whose locks the caller holds.
  auto look_up = [&](std::span<const uint32_t> which) {
    for (uint32_t a : which) {
      if (maps[a] == nullptr) continue;
      for (uint32_t i : nodes_of(a)) maps[a]->prefetch(keys[i]);
    }
    for (uint32_t a : which) {
      if (maps[a] == nullptr) continue;
      for (uint32_t i : nodes_of(a)) {
        auto it = maps[a]->find(keys[i]);
        if (it == maps[a]->end()) continue;
        at[i] = &it->second;
        // A record and the count of its owners share the allocation `make_shared` made.
        __builtin_prefetch(it->second.answer.get(), 1, 3);
      }
    }
    for (uint32_t a : which) {
      for (uint32_t i : nodes_of(a)) {
        if (at[i] == nullptr) continue;
        out[i] = HeldNode(std::static_pointer_cast<const NodeEntry>(Db::mark(*at[i])));
        ++found;
      }
    }
  };
  constexpr size_t kTogether = 64;  // nodes looked up under locks held together
  for (uint32_t p : asked) parts_[p].prefetch();
  // Room made before any lock is taken: nothing below allocates while one is held.
  taken.clear();
  busy.clear();
  taken.reserve(asked.size());
  busy.reserve(asked.size());
  for (uint32_t a = 0; a < asked.size();) {
    taken.clear();
    for (size_t n = 0; a < asked.size() && n < kTogether; ++a) {
      Part& part = parts_[asked[a]];
      if (taken.empty()) {
        part.mu.lock_shared();
      } else if (!part.mu.try_lock_shared()) {
        busy.push_back(a);
        continue;
      }
      taken.push_back(a);
      maps[a] = answers_in(part);
      n += nodes_of(a).size();
    }
    look_up(taken);
    for (uint32_t t : taken) parts_[asked[t]].mu.unlock_shared();
  }
  for (uint32_t a : busy) {
    Part& part = parts_[asked[a]];
    std::shared_lock lock(part.mu);
    maps[a] = answers_in(part);
    look_up(std::span<const uint32_t>(&a, 1));
  }
  stripe().hits.fetch_add(found, std::memory_order_relaxed);
  return out;
}

ExpandCache::NodeAnswers ExpandCache::neighbor_nodes(
    const tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, const Uuid16& node,
    std::optional<uint16_t> etype, Direction direction, const CheckedList& list,
    std::vector<std::optional<HeldNode>>* held, bool look_for_kept) {
  if (!reads_fixed_snapshot(txn)) {
    held->assign(list.size(), std::nullopt);
    return nullptr;
  }
  const Key key = adjacency_key('e', shard, node, etype, direction);
  if (look_for_kept) {
    if (auto kept = find(store, txn.snapshot(), key)) {
      stripe().hits.fetch_add(1, std::memory_order_relaxed);
      return std::static_pointer_cast<const KeptNeighbors>(kept);
    }
  }
  thread_local std::vector<Uuid16> ends;  // the thread's, kept between lookups
  constexpr size_t kKeptEnds = 1024;      // a hub's are let go
  if (ends.capacity() > kKeptEnds) std::vector<Uuid16>().swap(ends);
  ends.clear();
  for (size_t i = 0; i < list.size(); ++i) ends.push_back(list.neighbor(i).neighbor);
  *held = held_entries(txn, store, shard, ends);
  for (const auto& h : *held) {
    if (!h) return nullptr;
  }
  auto kept = std::make_shared<KeptNeighbors>();
  kept->nodes.reserve(held->size());
  kept->tag_ends.reserve(2 * held->size());
  for (size_t i = 0; i < held->size(); ++i) {
    HeldNode& n = *(*held)[i];
    if (n != nullptr) kept->tags += n.acl_tag();
    kept->tag_ends.push_back(static_cast<uint32_t>(kept->tags.size()));
    kept->tags += list.edge_tag(i);
    kept->tag_ends.push_back(static_cast<uint32_t>(kept->tags.size()));
    kept->nodes.push_back(std::move(n));
  }
  held->clear();
  const size_t cost =
      kEntryOverhead + kept->nodes.size() * (sizeof(HeldNode) + 8) + kept->tags.size();
  NodeAnswers answer = std::move(kept);
  keep(store, txn.snapshot(), key, answer, cost);
  return answer;
}

std::shared_ptr<const void> ExpandCache::held_other(const tulmdb::Txn& txn,
                                                    const storage::Store& store, uint8_t kind,
                                                    uint32_t shard, const Uuid16& id) {
  if (!reads_fixed_snapshot(txn)) return nullptr;
  auto held = find(store, txn.snapshot(), make_key(kind, shard, id));
  if (held != nullptr) stripe().hits.fetch_add(1, std::memory_order_relaxed);
  return held;
}

void ExpandCache::keep_other(const tulmdb::Txn& txn, const storage::Store& store, uint8_t kind,
                             uint32_t shard, const Uuid16& id, std::shared_ptr<const void> answer,
                             size_t cost) {
  if (!reads_fixed_snapshot(txn)) return;
  keep(store, txn.snapshot(), make_key(kind, shard, id), std::move(answer), kEntryOverhead + cost);
}

}  // namespace kelvarin::graph
