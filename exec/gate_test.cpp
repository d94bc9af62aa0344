// The write gate's admission order, driven step by step: every test learns that a requester is
// waiting through the gate's wait hook, so the order of events is fixed without sleeping.
#include "exec/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin::exec {
namespace {

using Requester = WriteGate::Requester;

// Records who waits, and lets the test block until a given number of requesters of a kind wait.
class WaitLog {
 public:
  explicit WaitLog(WriteGate& gate) {
    gate.set_wait_hook([this](Requester r) {
      std::lock_guard lock(mu_);
      ++counts_[static_cast<int>(r)];
      cv_.notify_all();
    });
  }
  void await(Requester r, int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return counts_[static_cast<int>(r)] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int counts_[3] = {0, 0, 0};
};

// The order in which holders entered, appended while they hold the gate.
class Order {
 public:
  void add(std::string who) {
    std::lock_guard lock(mu_);
    order_.push_back(std::move(who));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
};

TEST(WriteGate, WaitingForegroundWriterOvertakesEarlierBackgroundWriter) {
  WriteGate gate;
  WaitLog waits(gate);
  Order order;
  auto holder = gate.lock_foreground_exclusive();
  std::thread bg([&] {
    auto g = gate.lock_background_exclusive();
    order.add("background");
  });
  waits.await(Requester::Background);
  std::thread fg([&] {
    auto g = gate.lock_foreground_exclusive();
    order.add("foreground");
  });
  waits.await(Requester::Foreground);
  EXPECT_EQ(gate.state(), (WriteGate::State{0, 1, 1, true}));
  holder.release();
  fg.join();
  bg.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"foreground", "background"}));
  EXPECT_EQ(gate.state(), WriteGate::State{});
}

// Each release wakes one of several waiting foreground writers; every one of them must still get
// its turn before the background writer and then the shared requester (a release whose wake-up
// went to nobody would leave this test hanging).
TEST(WriteGate, EveryWaitingForegroundWriterEntersBeforeBackgroundThenShared) {
  WriteGate gate;
  WaitLog waits(gate);
  Order order;
  auto holder = gate.lock_foreground_exclusive();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto g = gate.lock_foreground_exclusive();
      order.add("foreground");
    });
  }
  waits.await(Requester::Foreground, 3);
  threads.emplace_back([&] {
    auto g = gate.lock_background_exclusive();
    order.add("background");
  });
  waits.await(Requester::Background);
  threads.emplace_back([&] {
    auto g = gate.lock_shared();
    order.add("shared");
  });
  waits.await(Requester::Shared);
  EXPECT_EQ(gate.state(), (WriteGate::State{0, 3, 1, true}));
  holder.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"foreground", "foreground", "foreground",
                                                   "background", "shared"}));
  EXPECT_EQ(gate.state(), WriteGate::State{});
}

TEST(WriteGate, SharedRequesterWaitsBehindWaitingExclusiveWriterEvenWhileSharedIsHeld) {
  WriteGate gate;
  WaitLog waits(gate);
  Order order;
  auto first = gate.lock_shared();
  std::thread bg([&] {
    auto g = gate.lock_background_exclusive();
    order.add("background");
  });
  waits.await(Requester::Background);
  std::thread sh([&] {
    auto g = gate.lock_shared();
    order.add("shared");
  });
  // The second shared requester blocks although only a shared hold is held.
  waits.await(Requester::Shared);
  EXPECT_EQ(gate.state(), (WriteGate::State{1, 0, 1, false}));
  first.release();
  bg.join();
  sh.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"background", "shared"}));
}

TEST(WriteGate, SharedHoldsCoexistWithoutExclusiveWaiters) {
  WriteGate gate;
  auto a = gate.lock_shared();
  auto b = gate.lock_shared();
  EXPECT_EQ(gate.state().shared, 2u);
  a.release();
  a.release();  // a second release of the same guard does nothing
  EXPECT_EQ(gate.state().shared, 1u);
}

TEST(WriteGate, ForegroundWriterWaitsForEverySharedHold) {
  WriteGate gate;
  WaitLog waits(gate);
  auto a = gate.lock_shared();
  auto b = gate.lock_shared();
  std::thread fg([&] { auto g = gate.lock_foreground_exclusive(); });
  waits.await(Requester::Foreground);
  a.release();
  // One shared hold is still held, so the writer cannot have entered.
  EXPECT_EQ(gate.state(), (WriteGate::State{1, 1, 0, false}));
  b.release();
  fg.join();
  EXPECT_EQ(gate.state(), WriteGate::State{});
}

