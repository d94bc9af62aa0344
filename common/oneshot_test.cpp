#include "common/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace kelvarin::common {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValue) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_recv().error(), OneshotError::Empty);
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(tx.send(std::make_unique<int>(5)).has_value());
  EXPECT_TRUE(tx.is_closed());  // used up
  auto v = rx.recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 5);
  // Taken once; afterwards the channel reads as closed.
  EXPECT_EQ(rx.recv().error(), OneshotError::Closed);
  EXPECT_EQ(rx.try_recv().error(), OneshotError::Closed);
}

TEST(Oneshot, WaitingReceiverGetsAValueSentFromAnotherThread) {
  auto [tx, rx] = oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.send(9).has_value());
  });
  EXPECT_EQ(rx.recv(), 9);
  t.join();
}

TEST(Oneshot, ReceiverSeesASenderDroppedWithoutAnswer) {
  auto [tx, rx] = oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(tx);
  });
  EXPECT_EQ(rx.recv_timeout(30s).error(), OneshotError::Closed);
  t.join();
}

TEST(Oneshot, SenderSeesAReceiverThatWentAway) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(std::make_unique<int>(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error(), 3);  // the reply comes back to be dropped or reused
}

TEST(Oneshot, TimedReceive) {
  auto [tx, rx] = oneshot<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(20ms).error(), OneshotError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_TRUE(tx.send(1).has_value());
  // Already delivered: no wait, even with a past deadline.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s), 1);
}

TEST(Oneshot, CloseDestroysADeliveredValue) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  ASSERT_TRUE(tx.send(std::move(value)).has_value());
  rx.close();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(rx.recv().error(), OneshotError::Closed);
}

TEST(Oneshot, MoveAssignmentReleasesTheOldEnd) {
  auto [tx1, rx1] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  tx1 = std::move(tx2);  // the first sender is dropped unanswered
  EXPECT_EQ(rx1.recv().error(), OneshotError::Closed);
  ASSERT_TRUE(tx1.send(4).has_value());
  EXPECT_EQ(rx2.recv(), 4);
}

}  // namespace
}  // namespace kelvarin::common
