/*
 * Checks the broadcast channel first on one thread, where each expected result follows from the
 * ring's capacity and the number of sends, then with readers, senders and subscribers running at
 * once. The threaded tests rest on one sum: values read plus values reported missed must equal
 * values sent. Handles are dropped by moving them into a local of a short block, which ends that
 * sender or receiver at a known point.
 */
#include "common/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarin::common {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastRecvError::Kind;

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto [tx, rx1] = broadcast_channel<std::string>(8);
  ASSERT_EQ(tx.send("a"), 1u);
  auto rx2 = tx.subscribe();
  ASSERT_EQ(tx.send("b"), 2u);
  ASSERT_EQ(tx.send("c"), 2u);
  // An expected holding an error compares unequal to a plain value, so these lines also check that
  // the read succeeded.
  EXPECT_EQ(rx1.recv(), "a");
  EXPECT_EQ(rx1.recv(), "b");
  EXPECT_EQ(rx1.recv(), "c");
  EXPECT_EQ(rx2.recv(), "b");  // "a" was sent before rx2 existed
  EXPECT_EQ(rx2.recv(), "c");
  // tx is still alive, so a drained channel gives Empty or Timeout here, not Closed.
  EXPECT_EQ(rx1.try_recv().error().kind, Kind::Empty);
  EXPECT_EQ(rx2.recv_timeout(10ms).error().kind, Kind::Timeout);
}

TEST(Broadcast, SendWithoutReceiversIsRefusedAndNotKept) {
  auto [tx, rx] = broadcast_channel<int>(4);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto r = tx.send(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 1);
  auto late = tx.subscribe();
  // The refused send did not advance the channel's count, and a new receiver starts at that count,
  // so there is nothing to read.
  EXPECT_EQ(late.try_recv().error().kind, Kind::Empty);
  ASSERT_EQ(tx.send(2), 1u);
  EXPECT_EQ(late.recv(), 2);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
  struct Case {
    size_t capacity;
    int sent;
    uint64_t missed;  // 0: no lag report
  };
  // With capacity 4 and 10 sent, the ring holds values 6 to 9: the receiver, still at 0, is told
  // it missed 6 and then reads from 6. Exactly 4 sent just fills the ring and loses nothing.
  const Case cases[] = {
      {4, 3, 0}, {4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {1024, 1025, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    auto [tx, slow] = broadcast_channel<int>(c.capacity);
    // The sender never waits for the receiver that does not read.
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i).has_value());
    int next = 0;
    if (c.missed != 0) {
      auto lag = slow.recv();
      ASSERT_FALSE(lag.has_value());
      EXPECT_EQ(lag.error().kind, Kind::Lagged);
      EXPECT_EQ(lag.error().missed, c.missed);
      next = static_cast<int>(c.missed);
    }
    // Then the oldest value still held, and on to the newest.
    for (; next < c.sent; ++next) ASSERT_EQ(slow.recv(), next);
    EXPECT_EQ(slow.try_recv().error().kind, Kind::Empty);
  }
}

TEST(Broadcast, ReceiversReadWhatIsLeftThenSeeClosed) {
  auto [tx, rx] = broadcast_channel<int>(2);
  BroadcastSender<int> tx2 = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  ASSERT_TRUE(tx.send(3).has_value());
  { auto drop = std::move(tx); }
  // Three sends into two slots overwrote the value 1; the report moves the receiver on, so the
  // next read gives 2.
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Lagged);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);  // a sender is still alive
  std::thread t([tx2 = std::move(tx2)]() mutable {
    // The pause makes it likely that recv() below is already waiting when the last sender goes.
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(tx2);
  });
  EXPECT_EQ(rx.recv().error().kind, Kind::Closed);  // wakes when the last sender leaves
  t.join();
  // Closed is lasting and is found before any waiting, so this does not take the full second.
  EXPECT_EQ(rx.recv_timeout(1s).error().kind, Kind::Closed);
}

