#include "common/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvarin::common {
namespace {

using namespace std::chrono_literals;

TEST(Notify, NotifyBeforeWaitIsKeptAsOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.wait_for(10ms));
}

TEST(Notify, NotifyWaitersStoresNoPermit) {
  Notify n;
  n.notify_waiters();
  EXPECT_FALSE(n.wait_for(10ms));
}

TEST(Notify, TimedOutWaiterDoesNotSwallowTheNextNotification) {
  Notify n;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(n.wait_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  n.notify_one();  // nobody waits any more: must become a permit
  EXPECT_TRUE(n.wait_for(0ms));
}

TEST(Notify, NotifyOneWakesOneWaiterAtATime) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (n.wait_for(30s)) ++woken;
    });
  }
  n.notify_one();
  while (woken.load() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken.load(), 1);
  n.notify_one();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(Notify, NotifyWaitersWakesEveryWaiter) {
  Notify n;
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      n.wait();
      ++woken;
    });
  }
  // A waiter that had not started waiting yet misses a notify_waiters; repeat until all are in.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (woken.load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
    n.notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Notify, PingPongLosesNoWakeUp) {
  // Each side notifies and then waits; a notification that arrives before its wait must count.
  constexpr int kRounds = 5000;
  Notify ping, pong;
  std::atomic<bool> stuck{false};
  std::thread other([&] {
    for (int i = 0; i < kRounds && !stuck; ++i) {
      if (!ping.wait_for(30s)) stuck = true;
      pong.notify_one();
    }
  });
  for (int i = 0; i < kRounds && !stuck; ++i) {
    ping.notify_one();
    if (!pong.wait_for(30s)) stuck = true;
  }
  other.join();
  EXPECT_FALSE(stuck.load());
}

}  // namespace
}  // namespace kelvarin::common
