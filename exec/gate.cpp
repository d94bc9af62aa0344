// The write gate's admission rules and release.
#include "exec/gate.h"

#include <algorithm>
#include <utility>

#include "common/error.h"

namespace kelvarin::exec {

WriteGateGuard& WriteGateGuard::operator=(WriteGateGuard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

void WriteGateGuard::release() {
  if (WriteGate* g = std::exchange(gate_, nullptr)) g->release(mode_);
}

void WriteGate::set_wait_hook(WaitHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void WriteGate::wait(std::unique_lock<std::mutex>& lock, Requester who, bool& announced) {
  if (!announced) {
    announced = true;
    if (hook_) hook_(who);
  }
  (who == Requester::Foreground ? foreground_cv_ : cv_).wait(lock);
}

void WriteGate::wake(uint32_t foreground_waiting) {
  if (foreground_waiting != 0) {
    foreground_cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

WriteGateGuard WriteGate::lock_foreground_exclusive() {
  std::unique_lock lock(mu_);
  ++s_.foreground_waiting;
  bool announced = false;
  while (s_.exclusive || s_.shared != 0) wait(lock, Requester::Foreground, announced);
  --s_.foreground_waiting;
  s_.exclusive = true;
  return WriteGateGuard(this, WriteGateGuard::Mode::Exclusive);
}

std::optional<WriteGateGuard> WriteGate::lock_foreground_exclusive_until(
    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& give_up) {
  std::unique_lock lock(mu_);
  ++s_.foreground_waiting;
  bool announced = false;
  while (s_.exclusive || s_.shared != 0) {
    if (!announced) {
      announced = true;
      if (hook_) hook_(Requester::Foreground);
    }
    auto until = deadline;
    if (give_up) until = std::min(until, std::chrono::steady_clock::now() + kGiveUpPoll);
    const bool timed_out = foreground_cv_.wait_until(lock, until) == std::cv_status::timeout;
    if (!(s_.exclusive || s_.shared != 0)) break;
    bool quit = timed_out && std::chrono::steady_clock::now() >= deadline;
    if (!quit && give_up) {
      // The caller's own state may take locks of its own: ask without holding the gate's. The
      // writer stays counted meanwhile.
      lock.unlock();
      quit = give_up();
      lock.lock();
      // Still wanted: the gate may have come free while the mutex was open, which the loop's
      // test sees.
      if (!quit) continue;
    }
    if (quit) {
      // Giving up: a background writer or a shared requester held back by this writer may now
      // be admitted, and a release may have woken this writer instead of another foreground
      // one, so everyone re-tests.
      --s_.foreground_waiting;
      const uint32_t foreground_waiting = s_.foreground_waiting;
      lock.unlock();
      if (foreground_waiting != 0) foreground_cv_.notify_one();
      cv_.notify_all();
      return std::nullopt;
    }
  }
  --s_.foreground_waiting;
  s_.exclusive = true;
  return WriteGateGuard(this, WriteGateGuard::Mode::Exclusive);
}

WriteGateGuard WriteGate::lock_background_exclusive() {
  std::unique_lock lock(mu_);
  ++s_.background_waiting;
  bool announced = false;
  while (s_.exclusive || s_.shared != 0 || s_.foreground_waiting != 0) {
    wait(lock, Requester::Background, announced);
  }
  --s_.background_waiting;
  s_.exclusive = true;
  return WriteGateGuard(this, WriteGateGuard::Mode::Exclusive);
}

WriteGateGuard WriteGate::lock_shared() {
  std::unique_lock lock(mu_);
  bool announced = false;
  // A shared requester is not counted while it waits.
  while (s_.exclusive || s_.foreground_waiting != 0 || s_.background_waiting != 0) {
    wait(lock, Requester::Shared, announced);
  }
  ++s_.shared;
  return WriteGateGuard(this, WriteGateGuard::Mode::Shared);
}

WriteGate::State WriteGate::state() const {
  std::lock_guard lock(mu_);
  return s_;
}

void WriteGate::release(WriteGateGuard::Mode mode) {
  uint32_t foreground_waiting = 0;
  {
    std::lock_guard lock(mu_);
    if (mode == WriteGateGuard::Mode::Shared) {
      if (s_.shared == 0) KV_FATAL("shared write gate underflow");
      --s_.shared;
      // Other shared holders remain: nobody waiting can enter yet.
      if (s_.shared != 0) return;
    } else {
      s_.exclusive = false;
    }
    foreground_waiting = s_.foreground_waiting;
  }
  wake(foreground_waiting);
}

}  // namespace kelvarin::exec
