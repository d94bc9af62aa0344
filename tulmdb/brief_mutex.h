// Locks held for a few instructions, or one short system call, by many threads at once.
//
// A thread that finds std::mutex or std::shared_mutex taken sleeps in the kernel at once, and the
// holder's unlock is then a system call that wakes it, tens of microseconds later on a busy
// machine: far longer than such a lock is ever held. Eight writers committing through one
// sequence publication lock switched out some 185 thousand times in a million commits, and ran
// slower than one writer alone. So a thread waiting for one of these first retries for a few
// microseconds, as long as a hold lasts, and only then sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvarin::tulmdb {

// Tries of a taken lock before the caller sleeps on it; a pause apart, about 2 to 5 microseconds
// in all.
inline constexpr int kBriefLockTries = 128;

inline void brief_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mu` shared (a std::shared_mutex or alike), retrying before it queues.
template <typename SharedMutex>
void lock_shared_briefly(SharedMutex& mu) {
  for (int i = 0; i < kBriefLockTries; ++i) {
    if (mu.try_lock_shared()) return;
    brief_pause();
  }
  mu.lock_shared();
}

// A mutex (Lockable, for std::lock_guard and std::unique_lock; not for std::condition_variable)
// whose waiters retry before they sleep. The state is 0 free, 1 taken, 2 taken with sleepers
// possible: only an unlock that finds 2 wakes anyone.
class BriefMutex {
 public:
  BriefMutex() = default;
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  bool try_lock() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() {
    if (try_lock()) return;
    // Read before each try, so that waiters do not keep taking the line from the holder.
    for (int i = 0; i < kBriefLockTries; ++i) {
      if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      brief_pause();
    }
    // Marked as having sleepers before sleeping; whoever takes the lock from here on keeps the
    // mark, so that its unlock wakes the next one.
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      state_.wait(2, std::memory_order_relaxed);
    }
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
};

}  // namespace kelvarin::tulmdb
