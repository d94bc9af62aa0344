// Turning "wait at most this long" into a steady-clock deadline without overflow: a timeout too
// large to add to the current time (such as duration::max() for "forever") gives the latest
// representable instant instead of wrapping into the past.
#pragma once

#include <chrono>

namespace kelvarin::common {

template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= timeout.zero()) return now;
  // Compare in a floating representation first so that the conversion itself cannot overflow.
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(room)) {
    return Clock::time_point::max();
  }
  const auto step = std::chrono::ceil<Clock::duration>(timeout);
  return step >= room ? Clock::time_point::max() : now + step;
}

}  // namespace kelvarin::common
