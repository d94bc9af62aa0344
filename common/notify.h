// Notify wakes threads waiting for "something changed" without carrying a value.
//
// notify_one() wakes the longest-waiting thread; when nobody waits it stores one permit instead,
// which the next wait consumes at once, so a notification sent just before the wait starts is not
// lost. Permits do not accumulate: several notify_one() calls with nobody waiting leave one.
// notify_waiters() wakes every thread waiting at that moment and stores no permit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "common/deadline.h"

namespace kelvarin::common {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  void wait();
  // True when notified (or a permit was there), false when `deadline` passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(deadline_after(timeout));
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool notified = false;
  };

  std::mutex mu_;
  std::list<Waiter*> waiters_;  // oldest first
  bool permit_ = false;
};

}  // namespace kelvarin::common
