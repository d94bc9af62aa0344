#include "tulmdb/cache/block_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>

#include "tulmdb/brief_mutex.h"

namespace kelvarin::tulmdb {

namespace {

constexpr size_t kFirstTableSize = 16;
constexpr uint64_t kAdmissionBytesPerSlot = 2048;
constexpr uint64_t kMinAdmissionSlots = 1024;
constexpr uint64_t kMaxAdmissionSlots = uint64_t{1} << 20;

// A table word: the hash's top 32 bits (which also choose the word's home position, so that moving
// words never needs the slots) and the slot number plus one.
uint64_t word_of(uint64_t h, uint32_t slot) { return (h & 0xFFFFFFFF00000000ULL) | (slot + 1ULL); }
uint32_t slot_of_word(uint64_t w) { return static_cast<uint32_t>(w & 0xFFFFFFFFULL) - 1; }
size_t home_of(uint64_t h, size_t mask) { return static_cast<size_t>(h >> 32) & mask; }

}  // namespace

namespace block_buffers {
namespace {

constexpr size_t kSizes = kLargest / kGrain + 1;

// The kept buffers of one size step.
struct Kept {
  std::mutex mu;
  size_t n = 0;
  std::array<void*, kPerSize> buffers{};
};

struct Pool {
  std::array<Kept, kSizes> sizes;
  std::atomic<size_t> held{0};
};

Pool& pool() {
  static auto* p = new Pool();
  return *p;
}

bool kept_size(size_t bytes) { return bytes >= kSmallest && bytes <= kLargest; }
size_t step_of(size_t bytes) { return (bytes + kGrain - 1) / kGrain; }

void give_to_pool(void* buffer, size_t step);

// How far a thread's heap is extended ahead of its fresh buffers, and how often.
constexpr size_t kHeapAhead = 96 * 1024;
constexpr uint32_t kFreshPerHeapAhead = 16;

// New memory for a buffer, while no kept one fits: as a cache first fills, every miss.
// glibc grows the heap of a thread's arena only by the pages each allocation needs, and each
// growth past the heap's high-water mark is an mprotect call, which takes the process's memory
// map lock exclusively and so stalls every page fault of every other thread: eight readers
// filling a cache made some ten thousand such calls in a fifth of a second, and a third to a half
// of the times they lost their cores were waits for that lock. So every so often a thread first
// takes and frees a stretch below the allocator's mmap threshold (128 KiB, as
// common::configure_allocator sets it) and its trim threshold: the heap grows by all of it in one
// call, the freed stretch stays at the top of the heap, and the next buffers are cut from it.
// With another allocator this is one more allocation in sixteen. The pointer is volatile so that
// the pair is not optimised away.
void* fresh(size_t size) {
  thread_local constinit uint32_t count = 0;
  if (count++ % kFreshPerHeapAhead == 0) {
    void* volatile ahead = std::malloc(kHeapAhead);
    std::free(ahead);
  }
  return ::operator new(size);
}

// The few buffers a thread gave back last, kept by that thread: a reader that misses evicts about
// one block per block it puts, and its next miss takes that block's buffer again, so most buffers
// go from one read to the next on one thread without touching the shared pool, whose lock every
// reader would otherwise take twice per miss (data blocks are mostly of one or two size steps).
// What is left when the thread ends goes to the pool; buffers given back after that (by
// destructors that run later in the thread's exit) go to the pool directly.
struct ThreadKept {
  std::array<void*, kPerThread> buffers;
  std::array<size_t, kPerThread> steps;
  size_t n;
  size_t bytes;  // of the n buffers
  bool ended;
};
// Trivially destructible, so that it stays usable through the whole of the thread's exit.
thread_local constinit ThreadKept t_kept{};

struct ThreadKeptFlush {
  ~ThreadKeptFlush() {
    for (size_t i = 0; i < t_kept.n; ++i) give_to_pool(t_kept.buffers[i], t_kept.steps[i]);
    t_kept.n = 0;
    t_kept.bytes = 0;
    t_kept.ended = true;
  }
};

// The calling thread's kept buffers, or null once the thread is ending.
ThreadKept* thread_kept() {
  [[maybe_unused]] thread_local ThreadKeptFlush flush;
  return t_kept.ended ? nullptr : &t_kept;
}

void give_to_pool(void* buffer, size_t step) {
  const size_t size = step * kGrain;
  Pool& p = pool();
  // The bytes are counted before the buffer is kept, so that threads giving back at once never
  // hold more than the bound between them.
  size_t held = p.held.load(std::memory_order_relaxed);
  do {
    if (held + size > kMaxHeld) {
      ::operator delete(buffer);
      return;
    }
  } while (!p.held.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  {
    Kept& k = p.sizes[step];
    std::lock_guard lock(k.mu);
    if (k.n < kPerSize) {
      k.buffers[k.n++] = buffer;
      return;
    }
  }
  p.held.fetch_sub(size, std::memory_order_relaxed);
  ::operator delete(buffer);
}

}  // namespace

void* take(size_t bytes) {
  if (!kept_size(bytes)) return ::operator new(bytes);
  const size_t step = step_of(bytes);
  if (ThreadKept* mine = thread_kept()) {
    for (size_t i = mine->n; i-- > 0;) {
      if (mine->steps[i] == step) {
        void* b = mine->buffers[i];
        // Kept in the order given back.
        for (size_t j = i + 1; j < mine->n; ++j) {
          mine->buffers[j - 1] = mine->buffers[j];
          mine->steps[j - 1] = mine->steps[j];
        }
        --mine->n;
        mine->bytes -= step * kGrain;
        return b;
      }
    }
  }
  Pool& p = pool();
  if (p.held.load(std::memory_order_relaxed) != 0) {
    Kept& k = p.sizes[step];
    std::lock_guard lock(k.mu);
    if (k.n > 0) {
      p.held.fetch_sub(step * kGrain, std::memory_order_relaxed);
      return k.buffers[--k.n];
    }
  }
  return fresh(step * kGrain);
}

void give(void* buffer, size_t bytes) noexcept {
  if (!kept_size(bytes)) {
    ::operator delete(buffer);
    return;
  }
  const size_t step = step_of(bytes);
  ThreadKept* mine = thread_kept();
  if (mine == nullptr) {
    give_to_pool(buffer, step);
    return;
  }
  const size_t size = step * kGrain;
  // The oldest go to the pool, so that the thread keeps what it gave back last.
  while (mine->n > 0 && (mine->n == kPerThread || mine->bytes + size > kPerThreadBytes)) {
    give_to_pool(mine->buffers[0], mine->steps[0]);
    mine->bytes -= mine->steps[0] * kGrain;
    std::copy(mine->buffers.begin() + 1, mine->buffers.begin() + mine->n, mine->buffers.begin());
    std::copy(mine->steps.begin() + 1, mine->steps.begin() + mine->n, mine->steps.begin());
    --mine->n;
  }
  if (size > kPerThreadBytes) {
    give_to_pool(buffer, step);
    return;
  }
  mine->buffers[mine->n] = buffer;
  mine->steps[mine->n] = step;
  ++mine->n;
  mine->bytes += size;
}

size_t held() { return pool().held.load(std::memory_order_relaxed); }

}  // namespace block_buffers

uint64_t BlockCache::hash_of(uint64_t file, uint64_t offset) {
  uint64_t e = offset ^ (file * 0x100000001B3ULL);
  e ^= e >> 29;
  e *= 0xbf58476d1ce4e5b9ULL;
  e ^= e >> 32;
  e *= 0x94d049bb133111ebULL;
  e ^= e >> 31;
  return e;
}

size_t BlockCache::counter_stripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kCounterStripes;
  return stripe;
}

BlockCache::BlockCache(uint64_t capacity_bytes) {
  if (capacity_bytes == 0) return;
  counters_ = std::make_unique<Counters[]>(kCounterStripes);
  shard_capacity_ = capacity_bytes / kShards;
  if (shard_capacity_ == 0) shard_capacity_ = 1;
  // About one slot per 2 KiB of capacity: turned-away keys are remembered for as long as it takes
  // to turn away that many others, a span on the order of the cache's own turnover of records.
  const size_t slots = std::bit_ceil(std::clamp<uint64_t>(capacity_bytes / kAdmissionBytesPerSlot,
                                                          kMinAdmissionSlots, kMaxAdmissionSlots));
  turned_away_ = std::make_unique<std::atomic<uint32_t>[]>(slots);
  admission_mask_ = slots - 1;
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->table.assign(kFirstTableSize, 0);
    publish_table(*shards_.back());
  }
}

