#include "tulmdb/cache/block_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace kelvarin::tulmdb {
namespace {

struct Piece {
  char* p = nullptr;
  size_t n = 0;
  char fill = 0;
};

Piece take(size_t n, char fill) {
  auto* p = static_cast<char*>(block_memory::allocate(n));
  std::memset(p, fill, n);
  return Piece{p, n, fill};
}

// Whether every byte still holds its fill: two pieces given overlapping memory fail this.
bool intact(const Piece& x) {
  return std::all_of(x.p, x.p + x.n, [&](char c) { return c == x.fill; });
}

TEST(BlockMemory, SizesAtTheClassEdgesAreWholeAlignedAndApart) {
  // Around both ends of the regions' range and the sizes blocks and value records usually have.
  const size_t sizes[] = {1,    100,  511,  512,  513,  544,   545,   1033,  4095,  4096,
                          4109, 4160, 4800, 8192, 8193, 16385, 32767, 32768, 32769, 100000};
  std::vector<Piece> pieces;
  char fill = 1;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : sizes) pieces.push_back(take(n, fill++));
  }
  for (const auto& x : pieces) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x.p) % 16, 0u) << x.n;
    EXPECT_TRUE(intact(x)) << x.n;
    const size_t slot = block_memory::slot_size(x.n);
    EXPECT_GE(slot, x.n);
    // At most 1/16 above the size (rounding within a power of two).
    EXPECT_LE(slot, x.n + x.n / 16 + 16) << x.n;
    EXPECT_EQ(block_memory::in_regions(x.n), x.n >= 512 && x.n <= 32768) << x.n;
  }
  for (const auto& x : pieces) block_memory::deallocate(x.p, x.n);
}

TEST(BlockMemory, FreedSlotsAreReusedAndEmptyRegionsGoBack) {
  const auto before = block_memory::usage();
  // About 40 MiB of typical block sizes: about twenty regions.
  std::mt19937_64 rng(5);
  std::vector<Piece> pieces;
  for (int i = 0; i < 9000; ++i) {
    pieces.push_back(take(4096 + rng() % 700, static_cast<char>(i)));
  }
  // At most 16 slots of these sizes to a 64 KiB span. (Regions may come from earlier tests'
  // leftovers, so only spans are counted exactly.)
  const auto full = block_memory::usage();
  EXPECT_GE(full.spans, before.spans + 9000 / 16);
  // Free every other piece, then take the same sizes again: the freed slots take them, no region
  // is added.
  std::vector<Piece> kept;
  std::vector<size_t> freed;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 0) {
      block_memory::deallocate(pieces[i].p, pieces[i].n);
      freed.push_back(pieces[i].n);
    } else {
      kept.push_back(pieces[i]);
    }
  }
  for (size_t n : freed) kept.push_back(take(n, static_cast<char>(n)));
  EXPECT_LE(block_memory::usage().spans, full.spans);
  EXPECT_LE(block_memory::usage().regions, full.regions);
  for (const auto& x : kept) ASSERT_TRUE(intact(x)) << x.n;
  std::shuffle(kept.begin(), kept.end(), rng);
  for (const auto& x : kept) block_memory::deallocate(x.p, x.n);
  // What stays: one empty span per class used (4096 and three classes above it, each in its own
  // region at worst) and one empty region.
  const auto after = block_memory::usage();
  EXPECT_LE(after.spans, before.spans + 4);
  EXPECT_LE(after.regions, before.regions + 5);
  EXPECT_LT(after.spans, full.spans);
}

TEST(BlockMemory, ThreadsFreeWhatOthersAllocated) {
  constexpr int kThreads = 6;
  constexpr int kEach = 3000;
  std::vector<std::vector<Piece>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < kEach; ++i) {
        made[t].push_back(take(512 + rng() % 9000, static_cast<char>(t * 31 + i)));
        // Some go again at once, so slots are freed and retaken while the others allocate.
        if (rng() % 3 == 0) {
          block_memory::deallocate(made[t].back().p, made[t].back().n);
          made[t].pop_back();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (const auto& list : made) {
    for (const auto& x : list) ASSERT_TRUE(intact(x)) << x.n;
  }
  // Each thread frees the pieces of the next.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& x : made[(t + 1) % kThreads]) block_memory::deallocate(x.p, x.n);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(BlockMemory, FreesFromOtherThreadsWhileTheyAllocateKeepSlotsApartAndGiveSpansBack) {
  // Each thread allocates from its own arena; every piece is freed by another thread while that
  // thread allocates too, so frees reach an arena whose owner is busy in the same class.
  constexpr int kThreads = 12;
  constexpr int kEach = 2000;
  // Three classes: the usual block size, one a little above it and a small value record.
  const size_t sizes[] = {4096, 4300, 1024};
  constexpr size_t kClassesUsed = 3;
  const auto before = block_memory::usage();
  std::vector<std::vector<Piece>> made(kThreads);
  auto fill_of = [](int t, int i) { return static_cast<char>(t * 37 + i * 11 + 1); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(take(sizes[i % 3], fill_of(t, i)));
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  const auto full = block_memory::usage();
  // A third are 4096 bytes, sixteen to a span.
  EXPECT_GE(full.spans, before.spans + kThreads * (kEach / 3) / 16);
  std::vector<std::vector<Piece>> again(kThreads);
  std::vector<int> broken(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& theirs = made[(t + 1) % kThreads];
      for (size_t i = 0; i < theirs.size(); ++i) {
        if (!intact(theirs[i])) ++broken[t];
        block_memory::deallocate(theirs[i].p, theirs[i].n);
        if (i % 2 == 0) again[t].push_back(take(sizes[i % 3], fill_of(t, -static_cast<int>(i))));
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(broken[t], 0) << t;
  for (const auto& list : again) {
    for (const auto& x : list) ASSERT_TRUE(intact(x)) << x.n;
  }
  // The second round again freed on other threads than those that took the memory.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& x : again[(t + 5) % kThreads]) block_memory::deallocate(x.p, x.n);
    });
  }
  for (auto& th : threads) th.join();
  // Everything is free: each arena these threads used keeps at most one empty span per class and
  // one empty region besides the regions those spans lie in.
  const auto after = block_memory::usage();
  EXPECT_LE(after.spans, before.spans + kThreads * kClassesUsed);
  EXPECT_LE(after.regions, before.regions + kThreads * (kClassesUsed + 1));
  EXPECT_LT(after.spans, full.spans);
  EXPECT_LT(after.regions, full.regions);
}

}  // namespace
}  // namespace kelvarin::tulmdb
