// The block cache: decompressed data blocks keyed by (table file number, block offset), shared by
// every column family of a database.
//
// 16 shards, each under its own reader-writer lock; a hit takes the lock shared and only sets an
// atomic referenced flag, so concurrent hits do not serialise. Hits and misses are counted per
// thread stripe, not per shard. Eviction is a second-chance clock,
// bounded per insertion.
//
// A shard keeps its entries in slots that never move and finds them through an open-addressing
// table of (hash tag, slot) words, so a lookup reads one short run of adjacent words and one slot,
// and an insertion or eviction allocates nothing besides the block itself. The clock hand walks
// the slots in order; a slot freed by an eviction is reused in the order slots were freed, which
// keeps the walk the same first-in, first-out order with second chances that a queue would give.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::tulmdb {

// The memory of cached blocks. A block evicted to make room is mostly followed at once by a block
// of about its size read in its place, often on another thread: its buffer is kept for that block
// instead of going back to the allocator, which otherwise hands the reading thread memory it must
// first map and touch (a page fault per page, and a call into the kernel per growth of the
// thread's heap) while the evicted memory lies unused in the heap of the thread that first read
// it. Buffers are kept by size in steps of kGrain bytes, a bounded number of each and at most
// kMaxHeld bytes in all; sizes outside [kSmallest, kLargest] are not kept.
namespace block_buffers {
constexpr size_t kGrain = 128;
constexpr size_t kSmallest = 1024;
constexpr size_t kLargest = 32 * 1024;
constexpr size_t kPerSize = 32;
constexpr size_t kMaxHeld = size_t{4} << 20;
// Besides those, each thread keeps the last few buffers it gave back for its own next takes, at
// most kPerThread of them and kPerThreadBytes bytes.
constexpr size_t kPerThread = 4;
constexpr size_t kPerThreadBytes = 64 * 1024;
// At least `bytes` bytes, aligned for any object: a kept buffer of that size step where there is
// one, else new memory (rounded up to the step).
void* take(size_t bytes);
// Gives back a buffer `take(bytes)` returned.
void give(void* p, size_t bytes) noexcept;
// Bytes of the buffers kept now in the shared store (not those a thread keeps for itself).
size_t held();
}  // namespace block_buffers

