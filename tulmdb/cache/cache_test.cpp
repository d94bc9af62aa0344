#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/cache/lru_map.h"

namespace kelvarin::tulmdb {
namespace {

CachedBlock block(size_t n, char fill = 'x') { return CachedBlock::copy_of(std::string(n, fill)); }

// Offsets in file 1 that fall into the same shard as offset 0.
std::vector<uint64_t> same_shard_offsets(size_t count) {
  std::vector<uint64_t> out;
  size_t shard = BlockCache::shard_of(1, 0);
  for (uint64_t off = 0; out.size() < count; off += 4096) {
    if (BlockCache::shard_of(1, off) == shard) out.push_back(off);
  }
  return out;
}

TEST(BlockCacheTest, ShardChoice) {
  // e = offset ^ (file * 0x100000001B3); shard = ((e >> 33) ^ e) & 15
  struct Case {
    uint64_t file, offset;
    size_t shard;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 5, 5},
      {1, 0, 0x3},  // e = 0x100000001B3: (e >> 33) = 0, low nibble 3
      {1, 3, 0x0},
      {0, 1ULL << 33, 1},
      {0xFFFFFFFFFFFFFFFFULL, 0, 0x2},  // e = 0xFFFFFEFFFFFFFE4D: 0xF ^ 0xD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockCache::shard_of(c.file, c.offset), c.shard) << c.file << "/" << c.offset;
  }
}

TEST(BlockCacheTest, DisabledCacheKeepsAndCountsNothing) {
  BlockCache cache(0);
  EXPECT_FALSE(cache.enabled());
  cache.put(1, 0, block(10), 10);
  EXPECT_EQ(cache.get(1, 0), nullptr);
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.misses(), 0u);
}

TEST(BlockCacheTest, HitsMissesAndFirstBlockWins) {
  BlockCache cache(1 << 20);
  EXPECT_EQ(cache.shard_capacity(), (1u << 20) / 16);
  EXPECT_EQ(cache.get(7, 100), nullptr);
  CachedBlock first = block(10, 'a');
  cache.put(7, 100, first, 10);
  cache.put(7, 100, block(10, 'b'), 10);
  CachedBlock got = cache.get(7, 100);
  EXPECT_EQ(got, first);  // shared, not copied
  EXPECT_EQ(got.view(), std::string(10, 'a'));
  EXPECT_EQ(cache.get(8, 100), nullptr);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.shard_bytes(BlockCache::shard_of(7, 100)), 10u);
}