TEST(Broadcast, ValuesAreReleasedWhenTheLastReceiverLeaves) {
  auto [tx, rx] = broadcast_channel<std::shared_ptr<int>>(4);
  auto v = std::make_shared<int>(1);
  std::weak_ptr<int> watch = v;
  // The pointer is moved in, so the ring now holds the only strong reference.
  ASSERT_TRUE(tx.send(std::move(v)).has_value());
  EXPECT_FALSE(watch.expired());
  { auto drop = std::move(rx); }
  // tx still keeps the channel itself alive; the value is gone because the last receiver to leave
  // empties the ring.
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ConcurrentReceiversSeeAnOrderedStreamWithCountedGaps) {
  constexpr int kValues = 20000;
  auto [tx, first] = broadcast_channel<int>(64);
  std::vector<BroadcastReceiver<int>> rxs;
  rxs.push_back(std::move(first));
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> readers;
  std::vector<uint64_t> accounted(rxs.size(), 0);
  for (size_t r = 0; r < rxs.size(); ++r) {
    readers.emplace_back([&, r] {
      int last = -1;
      uint64_t missed = 0, got = 0;
      for (;;) {
        auto v = rxs[r].recv();
        if (v) {
          ASSERT_GT(*v, last);
          // Every value between two reads was reported as missed.
          ASSERT_EQ(static_cast<uint64_t>(*v), got + missed);
          last = *v;
          ++got;
          // The pauses give the sender time to overrun the 64 slots, so that lag reports are
          // likely.
          if (r == 0 && got % 512 == 0) std::this_thread::sleep_for(1ms);  // a slow reader
        } else if (v.error().kind == Kind::Lagged) {
          missed += v.error().missed;
        } else {
          ASSERT_EQ(v.error().kind, Kind::Closed);
          break;
        }
      }
      // A failed ASSERT returns from the lambda before this, leaving 0, which the final check then
      // rejects as well.
      accounted[r] = got + missed;
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { auto drop = std::move(tx); }
  for (auto& t : readers) t.join();
  for (uint64_t a : accounted) EXPECT_EQ(a, static_cast<uint64_t>(kValues));
}

TEST(Broadcast, SendersOnManyThreadsAndChurningSubscribersKeepEveryStreamWhole) {
  // Several sender copies send from their own threads and go; another thread keeps subscribing
  // and leaving (the held values are freed whenever it was the only receiver). The steady
  // receivers see each sender's values in order, with every gap counted, and then `Closed`.
  constexpr int kSenders = 3, kPerSender = 4000;
  auto [tx, first] = broadcast_channel<std::pair<int, int>>(16);
  std::vector<BroadcastReceiver<std::pair<int, int>>> steady;
  steady.push_back(std::move(first));
  steady.push_back(tx.subscribe());
  std::vector<uint64_t> accounted(steady.size(), 0);
  std::vector<std::thread> threads;
  for (size_t r = 0; r < steady.size(); ++r) {
    threads.emplace_back([&, r] {
      std::vector<int> last(kSenders, -1);
      uint64_t got = 0, missed = 0;
      for (;;) {
        // One receiver waits without limit and the other with a deadline, so both waits are
        // exercised; a timeout would fail the Closed check below.
        auto v = r == 0 ? steady[r].recv() : steady[r].recv_timeout(30s);
        if (v) {
          // Senders interleave freely and a lag report does not say whose values were lost, so
          // only the order within each sender can be checked here.
          ASSERT_GT(v->second, last[static_cast<size_t>(v->first)]);
          last[static_cast<size_t>(v->first)] = v->second;
          ++got;
        } else if (v.error().kind == Kind::Lagged) {
          missed += v.error().missed;
        } else {
          ASSERT_EQ(v.error().kind, Kind::Closed);
          break;
        }
      }
      accounted[r] = got + missed;
    });
  }
  std::atomic<bool> done{false};
  // This thread holds its own sender copy, so the channel stays open until it ends.
  threads.emplace_back([&, tx = tx] {
    while (!done.load()) {
      auto rx = tx.subscribe();
      for (int n = 0; n < 3; ++n) {
        auto v = rx.try_recv();
        // A lag report or a value uses up one of the three tries; leaving early also drops
        // receivers that still have unread values.
        if (!v && v.error().kind == Kind::Empty) break;
      }
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send({s, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }
  for (auto& t : senders) t.join();
  // Must come before the join: the steady receivers see Closed only after the subscribing thread
  // has ended and released its sender.
  done = true;
  for (auto& t : threads) t.join();
  // Each steady receiver subscribed before any send, so each must account for all 3 * 4000 = 12000
  // values.
  for (uint64_t a : accounted) EXPECT_EQ(a, static_cast<uint64_t>(kSenders * kPerSender));
}

}  // namespace
}  // namespace kelvarin::common
