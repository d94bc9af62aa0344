// The block cache: decompressed data blocks keyed by (table file number, block offset), shared by
// every column family of a database.
//
// 16 shards, each under its own reader-writer lock; a hit takes the lock shared and only sets an
// atomic referenced flag, so concurrent hits do not serialise. Eviction is a second-chance clock
// over a FIFO queue, bounded per insertion. A capacity of 0 disables the cache entirely.
//
// The queue is a list that owns the entries and the map points into it, so walking the clock,
// giving a second chance (a splice to the back) and evicting the front touch no hash table except
// for the one erase of an evicted key.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvarin::tulmdb {

// A block's payload: shared, immutable bytes.
using CachedBlock = std::shared_ptr<const std::string>;

class BlockCache {
 public:
  static constexpr size_t kShards = 16;
  static constexpr int kMaxSecondChances = 32;

  // `capacity_bytes` 0: no shards, nothing is ever cached or counted.
  explicit BlockCache(uint64_t capacity_bytes);

  CachedBlock get(uint64_t file, uint64_t offset) const;
  // Keeps the first block put under a key; `charge` is normally the block's length.
  void put(uint64_t file, uint64_t offset, CachedBlock block, uint64_t charge);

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
  struct Key {
    uint64_t file;
    uint64_t offset;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    explicit Entry(Key k) : key(k) {}
    Key key;
    CachedBlock block;
    uint64_t charge = 0;
    mutable std::atomic<bool> referenced{false};
  };
  struct Shard {
    mutable std::shared_mutex mu;
    // Oldest first; list nodes never move, so the map's iterators stay valid across splices.
    std::list<Entry> queue;
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> map;
    uint64_t bytes = 0;
    // Counted per shard: one counter for the whole cache would be written by every lookup of
    // every thread.
    mutable std::atomic<uint64_t> hits{0};
    mutable std::atomic<uint64_t> misses{0};
  };

  std::vector<std::unique_ptr<Shard>> shards_;
  uint64_t shard_capacity_ = 0;
};

}  // namespace kelvarin::tulmdb