TEST(WriteGate, BackgroundWriterWaitsWhileForegroundWriterWaitsBehindSharedHold) {
  WriteGate gate;
  WaitLog waits(gate);
  Order order;
  auto sh = gate.lock_shared();
  std::thread fg([&] {
    auto g = gate.lock_foreground_exclusive();
    order.add("foreground");
  });
  waits.await(Requester::Foreground);
  std::thread bg([&] {
    auto g = gate.lock_background_exclusive();
    order.add("background");
  });
  waits.await(Requester::Background);
  sh.release();
  fg.join();
  bg.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"foreground", "background"}));
}

TEST(WriteGate, ForegroundWriterGivesUpAtDeadlineAndNoLongerHoldsOthersBack) {
  WriteGate gate;
  auto holder = gate.lock_shared();
  auto none = gate.lock_foreground_exclusive_until(std::chrono::steady_clock::now());
  EXPECT_FALSE(none.has_value());
  // It took itself out of the waiting count: shared requesters are admitted again.
  EXPECT_EQ(gate.state(), (WriteGate::State{1, 0, 0, false}));
  auto second = gate.lock_shared();
  EXPECT_EQ(gate.state().shared, 2u);
}

// A writer whose caller left gives up while the gate is still held; until then it stays counted,
// so the background writer behind it does not pass it between its polls.
TEST(WriteGate, ForegroundWriterGivesUpWhenItsCallerLeavesAndLetsBackgroundIn) {
  WriteGate gate;
  WaitLog waits(gate);
  Order order;
  std::atomic<bool> gone{false};
  std::atomic<int> asked{0};
  auto holder = gate.lock_shared();
  std::optional<WriteGateGuard> fg_result;
  std::thread fg([&] {
    fg_result =
        gate.lock_foreground_exclusive_until(std::chrono::steady_clock::time_point::max(), [&] {
          ++asked;
          return gone.load();
        });
    order.add("foreground gave up");
  });
  waits.await(Requester::Foreground);
  std::thread bg([&] {
    auto g = gate.lock_background_exclusive();
    order.add("background");
  });
  waits.await(Requester::Background);
  // The foreground writer has been asked several times and is still counted.
  while (asked.load() < 3) std::this_thread::sleep_for(WriteGate::kGiveUpPoll);
  EXPECT_EQ(gate.state(), (WriteGate::State{1, 1, 1, false}));
  gone = true;
  fg.join();
  EXPECT_FALSE(fg_result.has_value());
  EXPECT_EQ(gate.state(), (WriteGate::State{1, 0, 1, false}));
  holder.release();
  bg.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"foreground gave up", "background"}));
  EXPECT_EQ(gate.state(), WriteGate::State{});
}

// A writer still wanted takes the gate when it comes free, however often it was asked.
TEST(WriteGate, ForegroundWriterStillWantedEntersWhenTheGateFrees) {
  WriteGate gate;
  WaitLog waits(gate);
  std::atomic<int> asked{0};
  auto holder = gate.lock_foreground_exclusive();
  std::optional<WriteGateGuard> got;
  std::thread fg([&] {
    got = gate.lock_foreground_exclusive_until(std::chrono::steady_clock::time_point::max(), [&] {
      ++asked;
      return false;
    });
  });
  waits.await(Requester::Foreground);
  while (asked.load() < 2) std::this_thread::sleep_for(WriteGate::kGiveUpPoll);
  holder.release();
  fg.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(gate.state(), (WriteGate::State{0, 0, 0, true}));
}

TEST(WriteGate, DeadlineWriterEntersAnIdleGate) {
  WriteGate gate;
  auto g = gate.lock_foreground_exclusive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(gate.state().exclusive);
  g.reset();
  EXPECT_EQ(gate.state(), WriteGate::State{});
}

TEST(WriteGate, MovedGuardReleasesOnce) {
  WriteGate gate;
  auto a = gate.lock_shared();
  WriteGateGuard b = std::move(a);
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(b.held());
  a.release();
  EXPECT_EQ(gate.state().shared, 1u);
  b.release();
  EXPECT_EQ(gate.state(), WriteGate::State{});
}

}  // namespace
}  // namespace kelvarin::exec