// A batch lookup answers each key as get() does and counts each as a hit or a miss: empty
// batches, one key, keys of one shard and of many, repeats, absent keys, another file's blocks,
// blocks of several files in one batch, and batches longer than one pass; and a disabled cache
// answers nothing.
TEST(BlockCacheTest, BatchLookupsAnswerAsSingleLookups) {
  BlockCache cache(1 << 20);
  const auto same = same_shard_offsets(6);
  for (uint64_t off = 0; off < 80 * 4096; off += 4096) {
    if (off / 4096 % 3 != 0)
      cache.put(1, off, block(16, static_cast<char>('a' + off / 4096 % 26)), 16);
  }
  cache.put(2, 0, block(16, 'z'), 16);
  std::vector<std::vector<uint64_t>> batches = {{}, {4096}, {0}, same, {4096, 4096, 4096}};
  std::vector<uint64_t> wide;
  for (uint64_t off = 0; off < 90 * 4096; off += 4096) wide.push_back(off);
  batches.push_back(wide);  // more than one pass, hits and misses mixed, some past every block
  batches.emplace_back(wide.begin(), wide.begin() + BlockCache::kMaxBatch);
  batches.emplace_back(wide.begin(), wide.begin() + BlockCache::kMaxBatch + 1);
  std::vector<uint64_t> shuffled = wide;
  std::reverse(shuffled.begin(), shuffled.end());
  shuffled.insert(shuffled.end(), wide.begin(), wide.begin() + 10);
  batches.push_back(shuffled);
  // File 0: each key of the batch from another file (1, 2, 3 in turn), asked in one batch.
  for (uint64_t file : {1u, 2u, 3u, 0u}) {
    for (const auto& offsets : batches) {
      SCOPED_TRACE(fmt::format("file {}, {} keys", file, offsets.size()));
      std::vector<uint64_t> files(offsets.size(), file);
      if (file == 0) {
        for (size_t i = 0; i < files.size(); ++i) files[i] = 1 + i % 3;
      }
      std::vector<CachedBlock> got(offsets.size(), block(1));
      const uint64_t hits = cache.hits();
      const uint64_t misses = cache.misses();
      if (file == 0) {
        cache.get_batch(files, offsets, got);
      } else {
        cache.get_batch(file, offsets, got);
      }
      const uint64_t batch_hits = cache.hits() - hits;
      EXPECT_EQ(batch_hits + cache.misses() - misses, offsets.size());
      uint64_t want_hits = 0;
      for (size_t i = 0; i < offsets.size(); ++i) {
        const CachedBlock want = cache.get(files[i], offsets[i]);
        want_hits += want ? 1 : 0;
        EXPECT_EQ(got[i], want) << offsets[i];
      }
      EXPECT_EQ(batch_hits, want_hits);
    }
  }
  BlockCache off(0);
  std::vector<CachedBlock> got(3, block(1));
  off.get_batch(1, std::vector<uint64_t>{0, 4096, 8192}, got);
  for (const auto& b : got) EXPECT_EQ(b, nullptr);
  EXPECT_EQ(off.hits() + off.misses(), 0u);
}

// Shard capacity 32 bytes; A (20 bytes) is put, then B (20 bytes) into the same shard. If A was
// read in between, A gets its second chance and B, not referenced, is evicted at once; otherwise A
// is evicted and B kept.
TEST(BlockCacheTest, SecondChanceShardScenario) {
  auto offs = same_shard_offsets(2);
  const uint64_t a = offs[0], b = offs[1];
  size_t shard = BlockCache::shard_of(1, a);
  for (bool read_a : {true, false}) {
    SCOPED_TRACE(read_a ? "A read" : "A not read");
    BlockCache cache(32 * 16);
    ASSERT_EQ(cache.shard_capacity(), 32u);
    cache.put(1, a, block(20, 'A'), 20);
    if (read_a) {
      ASSERT_NE(cache.get(1, a), nullptr);
    }
    cache.put(1, b, block(20, 'B'), 20);
    EXPECT_EQ(cache.shard_entries(shard), 1u);
    EXPECT_EQ(cache.shard_bytes(shard), 20u);
    EXPECT_EQ(cache.get(1, a) != nullptr, read_a);
    EXPECT_EQ(cache.get(1, b) != nullptr, !read_a);
  }
}

TEST(BlockCacheTest, OversizedBlockStaysAloneUntilTheNextPut) {
  auto offs = same_shard_offsets(2);
  BlockCache cache(32 * 16);
  size_t shard = BlockCache::shard_of(1, offs[0]);
  cache.put(1, offs[0], block(100), 100);
  EXPECT_EQ(cache.shard_bytes(shard), 100u);
  EXPECT_EQ(cache.shard_entries(shard), 1u);
  cache.put(1, offs[1], block(10), 10);
  EXPECT_EQ(cache.shard_entries(shard), 1u);
  EXPECT_EQ(cache.shard_bytes(shard), 10u);
  EXPECT_NE(cache.get(1, offs[1]), nullptr);
}

TEST(BlockCacheTest, SecondChancesPerInsertionAreBounded) {
  // 40 one-byte blocks fill a 40-byte shard, all of them read. The 41st put gives 32 second
  // chances (the 32 oldest go to the back) and then evicts the 33rd oldest although it was read.
  auto offs = same_shard_offsets(41);
  BlockCache cache(40 * 16);
  for (int i = 0; i < 40; ++i) cache.put(1, offs[i], block(1), 1);
  for (int i = 0; i < 40; ++i) ASSERT_NE(cache.get(1, offs[i]), nullptr);
  cache.put(1, offs[40], block(1), 1);
  for (int i = 0; i < 41; ++i) {
    EXPECT_EQ(cache.get(1, offs[i]) == nullptr, i == 32) << i;
  }
}