size_t BlockCache::shard_of(uint64_t file, uint64_t offset) {
  uint64_t e = offset ^ (file * 0x100000001B3ULL);
  return static_cast<size_t>(((e >> 33) ^ e) & (kShards - 1));
}

const BlockCache::Slot* BlockCache::find(const Shard& s, uint64_t file, uint64_t offset,
                                         uint64_t h) {
  const size_t mask = s.table.size() - 1;
  const uint64_t tag = h & 0xFFFFFFFF00000000ULL;
  for (size_t i = home_of(h, mask);; i = (i + 1) & mask) {
    const uint64_t w = s.table[i];
    if (w == 0) return nullptr;
    if ((w & 0xFFFFFFFF00000000ULL) != tag) continue;
    const Slot& slot = s.slot(slot_of_word(w));
    if (slot.file == file && slot.offset == offset) return &slot;
  }
}

void BlockCache::publish_table(Shard& s) {
  s.table_start.store(s.table.data(), std::memory_order_relaxed);
  s.table_mask.store(s.table.size() - 1, std::memory_order_relaxed);
}

void BlockCache::table_insert(Shard& s, uint64_t h, uint32_t slot) {
  const size_t mask = s.table.size() - 1;
  size_t i = home_of(h, mask);
  while (s.table[i] != 0) i = (i + 1) & mask;
  s.table[i] = word_of(h, slot);
}