// Allocates through block_buffers (the reference count and bytes of a block are one allocation).
template <typename T>
struct BlockBufferAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  BlockBufferAllocator() = default;
  template <typename U>
  BlockBufferAllocator(const BlockBufferAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(block_buffers::take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { block_buffers::give(p, n * sizeof(T)); }
  template <typename U>
  friend bool operator==(const BlockBufferAllocator&, const BlockBufferAllocator<U>&) {
    return true;
  }
};

// A block's payload: shared, immutable bytes. The bytes and their reference count are one
// allocation, and the payload may be a stretch of it: a block read from a file is read whole,
// frame header included, straight into the buffer the cache keeps, and shows only its payload.
class CachedBlock {
 public:
  CachedBlock() = default;
  CachedBlock(std::nullptr_t) {}  // NOLINT: reads as a null pointer, as the cache's misses do

  // A block of `n` bytes not yet written; `data()` of the result is where they go.
  static CachedBlock allocate(size_t n) {
    CachedBlock b;
    b.bytes_ = std::allocate_shared_for_overwrite<char[]>(BlockBufferAllocator<char>(), n);
    b.len_ = n;
    return b;
  }
  static CachedBlock copy_of(std::string_view bytes) {
    CachedBlock b = allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(b.bytes_.get(), bytes.data(), bytes.size());
    return b;
  }

  // The writable start of a block just allocated (before anyone else sees it).
  char* data() { return bytes_.get() + off_; }
  std::string_view view() const { return {bytes_.get() + off_, len_}; }
  size_t size() const { return len_; }
  // Shows only bytes [from, from + n) of the current view (within it).
  void narrow(size_t from, size_t n) {
    off_ += from;
    len_ = n;
  }
  void reset() { *this = CachedBlock(); }
  // Asks the processor for the block's first bytes and the reference count kept just before them,
  // which the next copy of the handle writes, and for its last bytes, where a table's data block
  // keeps its restart count and the restarts a point read looks at first: asked for together, the
  // reader waits on them once rather than on the count and then on the end.
  void prefetch() const {
    const auto at = reinterpret_cast<uintptr_t>(bytes_.get());
    __builtin_prefetch(reinterpret_cast<const void*>(at - 16), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(at + off_), 0, 3);
    if (len_ > 0) __builtin_prefetch(reinterpret_cast<const void*>(at + off_ + len_ - 1), 0, 3);
  }
  explicit operator bool() const { return bytes_ != nullptr; }
  // The same bytes object shown the same way (a copy of the handle, never of the bytes).
  friend bool operator==(const CachedBlock& a, const CachedBlock& b) {
    return a.bytes_ == b.bytes_ && a.off_ == b.off_ && a.len_ == b.len_;
  }
  friend bool operator==(const CachedBlock& a, std::nullptr_t) { return a.bytes_ == nullptr; }

 private:
  std::shared_ptr<char[]> bytes_;
  size_t off_ = 0;
  size_t len_ = 0;
};

class BlockCache {
 public:
  static constexpr size_t kShards = 16;
  static constexpr int kMaxSecondChances = 32;
  // Hits and misses are counted in this many stripes of their own cache line: each thread counts
  // into the stripe it was given on its first lookup, so that lookups on different threads do not
  // write one line (a counter per shard was written by every thread that looked into the shard).
  static constexpr size_t kCounterStripes = 32;

  // `capacity_bytes` 0: no shards, nothing is ever cached or counted.
  explicit BlockCache(uint64_t capacity_bytes);

  CachedBlock get(uint64_t file, uint64_t offset) const;
  // get() for the blocks at `offsets` of one file, into `out` (same length): each shard's lock is
  // taken once for all of them, and every slot is found, and its block's reference count asked
  // for, before any handle is copied, so that the keys' cache misses overlap.
  static constexpr size_t kMaxBatch = 32;
  void get_batch(uint64_t file, std::span<const uint64_t> offsets,
                 std::span<CachedBlock> out) const {
    get_batch_of(&file, 0, offsets, out);
  }
  // The same for blocks of several files: block i is at offsets[i] of files[i] (same lengths).
  void get_batch(std::span<const uint64_t> files, std::span<const uint64_t> offsets,
                 std::span<CachedBlock> out) const {
    get_batch_of(files.data(), 1, offsets, out);
  }
  // Asks the processor for the bucket a get of the key reads first, without taking a lock: a
  // reader with several keys to look up prefetches every bucket before it gets any.
  void prefetch(uint64_t file, uint64_t offset) const;
  // Keeps the first block put under a key; `charge` is normally the block's length.
  void put(uint64_t file, uint64_t offset, CachedBlock block, uint64_t charge);
  // Whether a record read from outside the table's blocks (a value record) should be put under
  // the key: only when the same key was turned away recently, so that a record enters the cache
  // on its second read. A point read of a random key mostly reads a record no one asks for again;
  // put into the cache it pushes out a block that readers come back to, or, while the cache still
  // has room, takes fresh memory that the allocator must first map and the reading thread fault
  // in, and every put takes its shard exclusively. A key asked for again within about
  // admission_slots() other turned-away keys is admitted. Lock-free: each slot is one relaxed
  // word, where a collision at worst admits a record early or turns one away once more.
  bool admit(uint64_t file, uint64_t offset) const;
  size_t admission_slots() const { return admission_mask_ + 1; }
  // Keeps a copy of `payload` under the key only when its shard has room for it without evicting
  // anything, charged its length: a table just written offers its blocks this way, and a block
  // no one has asked for must never push out one that readers use. True when it was added.
  bool put_if_room(uint64_t file, uint64_t offset, std::string_view payload);
  // Drops every block of the given file numbers (table blocks and value records alike): their
  // tables were deleted, and their room is better given to blocks still read.
  void erase_files(std::span<const uint64_t> files);

  // Lookup counters since creation, summed over the shards.
  uint64_t hits() const;
  uint64_t misses() const;
  bool enabled() const { return !shards_.empty(); }
  uint64_t shard_capacity() const { return shard_capacity_; }
  // The shard a key falls into (0 to 15).
  static size_t shard_of(uint64_t file, uint64_t offset);
  // Bytes charged to one shard, and the number of blocks it holds (for tests and statistics).
  uint64_t shard_bytes(size_t shard) const;
  size_t shard_entries(size_t shard) const;

 private:
  static constexpr size_t kChunkBits = 8;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;
  // One cache line: a lookup reads the key, the block and the referenced flag of one slot, so a
  // slot that straddled two lines cost two misses per lookup.
  struct alignas(64) Slot {
    uint64_t file = 0;
    uint64_t offset = 0;
    CachedBlock block;  // null: the slot is free
    uint64_t charge = 0;
    mutable std::atomic<bool> referenced{false};
  };
  static_assert(sizeof(Slot) == 64);
  struct Shard {
    mutable std::shared_mutex mu;
    // Slots never move (they come in chunks that are never reallocated), so the table can name
    // them by number.
    std::vector<std::unique_ptr<Slot[]>> chunks;
    size_t slot_count = 0;
    Slot& slot(size_t i) { return chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }
    const Slot& slot(size_t i) const { return chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }
    // Freed slots, oldest first: reused before the slots grow.
    std::deque<uint32_t> freed;
    // Open addressing with linear probing: 0 is empty, otherwise the hash's top 32 bits and the
    // slot number plus one. Kept at most half full.
    std::vector<uint64_t> table;
    // The table's start and size - 1, published for prefetch, which reads them without the lock.
    std::atomic<const uint64_t*> table_start{nullptr};
    std::atomic<size_t> table_mask{0};
    size_t entries = 0;
    size_t hand = 0;
    uint64_t bytes = 0;
  };
  // Lookup counts, kept in stripes of their own cache line (see kCounterStripes).
  struct alignas(64) Counters {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
  };
  // The calling thread's stripe.
  static size_t counter_stripe();

  static uint64_t hash_of(uint64_t file, uint64_t offset);
  // get_batch with block i's file at files[i * file_step] (a step of 0: one file for all).
  void get_batch_of(const uint64_t* files, size_t file_step, std::span<const uint64_t> offsets,
                    std::span<CachedBlock> out) const;
  // The slot holding the key, or null. Shared lock at least.
  static const Slot* find(const Shard& s, uint64_t file, uint64_t offset, uint64_t h);
  static void grow_table(Shard& s);
  static void publish_table(Shard& s);
  static void table_insert(Shard& s, uint64_t h, uint32_t slot);
  static void table_erase(Shard& s, uint64_t h, uint32_t slot);
  // Blocks an insertion evicted, released after the shard's lock: the usual few in fixed room,
  // so that an insertion allocates nothing for them.
  struct Dropped {
    static constexpr size_t kLocal = 8;
    CachedBlock local[kLocal];
    size_t n = 0;
    std::vector<CachedBlock> more;
    void push(CachedBlock b) {
      if (n < kLocal) {
        local[n++] = std::move(b);
      } else {
        more.push_back(std::move(b));
      }
    }
  };
  // Adds a key the shard does not hold (exclusive lock), unreferenced; evicts nothing.
  static void add(Shard& s, uint64_t h, uint64_t file, uint64_t offset, CachedBlock block,
                  uint64_t charge);
  // Frees slot `i`; its block goes to `dropped`, released after the lock.
  static void evict(Shard& s, size_t i, Dropped& dropped);

  std::vector<std::unique_ptr<Shard>> shards_;
  uint64_t shard_capacity_ = 0;
  std::unique_ptr<Counters[]> counters_;
  // Keys admit() turned away, one 32-bit tag of the key's hash per slot (0: none), and the
  // number of slots - 1.
  std::unique_ptr<std::atomic<uint32_t>[]> turned_away_;
  size_t admission_mask_ = 0;
};

}  // namespace kelvarin::tulmdb