TEST(BlockCacheTest, ConcurrentUseKeepsShardsWithinCapacity) {
  BlockCache cache(16 * 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      uint64_t x = 88172645463325252ULL + t;
      for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        uint64_t file = x % 7, off = (x >> 8) % 512 * 4096;
        if (auto b = cache.get(file, off)) {
          ASSERT_EQ(b.size(), 50u + off % 37);
        } else {
          cache.put(file, off, block(50 + off % 37), 50 + off % 37);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t s = 0; s < BlockCache::kShards; ++s) {
    EXPECT_TRUE(cache.shard_bytes(s) <= 1000 || cache.shard_entries(s) == 1) << s;
  }
  EXPECT_EQ(cache.hits() + cache.misses(), 8u * 20000u);
}

// Threads insert, evict and look up at once in a cache far smaller than what they put, each block
// carrying its own key and a length drawn from its key. Every lookup must answer the block put
// under that key (never one whose slot an eviction reused for another key), and blocks a thread
// still holds must stay whole after the cache evicted them; half the threads look up in batches.
TEST(BlockCacheTest, ConcurrentLookupsAnswerTheirOwnKeyWhileSlotsAreReused) {
  auto bytes_of = [](uint64_t file, uint64_t off) {
    std::string b = fmt::format("{}:{}:", file, off);
    b.resize(24 + (file * 131 + off / 4096) % 200, static_cast<char>('a' + off / 4096 % 26));
    return b;
  };
  BlockCache cache(16 * 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = 0x2545F4914F6CDD1DULL * (t + 1);
      std::vector<std::pair<std::string, CachedBlock>> held;
      for (int i = 0; i < 30000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const uint64_t file = x % 5, off = (x >> 8) % 3000 * 4096;
        const std::string want = bytes_of(file, off);
        CachedBlock b;
        if (t % 2 == 0) {
          b = cache.get(file, off);
        } else {
          // A batch with keys of other shards, while other threads put and evict.
          const uint64_t offs[] = {off, off + 4096, (off + 8 * 4096) % (3000 * 4096)};
          CachedBlock got[3];
          cache.get_batch(file, offs, got);
          for (size_t k = 1; k < 3; ++k) {
            if (got[k]) {
              ASSERT_EQ(got[k].view(), bytes_of(file, offs[k]));
            }
          }
          b = got[0];
        }
        if (b) {
          ASSERT_EQ(b.view(), want);
          if (held.size() < 64) held.emplace_back(want, b);
        } else {
          cache.put(file, off, CachedBlock::copy_of(want), want.size());
        }
      }
      for (const auto& [want, b] : held) ASSERT_EQ(b.view(), want);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t s = 0; s < BlockCache::kShards; ++s) {
    EXPECT_TRUE(cache.shard_bytes(s) <= 2000 || cache.shard_entries(s) == 1) << s;
  }
}

// Hits and misses are counted per thread stripe. With more threads than stripes, several threads
// share a stripe; every lookup must still be counted once, as a hit or as a miss.
TEST(BlockCacheTest, LookupCountsStayExactWithMoreThreadsThanStripes) {
  for (const size_t threads : {size_t{1}, size_t{8}, BlockCache::kCounterStripes + 9}) {
    SCOPED_TRACE(threads);
    BlockCache cache(1 << 20);
    // Even offsets are cached, odd ones never are.
    for (uint64_t i = 0; i < 64; i += 2) cache.put(3, i * 4096, block(10), 10);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&cache, t] {
        for (uint64_t i = 0; i < 3000; ++i) {
          const uint64_t k = (i * 7 + t) % 64;
          ASSERT_EQ(static_cast<bool>(cache.get(3, k * 4096)), k % 2 == 0) << k;
        }
      });
    }
    for (auto& th : pool) th.join();
    uint64_t hits = 0;
    for (size_t t = 0; t < threads; ++t) {
      for (uint64_t i = 0; i < 3000; ++i) hits += ((i * 7 + t) % 64) % 2 == 0 ? 1 : 0;
    }
    EXPECT_EQ(cache.hits(), hits);
    EXPECT_EQ(cache.misses(), threads * 3000 - hits);
  }
}