void BlockCache::grow_table(Shard& s) {
  std::vector<uint64_t> bigger(s.table.size() * 2, 0);
  s.table.swap(bigger);
  for (size_t i = 0; i < s.slot_count; ++i) {
    const Slot& slot = s.slot(i);
    if (slot.block) table_insert(s, hash_of(slot.file, slot.offset), static_cast<uint32_t>(i));
  }
  publish_table(s);
}

void BlockCache::table_erase(Shard& s, uint64_t h, uint32_t slot) {
  const size_t mask = s.table.size() - 1;
  const uint64_t want = word_of(h, slot);
  size_t hole = home_of(h, mask);
  while (s.table[hole] != want) hole = (hole + 1) & mask;
  // Backward shift: a later word of the same probe run moves into the hole when the hole lies
  // between its home position and where it sits, so no search ever stops early at the hole.
  for (size_t j = (hole + 1) & mask; s.table[j] != 0; j = (j + 1) & mask) {
    const size_t home = home_of(s.table[j], mask);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      s.table[hole] = s.table[j];
      hole = j;
    }
  }
  s.table[hole] = 0;
}

void BlockCache::evict(Shard& s, size_t i, Dropped& dropped) {
  Slot& v = s.slot(i);
  table_erase(s, hash_of(v.file, v.offset), static_cast<uint32_t>(i));
  s.bytes -= v.charge;
  dropped.push(std::move(v.block));
  v.block = nullptr;
  --s.entries;
  s.freed.push_back(static_cast<uint32_t>(i));
}

void BlockCache::add(Shard& s, uint64_t h, uint64_t file, uint64_t offset, CachedBlock block,
                     uint64_t charge) {
  // Everything that may allocate comes before the first change to the shard.
  if ((s.entries + 1) * 2 > s.table.size()) grow_table(s);
  if (s.freed.empty() && s.slot_count == s.chunks.size() * kChunkSize) {
    s.chunks.push_back(std::make_unique<Slot[]>(kChunkSize));
  }
  uint32_t i = 0;
  if (!s.freed.empty()) {
    i = s.freed.front();
    s.freed.pop_front();
  } else {
    i = static_cast<uint32_t>(s.slot_count++);
  }
  Slot& slot = s.slot(i);
  slot.file = file;
  slot.offset = offset;
  slot.charge = charge;
  slot.block = std::move(block);
  slot.referenced.store(false, std::memory_order_relaxed);
  table_insert(s, h, i);
  ++s.entries;
  s.bytes += charge;
}

