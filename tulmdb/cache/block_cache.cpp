#include "tulmdb/cache/block_cache.h"

#include <iterator>
#include <mutex>

namespace kelvarin::tulmdb {

size_t BlockCache::KeyHash::operator()(const Key& k) const {
  uint64_t e = k.offset ^ (k.file * 0x100000001B3ULL);
  e ^= e >> 29;
  e *= 0xbf58476d1ce4e5b9ULL;
  e ^= e >> 32;
  return static_cast<size_t>(e);
}

BlockCache::BlockCache(uint64_t capacity_bytes) {
  if (capacity_bytes == 0) return;
  shard_capacity_ = capacity_bytes / kShards;
  if (shard_capacity_ == 0) shard_capacity_ = 1;
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

size_t BlockCache::shard_of(uint64_t file, uint64_t offset) {
  uint64_t e = offset ^ (file * 0x100000001B3ULL);
  return static_cast<size_t>(((e >> 33) ^ e) & (kShards - 1));
}

CachedBlock BlockCache::get(uint64_t file, uint64_t offset) const {
  if (shards_.empty()) return nullptr;
  const Shard& s = *shards_[shard_of(file, offset)];
  CachedBlock found;
  {
    std::shared_lock lock(s.mu);
    auto it = s.map.find(Key{file, offset});
    if (it != s.map.end()) {
      // Written only when it changes, so that hits on a hot block do not keep taking its cache
      // line away from the other readers.
      if (!it->second->referenced.load(std::memory_order_relaxed)) {
        it->second->referenced.store(true, std::memory_order_relaxed);
      }
      found = it->second->block;
    }
  }
  (found ? s.hits : s.misses).fetch_add(1, std::memory_order_relaxed);
  return found;
}

uint64_t BlockCache::hits() const {
  uint64_t n = 0;
  for (const auto& s : shards_) n += s->hits.load(std::memory_order_relaxed);
  return n;
}

uint64_t BlockCache::misses() const {
  uint64_t n = 0;
  for (const auto& s : shards_) n += s->misses.load(std::memory_order_relaxed);
  return n;
}

void BlockCache::put(uint64_t file, uint64_t offset, CachedBlock block, uint64_t charge) {
  if (shards_.empty()) return;
  Shard& s = *shards_[shard_of(file, offset)];
  std::vector<CachedBlock> dropped;  // released after the lock
  std::unique_lock lock(s.mu);
  const Key key{file, offset};
  // One hash lookup both finds an existing entry and reserves the slot for a new one.
  auto [slot, inserted] = s.map.try_emplace(key);
  if (!inserted) {
    slot->second->referenced.store(true, std::memory_order_relaxed);
    lock.unlock();
    return;  // the block already cached stays; the new one is dropped with `block`
  }
  Entry* added = nullptr;
  try {
    added = &s.queue.emplace_back(key);
  } catch (...) {
    s.map.erase(slot);  // never leave a key pointing at no entry
    throw;
  }
  Entry& entry = *added;
  entry.block = std::move(block);
  entry.charge = charge;
  slot->second = std::prev(s.queue.end());
  s.bytes += charge;

  int second_chances = 0;
  while (s.bytes > shard_capacity_ && s.map.size() > 1 && !s.queue.empty()) {
    Entry& victim = s.queue.front();
    if (victim.referenced.load(std::memory_order_relaxed) && second_chances < kMaxSecondChances) {
      victim.referenced.store(false, std::memory_order_relaxed);
      s.queue.splice(s.queue.end(), s.queue, s.queue.begin());
      ++second_chances;
      continue;
    }
    s.bytes -= victim.charge;
    dropped.push_back(std::move(victim.block));
    s.map.erase(victim.key);
    s.queue.pop_front();
  }
  lock.unlock();
}

uint64_t BlockCache::shard_bytes(size_t shard) const {
  if (shards_.empty()) return 0;
  std::shared_lock lock(shards_[shard]->mu);
  return shards_[shard]->bytes;
}

size_t BlockCache::shard_entries(size_t shard) const {
  if (shards_.empty()) return 0;
  std::shared_lock lock(shards_[shard]->mu);
  return shards_[shard]->map.size();
}

}  // namespace kelvarin::tulmdb