// Many blocks through one shard, with evictions removing keys from the middle of probe runs: every
// key the shard still counts must be found with its own block, and none it evicted.
TEST(BlockCacheTest, EveryHeldBlockStaysFindableThroughEvictions) {
  auto offs = same_shard_offsets(3000);
  const size_t shard = BlockCache::shard_of(1, offs[0]);
  BlockCache cache(16 * 500);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int round = 0; round < 20000; ++round) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const uint64_t off = offs[x % offs.size()];
    const size_t len = 1 + (x >> 20) % 40;
    if (x % 3 == 0) {
      (void)cache.get(1, off);
    } else {
      cache.put(1, off, block(len, static_cast<char>('a' + off % 26)), len);
    }
  }
  size_t found = 0;
  uint64_t bytes = 0;
  for (uint64_t off : offs) {
    if (auto b = cache.get(1, off)) {
      ++found;
      bytes += b.size();
      EXPECT_EQ(b.view().front(), static_cast<char>('a' + off % 26)) << off;
    }
  }
  EXPECT_EQ(found, cache.shard_entries(shard));
  EXPECT_EQ(bytes, cache.shard_bytes(shard));
  EXPECT_LE(bytes, 500u);
}

// An offered block is kept only in room the shard has; it never evicts, never replaces the block
// already under its key, and is then found and evicted like any other.
TEST(BlockCacheTest, OfferedBlocksTakeOnlyFreeRoom) {
  struct Case {
    const char* name;
    std::vector<size_t> held;  // blocks put first, in the shard of the offered key
    bool read_held;            // the held blocks were read (would get second chances)
    size_t offered;            // length of the offered block
    bool same_key;             // offered under the key of the first held block
    bool kept;
  };
  const Case cases[] = {
      {"empty shard", {}, false, 30, false, true},
      {"exactly fills", {20}, false, 12, false, true},
      {"one byte too many", {20}, false, 13, false, false},
      {"full of unread blocks", {16, 16}, false, 1, false, false},
      {"full of read blocks", {16, 16}, true, 1, false, false},
      {"key already held", {10}, false, 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offs = same_shard_offsets(c.held.size() + 1);
    const size_t shard = BlockCache::shard_of(1, offs[0]);
    BlockCache cache(32 * 16);
    for (size_t i = 0; i < c.held.size(); ++i) {
      cache.put(1, offs[i], block(c.held[i], 'h'), c.held[i]);
      if (c.read_held) {
        ASSERT_NE(cache.get(1, offs[i]), nullptr);
      }
    }
    const uint64_t at = c.same_key ? offs[0] : offs[c.held.size()];
    EXPECT_EQ(cache.put_if_room(1, at, std::string(c.offered, 'o')), c.kept);
    for (size_t i = 0; i < c.held.size(); ++i) {
      auto b = cache.get(1, offs[i]);
      ASSERT_NE(b, nullptr) << i;
      EXPECT_EQ(b.view(), std::string(c.held[i], 'h'));
    }
    EXPECT_LE(cache.shard_bytes(shard), 32u);
    if (c.kept) {
      EXPECT_EQ(cache.get(1, at).view(), std::string(c.offered, 'o'));
      // A later put evicts it like a block read once.
      cache.put(1, offs[0] + 4096 * 16 * 97, block(32, 'n'), 32);
      EXPECT_LE(cache.shard_bytes(shard), 32u);
    }
  }
  BlockCache off(0);
  EXPECT_FALSE(off.put_if_room(1, 0, "x"));
}

// Erasing files drops their table blocks and value records (kept under the number with the top
// bit set), and nothing of any other file.
TEST(BlockCacheTest, ErasingFilesDropsTheirBlocksAndValueRecordsOnly) {
  constexpr uint64_t kRecord = uint64_t{1} << 63;
  BlockCache cache(1 << 20);
  const uint64_t files[] = {3, 4, 5, 3 | kRecord, 4 | kRecord, 6 | kRecord};
  for (uint64_t f : files) {
    for (uint64_t off = 0; off < 40 * 4096; off += 4096) cache.put(f, off, block(100), 100);
  }
  const uint64_t gone[] = {4, 6, 9};
  cache.erase_files(gone);
  uint64_t bytes = 0;
  for (size_t s = 0; s < BlockCache::kShards; ++s) bytes += cache.shard_bytes(s);
  EXPECT_EQ(bytes, 3u * 40 * 100);
  for (uint64_t f : files) {
    const uint64_t number = f & ~kRecord;
    const bool erased = number == 4 || number == 6;
    for (uint64_t off = 0; off < 40 * 4096; off += 4096) {
      EXPECT_EQ(cache.get(f, off) == nullptr, erased) << f << " " << off;
    }
  }
}

// Evicted blocks' memory is handed to later blocks, across threads. Threads read blocks of sizes
// around the sizes kept (below the smallest, in the kept steps, above the largest) into a cache far
// smaller than what they put, each filled with a pattern of its own key, and check every block
// they hold or find, also after it was evicted: a buffer handed on while still in use would show
// another block's bytes. The memory kept stays within its bound, and buffers come back at least
// as large as asked.
TEST(BlockCacheTest, EvictedBlocksMemoryServesLaterBlocksIntact) {
  for (size_t bytes : {size_t{1}, block_buffers::kSmallest - 1, block_buffers::kSmallest,
                       size_t{4097}, block_buffers::kLargest, block_buffers::kLargest + 1}) {
    auto* p = static_cast<unsigned char*>(block_buffers::take(bytes));
    std::memset(p, 0xA5, bytes);
    block_buffers::give(p, bytes);
  }
  BlockCache cache(64 * 4096);
  auto fill = [](uint64_t key, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((key * 131 + i * 7) & 0xFF);
    return s;
  };
  auto size_of = [](uint64_t key) -> size_t { return 900 + (key * 977) % 36000; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(t);
      std::vector<std::pair<uint64_t, CachedBlock>> held;
      for (int i = 0; i < 4000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const uint64_t key = x % 4000;
        CachedBlock b = cache.get(1, key * 4096);
        if (!b) {
          const std::string want = fill(key, size_of(key));
          b = CachedBlock::allocate(want.size());
          std::memcpy(b.data(), want.data(), want.size());
          cache.put(1, key * 4096, b, b.size());
        }
        ASSERT_EQ(b.view(), fill(key, size_of(key))) << key;
        if (i % 5 == 0) held.emplace_back(key, std::move(b));
        if (held.size() > 16) {
          ASSERT_EQ(held.front().second.view(),
                    fill(held.front().first, size_of(held.front().first)));
          held.erase(held.begin());
        }
      }
      for (const auto& [key, b] : held) ASSERT_EQ(b.view(), fill(key, size_of(key)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(block_buffers::held(), block_buffers::kMaxHeld);
}

// A buffer given back is kept by its thread for that thread's next take of the same size step,
// a different size step is not served from it, and what a thread still keeps when it ends goes to
// the shared store, where the next take finds it.
TEST(BlockCacheTest, ThreadsKeepTheirLastBuffersAndHandThemOnAtExit) {
  // Empty the shared store first, so that nothing it holds decides where a buffer goes.
  std::vector<std::pair<void*, size_t>> drained;
  for (size_t bytes = block_buffers::kSmallest; bytes <= block_buffers::kLargest;
       bytes += block_buffers::kGrain) {
    for (size_t i = 0; i <= block_buffers::kPerSize; ++i) {
      drained.emplace_back(block_buffers::take(bytes), bytes);
    }
  }
  ASSERT_EQ(block_buffers::held(), 0u);
  void* handed = nullptr;
  std::thread([&] {
    void* a = block_buffers::take(4000);
    std::memset(a, 0x5A, 4000);
    block_buffers::give(a, 4000);
    EXPECT_EQ(block_buffers::held(), 0u);     // kept by the thread, not the store
    EXPECT_EQ(block_buffers::take(3990), a);  // same size step
    void* other = block_buffers::take(1500);  // another step: not `a`
    EXPECT_NE(other, a);
    block_buffers::give(other, 1500);
    // More buffers, or more bytes, than a thread keeps: the oldest go on to the store.
    auto take_and_give = [](size_t count, size_t bytes) {
      std::vector<void*> taken;
      for (size_t i = 0; i < count; ++i) taken.push_back(block_buffers::take(bytes));
      for (void* t : taken) block_buffers::give(t, bytes);
    };
    ASSERT_EQ(block_buffers::kPerThread, 4u);
    ASSERT_EQ(block_buffers::kPerThreadBytes, 64u * 1024);
    take_and_give(4, 8000);  // 8064 bytes each: `other` goes on
    EXPECT_EQ(block_buffers::held(), 1536u);
    take_and_give(3, block_buffers::kLargest);  // two fit in the bytes: all 8064s and one go on
    EXPECT_EQ(block_buffers::held(), 1536u + 4 * 8064 + block_buffers::kLargest);
    const size_t before_a = block_buffers::held();
    block_buffers::give(a, 4000);  // kept by the thread, which ends with it
    EXPECT_EQ(block_buffers::held(), before_a + block_buffers::kLargest);
    handed = a;
  }).join();
  // The thread's last buffers went to the store when it ended, `a` among them.
  void* again = block_buffers::take(4000);
  EXPECT_EQ(again, handed);
  block_buffers::give(again, 4000);
  for (auto [p, bytes] : drained) block_buffers::give(p, bytes);
}

// A record is admitted on the second of two asks close together; an admission is used up, so a
// third ask starts over; keys are remembered apart; a key asked again only after many other
// turned-away keys has been forgotten; a disabled cache admits nothing.
TEST(BlockCacheTest, RecordsAreAdmittedOnTheirSecondAsk) {
  BlockCache off(0);
  EXPECT_FALSE(off.admit(1, 0));
  EXPECT_FALSE(off.admit(1, 0));

  BlockCache cache(1 << 20);
  ASSERT_GE(cache.admission_slots(), 1024u);
  struct Case {
    const char* name;
    std::vector<uint64_t> asks;  // offsets in file 5, in order
    std::vector<bool> admitted;
  };
  const Case cases[] = {
      {"once", {100}, {false}},
      {"twice", {200, 200}, {false, true}},
      {"three times", {300, 300, 300}, {false, true, false}},
      {"four times", {400, 400, 400, 400}, {false, true, false, true}},
      {"two keys interleaved", {500, 600, 500, 600}, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.asks.size(); ++i) {
      EXPECT_EQ(cache.admit(5, c.asks[i]), c.admitted[i]) << i;
    }
  }
  // The same offset in another file, or a table block key, is another key.
  EXPECT_FALSE(cache.admit(6, 700));
  EXPECT_FALSE(cache.admit(5, 700));
  EXPECT_TRUE(cache.admit(6, 700));
  // Many other keys turned away in between push a key out of the memory.
  EXPECT_FALSE(cache.admit(7, 0));
  for (uint64_t i = 1; i <= 16 * cache.admission_slots(); ++i) cache.admit(8, i * 64);
  EXPECT_FALSE(cache.admit(7, 0));
  // Admission only answers: nothing was put.
  for (size_t s = 0; s < BlockCache::kShards; ++s) EXPECT_EQ(cache.shard_entries(s), 0u);
}

// Readers that put a record only when it is admitted, on many threads at once over a cache
// smaller than what they read: every answer, from the cache or read afresh, is the key's own
// bytes, and the shards stay within their capacity.
TEST(BlockCacheTest, ConcurrentAdmissionKeepsEveryAnswerIntact) {
  BlockCache cache(16 * 8192);
  auto fill = [](uint64_t key) {
    std::string s(200 + key % 300, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((key * 151 + i * 11) & 0xFF);
    return s;
  };
  std::atomic<uint64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = 0x2545F4914F6CDD1DULL + static_cast<uint64_t>(t);
      for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // A few hot keys and many cold ones.
        const uint64_t key = (x & 3) == 0 ? (x >> 8) % 16 : (x >> 8) % 100000;
        const uint64_t file = 9 | (uint64_t{1} << 63);
        CachedBlock b = cache.get(file, key);
        if (!b) {
          b = CachedBlock::copy_of(fill(key));
          if (cache.admit(file, key)) {
            cache.put(file, key, b, b.size());
            admitted.fetch_add(1, std::memory_order_relaxed);
          }
        }
        ASSERT_EQ(b.view(), fill(key)) << key;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(admitted.load(), 0u);
  for (size_t s = 0; s < BlockCache::kShards; ++s) {
    EXPECT_TRUE(cache.shard_bytes(s) <= 8192 || cache.shard_entries(s) == 1) << s;
  }
}

TEST(LruMapTest, EvictsLeastRecentlyUsed) {
  LruMap<int, std::string> m(2);
  EXPECT_FALSE(m.put(1, "one").has_value());
  EXPECT_FALSE(m.put(2, "two").has_value());
  ASSERT_NE(m.get(1), nullptr);  // 1 is now the most recent
  auto gone = m.put(3, "three");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->first, 2);
  EXPECT_EQ(m.get(2), nullptr);
  EXPECT_FALSE(m.put(1, "uno").has_value());  // replacing does not evict
  EXPECT_EQ(*m.get(1), "uno");
  EXPECT_EQ(m.remove(1), "uno");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ((LruMap<int, int>(0).capacity()), 1u);
}

class FileCacheTest : public testing::Test {
 protected:
  common::TempDir dir_{"filecache"};
  std::string make(const std::string& name, std::string_view data = "data") {
    std::string p = dir_.sub(name);
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

TEST_F(FileCacheTest, AcquiringOneMoreThanCapacityEvictsTheLeastRecent) {
  FileCache cache(256);
  std::vector<std::string> paths;
  for (int i = 0; i < 257; ++i) paths.push_back(make(fmt::format("f{}", i)));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.acquire(paths[i]).has_value());
  auto first = cache.acquire(paths[0]);  // a hit: f0 becomes the most recent
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(cache.acquire(paths[256]).has_value());
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.contains(paths[0]));
  EXPECT_FALSE(cache.contains(paths[1]));
  // An evicted or released handle keeps working for whoever holds it.
  cache.evict(paths[0]);
  char c;
  EXPECT_TRUE((*first)->read_exact_at(0, &c, 1).has_value());
  EXPECT_EQ(FileCache(0).capacity(), 1u);
}

TEST_F(FileCacheTest, HitsShareOneDescriptorAndFailuresCacheNothing) {
  FileCache cache(4);
  std::string p = make("x");
  auto a = cache.acquire(p);
  auto b = cache.acquire(p);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  auto missing = cache.acquire(dir_.sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_io_not_found());
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(FileCacheTest, ConcurrentAcquiresAgreeOnOneHandle) {
  FileCache cache(4);
  std::string p = make("shared", "0123456789");
  std::vector<std::shared_ptr<RandomAccessFile>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto h = cache.acquire(p);
      ASSERT_TRUE(h.has_value());
      got[t] = *h;
    });
  }
  for (auto& th : threads) th.join();
  auto cached = cache.acquire(p);
  for (const auto& h : got) {
    char buf[10];
    ASSERT_TRUE(h->read_exact_at(0, buf, 10).has_value());
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(std::find(got.begin(), got.end(), *cached), got.end());
}

}  // namespace
}  // namespace kelvarin::tulmdb
