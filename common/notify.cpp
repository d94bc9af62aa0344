#include "common/notify.h"

namespace kelvarin::common {

void Notify::notify_one() {
  std::lock_guard lk(mu_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->notified = true;
  // Signalled under the lock: the waiter cannot return and destroy `w` before this call ends.
  w->cv.notify_one();
}

void Notify::notify_waiters() {
  std::lock_guard lk(mu_);
  for (Waiter* w : waiters_) {
    w->notified = true;
    w->cv.notify_one();
  }
  waiters_.clear();
}

void Notify::wait() {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    return;
  }
  Waiter self;
  waiters_.push_back(&self);
  self.cv.wait(lk, [&] { return self.notified; });
}

bool Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  Waiter self;
  auto it = waiters_.insert(waiters_.end(), &self);
  if (self.cv.wait_until(lk, deadline, [&] { return self.notified; })) return true;
  // Timed out while still queued (a notifier that picked this waiter has set `notified` and
  // removed it, so the check above would have seen it).
  waiters_.erase(it);
  return false;
}

}  // namespace kelvarin::common
