// The write gate of one memtable series (a column family's, or the unified store's): it admits
// commits, holds them back while the memtable rotates, and stalls them while too many immutable
// memtables wait for their flush.
//
// A rotation first stops admitting commits and waits until every admitted one has left, so that
// the log and the memtable change hands together: no commit can be half in the old pair and half
// in the new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tulmdb/error.h"

namespace kelvarin::tulmdb {

class WriteGate {
 public:
  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Waits until a commit may proceed: no rotation is under way and `has_room()` holds. `check()`
  // is asked first every time the writer wakes; its error (the database failed) is returned and
  // the writer is not admitted. Waits recheck at least every 50 ms, so a condition changed
  // without a `wake()` is still seen. Both are called under the gate's lock.
  template <typename Check, typename HasRoom>
  Status admit(Check&& check, HasRoom&& has_room) {
    std::unique_lock gate(mu_);
    for (;;) {
      if (Status s = check(); !s) return s;
      if (!rotating_ && has_room()) break;
      cv_.wait_for(gate, kRecheck);
    }
    ++writers_;
    return {};
  }
  // An admitted commit has left.
  void release() {
    std::lock_guard gate(mu_);
    --writers_;
    cv_.notify_all();
  }

  // Starts a rotation. When another one is under way it returns false at once unless `wait`, in
  // which case it waits for that one to end. Then `wanted()` (under the gate's lock) decides
  // whether to rotate at all; if so, new commits are held back, the call returns once the
  // admitted ones have left, and the caller swaps its memtable and log and calls
  // `end_rotation()`.
  template <typename Wanted>
  bool begin_rotation(bool wait, Wanted&& wanted) {
    std::unique_lock gate(mu_);
    if (rotating_) {
      if (!wait) return false;
      cv_.wait(gate, [&] { return !rotating_; });
    }
    if (!wanted()) return false;
    rotating_ = true;
    cv_.wait(gate, [&] { return writers_ == 0; });
    return true;
  }
  void end_rotation() {
    std::lock_guard gate(mu_);
    rotating_ = false;
    cv_.notify_all();
  }

  // Runs `change` under the gate's lock and wakes the waiting writers to look again (a flush
  // removed an immutable memtable).
  template <typename Change>
  void change_and_wake(Change&& change) {
    std::lock_guard gate(mu_);
    change();
    cv_.notify_all();
  }
  // Wakes the waiting writers to look again (a flush made room, or failed).
  void wake() { cv_.notify_all(); }

 private:
  static constexpr auto kRecheck = std::chrono::milliseconds(50);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t writers_ = 0;
  bool rotating_ = false;
};

}  // namespace kelvarin::tulmdb
