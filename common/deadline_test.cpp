/*
 * Checks that `deadline_after` caps huge timeouts, keeps ordinary ones in range, and lets a
 * channel receive wait "forever".
 */
#include "common/deadline.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/channel.h"

namespace kelvarin::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Deadline, SaturatesInsteadOfWrapping) {
  // These fail differently if unchecked: hours overflow when converted to a finer tick, and
  // nanoseconds when added to the current time.
  EXPECT_EQ(deadline_after(std::chrono::hours::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(std::chrono::duration<double>(1e300)), Clock::time_point::max());

  const auto before = Clock::now();
  const auto d = deadline_after(10ms);
  EXPECT_GE(d, before + 10ms);
  EXPECT_LT(d, Clock::now() + 10s);
  const auto past = deadline_after(-5s);
  EXPECT_LE(past, Clock::now());
  // A fraction of the clock's tick is rounded up, never down to "now".
  EXPECT_GT(deadline_after(std::chrono::duration<double, std::nano>(0.5)), before);
}

TEST(Deadline, ForeverTimeoutStillWaits) {
  auto [tx, rx] = channel<int>();
  std::thread t([tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(1);
  });
  // The value arrives only after 20 ms, so a receive that gave up at once would fail. EXPECT lets
  // the test go on to `join()`, without which destroying the thread would terminate the program.
  EXPECT_EQ(rx.recv_timeout(std::chrono::hours::max()), 1);
  t.join();
}

}  // namespace
}  // namespace kelvarin::common
