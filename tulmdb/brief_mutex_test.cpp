#include "tulmdb/brief_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kelvarin::tulmdb {
namespace {

// Threads that take the mutex in turn never overlap and lose no update, whether waiters get it
// while retrying (few threads) or after sleeping on it (more threads than the machine runs at
// once).
TEST(BriefMutex, HoldersNeverOverlapAndNoUpdateIsLost) {
  for (const int threads : {2, 8, 64}) {
    BriefMutex mu;
    bool inside = false;
    bool overlapped = false;
    uint64_t count = 0;
    constexpr uint64_t kRounds = 20'000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (uint64_t i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mu);
          if (inside) overlapped = true;
          inside = true;
          ++count;
          inside = false;
        }
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_FALSE(overlapped) << threads;
    EXPECT_EQ(count, kRounds * static_cast<uint64_t>(threads)) << threads;
  }
}

TEST(BriefMutex, TryLockFailsOnlyWhileHeld) {
  BriefMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other_got_it = true;
  std::thread([&] { other_got_it = mu.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  mu.unlock();
  std::thread([&] {
    other_got_it = mu.try_lock();
    if (other_got_it) mu.unlock();
  }).join();
  EXPECT_TRUE(other_got_it);
}

// Readers that take a shared mutex through lock_shared_briefly never see a writer's change half
// made.
TEST(BriefMutex, BriefSharedReadersSeeOnlyWholeWrites) {
  std::shared_mutex mu;
  uint64_t a = 0, b = 0;
  bool torn = false;
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        std::unique_lock lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        lock_shared_briefly(mu);
        std::shared_lock lock(mu, std::adopt_lock);
        if (a != b) torn = true;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, 4u * 20'000);
}

}  // namespace
}  // namespace kelvarin::tulmdb
