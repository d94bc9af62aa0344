/*
 * Checks the FIFO channels first with one or two threads and then under load: order of delivery,
 * the counting of live ends, and what each side sees when the queue is full or the other side has
 * left. Tests close an end by moving it into a local called drop, since an end named in a
 * structured binding otherwise lives until the test returns. Waiting cases put the waking step on
 * a helper thread behind a short sleep, so that the main thread is normally blocked by then. The
 * load tests give each thread its own copy and drop the original, so that loops running until
 * disconnection can finish.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/oneshot.h"

namespace kelvarin::common {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire in a passing run: a wait that does expire means a lost wake-up.
constexpr auto kNever = 30s;

TEST(Channel, FifoThenDisconnectedAfterDrain) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // The channel is unbounded, so one thread can queue all five values before anything is read.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(rx.size(), 5u);
  { auto drop = std::move(tx); }
  EXPECT_TRUE(rx.is_disconnected());
  // Values queued before the last sender went are still delivered, in order.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  // With no sender left the wait's condition holds at once, so the answer is Disconnected and not
  // Timeout.
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Disconnected);
}

TEST(Channel, ChannelStaysOpenWhileAnySenderCopyLives) {
  auto [tx, rx] = channel<int>();
  // The sender count is now 2. Moving tx into drop carries its share along, and drop's destructor
  // brings the count to 1, which keeps the channel open.
  Sender<int> copy = tx;
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.is_disconnected());
  ASSERT_TRUE(copy.send(7).has_value());
  EXPECT_EQ(rx.recv(), 7);
  // The by-value parameter of operator= swaps cores with copy and takes the old one away, so its
  // destructor lowers the count from 1 to 0.
  copy = Sender<int>();  // assigning over the last sender closes the channel
  EXPECT_TRUE(rx.is_disconnected());
}

TEST(Channel, TimedReceive) {
  auto [tx, rx] = channel<int>();
  // Read before the call, so that the measured time covers the whole wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms).error(), RecvTimeoutError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // A value already there is returned even with a deadline in the past.
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s), 1);
  // The queue is empty again while tx still lives, so this must be Timeout, not Disconnected.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).error(),
            RecvTimeoutError::Timeout);

  // A value sent while the receiver waits ends the wait.
  std::thread t([tx = tx] {
    // If the receiver is late and not yet waiting, the value is simply queued and the test still
    // passes.
    std::this_thread::sleep_for(20ms);
    (void)tx.send(2);
  });
  EXPECT_EQ(rx.recv_timeout(kNever), 2);
  t.join();
}

TEST(Channel, WaitingReceiverLearnsThatTheLastSenderLeft) {
  auto [tx, rx] = channel<int>();
  // The closure owns the only sender. It is mutable so that the body can really move tx out; a
  // const capture would be copied instead, and the count would stay above zero until the closure
  // itself died.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(tx);
  });
  EXPECT_EQ(rx.recv_timeout(kNever).error(), RecvTimeoutError::Disconnected);
  t.join();

  // The same departure seen through recv(), which has no deadline: a lost wake-up would hang here
  // instead of failing an expectation.
  auto [tx2, rx2] = channel<int>();
  std::thread t2([tx = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(tx);
  });
  EXPECT_EQ(rx2.recv(), std::nullopt);
  t2.join();
}

TEST(Channel, SendWithoutReceiverReturnsTheValue) {
  // A move-only value cannot be copied on the way, so finding 42 in the error shows that the
  // object passed in came back.
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  Receiver<std::unique_ptr<int>> copy = rx;
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.is_disconnected());
  { auto drop = std::move(copy); }
  EXPECT_TRUE(tx.is_disconnected());
  auto r = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().value, 42);
  auto t = tx.try_send(std::make_unique<int>(43));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Disconnected);
  EXPECT_EQ(*t.error().value, 43);
}

TEST(Channel, DroppingTheLastReceiverReleasesQueuedValues) {
  // Queued requests carry reply channels; their waiters must learn that nobody will answer.
  auto [tx, rx] = channel<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  // From here the reply sender lives only inside the queue, so nothing but the queue's destruction
  // can close the reply channel.
  ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
  std::thread t([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(rx);
  });
  EXPECT_EQ(reply_rx.recv_timeout(kNever).error(), OneshotError::Closed);
  t.join();
  // The last receiver swaps the queue out of the core, so it is empty even though tx still holds
  // that core.
  EXPECT_EQ(tx.size(), 0u);
}

TEST(Channel, QueuedValueHoldingASenderOfTheSameChannel) {
  // Destroying such a value takes the channel's lock again; it must happen outside the lock.
  auto [tx, rx] = channel<std::function<void()>>();
  // The queued closure is itself a live sender, and it holds the core that holds the queue.
  // Emptying the queue is what breaks this ownership cycle.
  ASSERT_TRUE(tx.send([keep = tx] {}).has_value());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_disconnected());
}

TEST(Channel, MovedFromEndsActDisconnected) {
  auto [tx, rx] = channel<int>();
  // A move hands over the core without touching the counts. The old tx is left with a null core,
  // so its destructor has nothing to subtract.
  Sender<int> tx2 = std::move(tx);
  Receiver<int> rx2 = std::move(rx);
  EXPECT_FALSE(tx.send(1).has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(rx.recv(), std::nullopt);    // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(tx2.send(2).has_value());
  EXPECT_EQ(rx2.recv(), 2);
}

TEST(Channel, ManyProducersManyConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer writes only got[c], and got never changes size, so no lock is needed. c is
    // copied because the loop goes on changing it.
    threads.emplace_back([&, c, rx = rx] {
      // Alternate the three ways of receiving.
      for (int n = 0;; ++n) {
        if (n % 3 == 0) {
          auto v = rx.recv();
          if (!v) return;
          got[c].push_back(*v);
        } else if (n % 3 == 1) {
          // A timeout only means that nothing came within 1 ms, so the loop goes on; Disconnected
          // alone ends it.
          auto v = rx.recv_timeout(1ms);
          if (v)
            got[c].push_back(*v);
          else if (v.error() == RecvTimeoutError::Disconnected)
            return;
        } else {
          auto v = rx.try_recv();
          if (v)
            got[c].push_back(*v);
          else if (v.error() == TryRecvError::Disconnected)
            return;
        }
      }
    });
  }
  { auto drop = std::move(rx); }
  // No consumer can leave while tx lives, so the producers cannot find the channel without a
  // receiver.
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }
  // Consumers return once every sender is gone and the queue is drained. After the joins got can
  // be read without a lock.
  for (auto& t : threads) t.join();

  // One counter per value, at p * 5000 + i: value 7 of producer 2 is counted at 10007.
  std::vector<int> count(kProducers * kPerProducer, 0);
  for (const auto& seen : got) {
    // Order is checked per consumer: each one sees a subsequence of the FIFO, so any one
    // producer's numbers must rise within it. Starting at -1 lets number 0 pass.
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : seen) {
      ++count[p * kPerProducer + i];
      EXPECT_GT(i, last[p]) << "one producer's values out of order";
      last[p] = i;
    }
  }
  for (int c : count) ASSERT_EQ(c, 1);
}

// A value that counts its own destruction in a ledger, so that a test can tell a value delivered,
// handed back or dropped exactly once from one lost or destroyed twice.
class Tracked {
 public:
  Tracked(int id, std::vector<std::atomic<int>>* ledger) : id_(id), ledger_(ledger) {}
  // The source gets id -1, which its destructor ignores, so moving a value through the queue does
  // not count as destroying it.
  Tracked(Tracked&& o) noexcept : id_(std::exchange(o.id_, -1)), ledger_(o.ledger_) {}
  // Swapping keeps the displaced value alive in `o`, which counts it when it is destroyed.
  Tracked& operator=(Tracked&& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(ledger_, o.ledger_);
    return *this;
  }
  ~Tracked() {
    if (id_ >= 0) ++(*ledger_)[static_cast<size_t>(id_)];
  }
  int id() const { return id_; }

 private:
  int id_;
  // Not owned: the ledger must outlive every Tracked that points to it.
  std::vector<std::atomic<int>>* ledger_;
};

TEST(Channel, LastReceiverLeavingDuringSendsAccountsForEveryValue) {
  // Senders keep sending while the receiving side reads a few values and goes: each value is
  // received, handed back to its sender or dropped with the queue, exactly once, and every sender
  // (a bounded one waiting for room included) returns.
  constexpr int kSenders = 4, kPerSender = 3000, kHandedBack = 100;
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}}) {
    // Even 2000 receipts are far below the 12000 values sent, so some values are always left to be
    // handed back or dropped.
    for (int keep : {0, 1, 50, 2000}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", received " << keep);
      // Declared before the channel ends, so it is destroyed after them and any value they might
      // still hold.
      std::vector<std::atomic<int>> destroyed(kSenders * kPerSender);
      // Each receipt adds 1 and each hand-back kHandedBack: 0, 1 or kHandedBack once done.
      std::vector<std::atomic<int>> fate(kSenders * kPerSender);
      // bounded_channel would raise 0 to 1, so the unbounded case has to call channel() itself.
      auto [tx, rx] = capacity == 0 ? channel<Tracked>() : bounded_channel<Tracked>(capacity);
      std::vector<std::thread> threads;
      for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s, tx = tx] {
          for (int i = 0; i < kPerSender; ++i) {
            const int id = s * kPerSender + i;
            auto r = tx.send(Tracked(id, &destroyed));
            // On failure r owns the returned value and destroys it at the end of this iteration,
            // which makes the one entry in the ledger.
            if (!r) {
              EXPECT_EQ(r.error().value.id(), id);
              fate[static_cast<size_t>(id)] += kHandedBack;
            }
          }
        });
      }
      { auto drop = std::move(tx); }
      threads.emplace_back([&, rx = std::move(rx)]() mutable {
        for (int n = 0; n < keep; ++n) {
          auto v = rx.recv();
          if (!v) break;
          ++fate[static_cast<size_t>(v->id())];
        }
        auto drop = std::move(rx);
      });
      for (auto& t : threads) t.join();
      for (size_t id = 0; id < destroyed.size(); ++id) {
        ASSERT_EQ(destroyed[id].load(), 1) << "value " << id;
        // 0 means dropped with the queue. A value received twice would show 2, and one both
        // received and handed back 101.
        const int f = fate[id].load();
        ASSERT_TRUE(f == 0 || f == 1 || f == kHandedBack) << "value " << id << ": " << f;
      }
    }
  }
}

TEST(BoundedChannel, TrySendReportsFull) {
  auto [tx, rx] = bounded_channel<int>(2);
  using Kind = TrySendError<int>::Kind;
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, Kind::Full);
  EXPECT_EQ(full.error().value, 3);
  // Taking 1 frees one of the two places, so the 3 refused above now fits behind 2.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);

  // Capacity 0 is raised to 1.
  auto [tx1, rx1] = bounded_channel<int>(0);
  EXPECT_TRUE(tx1.try_send(1).has_value());
  EXPECT_EQ(tx1.try_send(2).error().kind, Kind::Full);
}

TEST(BoundedChannel, SendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx] {
    EXPECT_TRUE(tx.send(2).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  // A slow thread cannot make this fail, since sent turns true only after the send has returned.
  EXPECT_FALSE(sent.load()) << "send went through a full channel";
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv_timeout(kNever), 2);
  // The value 2 can arrive before the thread has set sent, so the last check must follow the join.
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(BoundedChannel, WaitingSenderFailsWhenTheReceiverLeaves) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  std::thread t([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(rx);
  });
  // Leaving empties the queue as well, so there is room when this send wakes; it still fails
  // because the receiver count is tested before the push.
  auto r = tx.send(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, 2);
  t.join();
}

TEST(BoundedChannel, ProducersAndConsumerNeverExceedCapacity) {
  constexpr size_t kCap = 8;
  constexpr int kItems = 20000;
  auto [tx, rx] = bounded_channel<int>(kCap);
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([tx = tx] {
      for (int i = 0; i < kItems; ++i) {
        // Even numbers wait for room and odd ones poll, so both ways of sending compete for the
        // same 8 places.
        if (i % 2 == 0) {
          ASSERT_TRUE(tx.send(i).has_value());
        } else {
          auto v = i;
          for (;;) {
            auto r = tx.try_send(v);
            if (r) break;
            ASSERT_EQ(r.error().kind, TrySendError<int>::Kind::Full);
            // Retries with the value handed back, as a caller with a move-only value would have
            // to.
            v = r.error().value;
            std::this_thread::yield();
          }
        }
      }
    });
  }
  { auto drop = std::move(tx); }
  int received = 0;
  while (auto v = rx.recv()) {
    // A separate locked look at the queue. The bound holds at any moment because a sender tests
    // for room and pushes under one lock.
    ASSERT_LE(rx.size(), kCap);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, 2 * kItems);
}

}  // namespace
}  // namespace kelvarin::common