CachedBlock BlockCache::get(uint64_t file, uint64_t offset) const {
  if (shards_.empty()) return nullptr;
  const Shard& s = *shards_[shard_of(file, offset)];
  const uint64_t h = hash_of(file, offset);
  CachedBlock found;
  {
    // A writer holds the shard for one insertion and the evictions that make room for it.
    lock_shared_briefly(s.mu);
    std::shared_lock lock(s.mu, std::adopt_lock);
    if (const Slot* slot = find(s, file, offset, h)) {
      // Written only when it changes, so that hits on a hot block do not keep taking its cache
      // line away from the other readers.
      if (!slot->referenced.load(std::memory_order_relaxed)) {
        slot->referenced.store(true, std::memory_order_relaxed);
      }
      found = slot->block;
    }
  }
  Counters& c = counters_[counter_stripe()];
  (found ? c.hits : c.misses).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void BlockCache::get_batch_of(const uint64_t* files, size_t file_step,
                              std::span<const uint64_t> offsets, std::span<CachedBlock> out) const {
  if (offsets.size() > kMaxBatch) {
    get_batch_of(files, file_step, offsets.first(kMaxBatch), out.first(kMaxBatch));
    get_batch_of(files + kMaxBatch * file_step, file_step, offsets.subspan(kMaxBatch),
                 out.subspan(kMaxBatch));
    return;
  }
  auto file = [&](size_t i) { return files[i * file_step]; };
  for (auto& b : out.first(offsets.size())) b.reset();
  if (shards_.empty() || offsets.empty()) return;
  std::array<uint8_t, kMaxBatch> shard_at;
  std::array<uint64_t, kMaxBatch> hashes;
  uint32_t used = 0;  // one bit per shard
  for (size_t i = 0; i < offsets.size(); ++i) {
    shard_at[i] = static_cast<uint8_t>(shard_of(file(i), offsets[i]));
    hashes[i] = hash_of(file(i), offsets[i]);
    used |= uint32_t{1} << shard_at[i];
  }
  // Readers only share: the order the shards are taken in cannot deadlock, and each is taken once.
  for (size_t s = 0; s < kShards; ++s) {
    if ((used >> s & 1) != 0) lock_shared_briefly(shards_[s]->mu);
  }
  // The slot each key's home word names, asked for before any key is looked up: a lookup reads
  // the word (which the caller mostly asked for already) and then the slot, a miss of its own
  // that the keys would otherwise wait on one after another.
  for (size_t i = 0; i < offsets.size(); ++i) {
    const Shard& s = *shards_[shard_at[i]];
    const uint64_t w = s.table[home_of(hashes[i], s.table.size() - 1)];
    if (w != 0) __builtin_prefetch(&s.slot(slot_of_word(w)), 0, 3);
  }
  std::array<const Slot*, kMaxBatch> found;
  for (size_t i = 0; i < offsets.size(); ++i) {
    found[i] = find(*shards_[shard_at[i]], file(i), offsets[i], hashes[i]);
    if (found[i] != nullptr) found[i]->block.prefetch();
  }
  uint64_t hits = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const Slot* slot = found[i];
    if (slot == nullptr) continue;
    if (!slot->referenced.load(std::memory_order_relaxed)) {
      slot->referenced.store(true, std::memory_order_relaxed);
    }
    out[i] = slot->block;
    ++hits;
  }
  for (size_t s = 0; s < kShards; ++s) {
    if ((used >> s & 1) != 0) shards_[s]->mu.unlock_shared();
  }
  Counters& c = counters_[counter_stripe()];
  if (hits != 0) c.hits.fetch_add(hits, std::memory_order_relaxed);
  if (hits != offsets.size()) c.misses.fetch_add(offsets.size() - hits, std::memory_order_relaxed);
}

bool BlockCache::admit(uint64_t file, uint64_t offset) const {
  if (shards_.empty()) return false;
  const uint64_t h = hash_of(file, offset);
  // The slot comes from the hash's low bits and the tag from its high ones, so that two keys
  // sharing a slot mostly differ in their tags; the tag is never 0, the empty slot.
  std::atomic<uint32_t>& slot = turned_away_[static_cast<size_t>(h) & admission_mask_];
  const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1;
  if (slot.load(std::memory_order_relaxed) == tag) {
    slot.store(0, std::memory_order_relaxed);
    return true;
  }
  slot.store(tag, std::memory_order_relaxed);
  return false;
}

