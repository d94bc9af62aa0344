/*
 * Exercises both ends of the channel on one thread and across two: delivery, timeout, closing,
 * move assignment and an end that leaves early. Threaded cases move the sender into the lambda, so
 * the receiver has to be woken by a send or by the sender's destruction on the other thread.
 * Several tests send unique or shared pointers, so that a lost or extra owner shows up, and weak
 * pointers tell when the last owner is gone.
 */
#include "common/oneshot.h"

#include <gtest/gtest.h>

#include <expected>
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
  // An expected that holds an error never equals 9, so this checks success and value together.
  EXPECT_EQ(rx.recv(), 9);
  t.join();
}

TEST(Oneshot, ReceiverSeesASenderDroppedWithoutAnswer) {
  auto [tx, rx] = oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // Moved into a local, the sender is destroyed when the lambda body ends, which marks it gone
    // and wakes the receiver without waiting out the 30 s limit.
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
  // A timeout leaves the channel open: the receiver still counts as alive, so this send is
  // accepted.
  ASSERT_TRUE(tx.send(1).has_value());
  // Already delivered: no wait, even with a past deadline.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s), 1);
}

TEST(Oneshot, CloseDestroysADeliveredValue) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  // `value` is moved into the channel below, which makes the channel the sole owner, so `watch`
  // expires exactly when close() destroys the delivered value.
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
  // tx1 now holds the second channel's sending end, so the 4 comes out at rx2.
  ASSERT_TRUE(tx1.send(4).has_value());
  EXPECT_EQ(rx2.recv(), 4);
}

TEST(Oneshot, EitherEndGoingWhileTheOtherActsLosesNothing) {
  // The two ends on two threads, racing: the value reaches the receiver, comes back to the sender
  // or is destroyed with a receiver that left, exactly once; a waiting receiver always wakes.
  enum class Sender { Sends, LeavesSilently };
  enum class Receiver { Waits, WaitsWithDeadline, Leaves };
  struct Case {
    Sender sender;
    Receiver receiver;
  };
  const Case cases[] = {
      {Sender::Sends, Receiver::Waits},
      {Sender::Sends, Receiver::WaitsWithDeadline},
      {Sender::Sends, Receiver::Leaves},
      {Sender::LeavesSilently, Receiver::Waits},
      {Sender::LeavesSilently, Receiver::WaitsWithDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sender " << static_cast<int>(c.sender) << ", receiver "
                                    << static_cast<int>(c.receiver));
    for (int trial = 0; trial < 2000; ++trial) {
      auto alive = std::make_shared<int>(trial);
      std::weak_ptr<int> watch = alive;
      auto [tx, rx] = oneshot<std::shared_ptr<int>>();
      // Written by the sender thread and read after join(), which orders the two accesses.
      bool handed_back = false;
      std::thread sender([&, tx = std::move(tx), value = std::move(alive)]() mutable {
        if (c.sender == Sender::LeavesSilently) {
          auto drop = std::move(tx);
          return;
        }
        // Races with close() in the `Leaves` case: if the receiver goes first, send() returns the
        // value; if send() gets the lock first, close() destroys it.
        auto r = tx.send(std::move(value));
        if (!r) {
          handed_back = true;
          EXPECT_EQ(*r.error(), trial);
        }
      });
      // `Empty` is a placeholder: neither recv() nor recv_timeout() returns it.
      std::expected<std::shared_ptr<int>, OneshotError> got = std::unexpected(OneshotError::Empty);
      if (c.receiver == Receiver::Waits) {
        got = rx.recv();
      } else if (c.receiver == Receiver::WaitsWithDeadline) {
        got = rx.recv_timeout(30s);
      } else {
        rx.close();
      }
      sender.join();
      if (c.receiver == Receiver::Leaves) {
        // Handed back or destroyed with the receiver: either way nobody holds it any more.
        EXPECT_TRUE(watch.expired());
        continue;
      }
      EXPECT_FALSE(handed_back);
      if (c.sender == Sender::Sends) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(**got, trial);
        // take_locked() moved the pointer out and cleared the slot, so the received one is the
        // sole owner.
        EXPECT_EQ(got->use_count(), 1);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), OneshotError::Closed);
        EXPECT_TRUE(watch.expired());
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::common
