// Deadlines that have certainly passed by a statement's second check, for the tests of the
// deadline checks. Those checks read the kernel's tick clock, which under load lags the time by
// several ticks: a statement given a millisecond could end before that clock showed its deadline,
// however much work it was given, and a sleep of any fixed length could still be too short.
#pragma once

#include <time.h>

#include <chrono>
#include <thread>

#include "exec/ops.h"

namespace kelvarin::exec::testing {

// The clock the deadline checks read.
inline std::chrono::nanoseconds tick_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The exact monotonic clock, on the same scale: a statement's deadline is set from it.
inline std::chrono::nanoseconds exact_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// One tick of that clock.
inline std::chrono::nanoseconds tick() {
  timespec res{};
  ::clock_getres(CLOCK_MONOTONIC_COARSE, &res);
  return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
}

// Waits until that clock is past `to`, on the condition rather than for a fixed time: how far the
// clock lags depends on the machine's load.
inline void wait_tick_clock_past(std::chrono::nanoseconds to) {
  while (tick_clock() <= to) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits until the tick clock is past any deadline of `d` a statement set at `from` on the exact
// clock or before (its deadline is set a tick further than `d`).
inline void wait_past_deadline(std::chrono::nanoseconds from, std::chrono::milliseconds d) {
  wait_tick_clock_past(from + tick() + d);
}

// `limits` with a deadline of `d` that has passed once the statement's first check is done: that
// check asks whether the caller has gone, and the answer (no) comes when the clock is past the
// deadline. A statement that checks again during its work stops there with the deadline's error,
// however fast the machine runs it; one that never checks again ends as it would without it.
// Every later ask waits the same way, so the limits serve any number of statements.
inline QueryLimits deadline_past_at_first_check(
    std::chrono::milliseconds d = std::chrono::milliseconds(1), QueryLimits limits = {}) {
  limits.deadline = d;
  limits.caller_gone = [d] {
    wait_past_deadline(exact_clock(), d);
    return false;
  };
  return limits;
}

}  // namespace kelvarin::exec::testing