void BlockCache::prefetch(uint64_t file, uint64_t offset) const {
  if (shards_.empty()) return;
  const Shard& s = *shards_[shard_of(file, offset)];
  const uint64_t* table = s.table_start.load(std::memory_order_relaxed);
  const size_t mask = s.table_mask.load(std::memory_order_relaxed);
  // Both may be a resize behind, or from two resizes: a prefetch of any address is harmless, and
  // the address is computed as an integer so that no pointer leaves its object.
  const uintptr_t at =
      reinterpret_cast<uintptr_t>(table) + 8 * home_of(hash_of(file, offset), mask);
  __builtin_prefetch(reinterpret_cast<const void*>(at), 0, 3);
}

uint64_t BlockCache::hits() const {
  uint64_t n = 0;
  if (!counters_) return n;
  for (size_t i = 0; i < kCounterStripes; ++i)
    n += counters_[i].hits.load(std::memory_order_relaxed);
  return n;
}

uint64_t BlockCache::misses() const {
  uint64_t n = 0;
  if (!counters_) return n;
  for (size_t i = 0; i < kCounterStripes; ++i) {
    n += counters_[i].misses.load(std::memory_order_relaxed);
  }
  return n;
}

void BlockCache::put(uint64_t file, uint64_t offset, CachedBlock block, uint64_t charge) {
  if (shards_.empty() || !block) return;
  Shard& s = *shards_[shard_of(file, offset)];
  const uint64_t h = hash_of(file, offset);
  Dropped dropped;  // released after the lock
  // A block is offered by the reader that just read it, which has it either way: where another
  // thread holds the shard, the block is left uncached rather than waited for. Otherwise every
  // miss queues for the shard behind the others, and on a machine whose cores are all busy a
  // holder that loses its core stops the shard's readers and writers alike.
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (const Slot* slot = find(s, file, offset, h)) {
    slot->referenced.store(true, std::memory_order_relaxed);
    lock.unlock();
    return;  // the block already cached stays; the new one is dropped with `block`
  }
  add(s, h, file, offset, std::move(block), charge);

  int second_chances = 0;
  while (s.bytes > shard_capacity_ && s.entries > 1) {
    if (s.hand >= s.slot_count) s.hand = 0;
    Slot& victim = s.slot(s.hand);
    if (victim.block) {
      if (victim.referenced.load(std::memory_order_relaxed) && second_chances < kMaxSecondChances) {
        victim.referenced.store(false, std::memory_order_relaxed);
        ++second_chances;
      } else {
        evict(s, s.hand, dropped);
      }
    }
    ++s.hand;
  }
  lock.unlock();
}

bool BlockCache::put_if_room(uint64_t file, uint64_t offset, std::string_view payload) {
  if (shards_.empty()) return false;
  Shard& s = *shards_[shard_of(file, offset)];
  const uint64_t h = hash_of(file, offset);
  const uint64_t charge = payload.size();
  auto fits = [&] { return s.bytes + charge <= shard_capacity_ && !find(s, file, offset, h); };
  {
    // Most offers to a full cache end here, before anything is copied.
    std::shared_lock lock(s.mu);
    if (!fits()) return false;
  }
  CachedBlock block = CachedBlock::copy_of(payload);
  std::unique_lock lock(s.mu);
  if (!fits()) return false;  // `block` goes with the return, after the lock
  add(s, h, file, offset, std::move(block), charge);
  return true;
}

void BlockCache::erase_files(std::span<const uint64_t> files) {
  if (shards_.empty() || files.empty()) return;
  auto listed = [&](uint64_t file) {
    // Value records are kept under the file number with the top bit set.
    const uint64_t f = file & ~(uint64_t{1} << 63);
    return std::find(files.begin(), files.end(), f) != files.end();
  };
  for (auto& sp : shards_) {
    Shard& s = *sp;
    Dropped dropped;  // released after the lock
    std::unique_lock lock(s.mu);
    for (size_t i = 0; i < s.slot_count; ++i) {
      if (s.slot(i).block && listed(s.slot(i).file)) evict(s, i, dropped);
    }
  }
}

uint64_t BlockCache::shard_bytes(size_t shard) const {
  if (shards_.empty()) return 0;
  std::shared_lock lock(shards_[shard]->mu);
  return shards_[shard]->bytes;
}

size_t BlockCache::shard_entries(size_t shard) const {
  if (shards_.empty()) return 0;
  std::shared_lock lock(shards_[shard]->mu);
  return shards_[shard]->entries;
}

}  // namespace kelvarin::tulmdb
