// The write gate of one memtable series (a column family's, or the unified store's): it admits
// commits, holds them back while the memtable rotates, and stalls them while too many immutable
// memtables wait for their flush.
//
// A rotation first stops admitting commits and waits until every admitted one has left, so that
// the log and the memtable change hands together: no commit can be half in the old pair and half
// in the new one.
#pragma once

#include <atomic>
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
  // is asked first every time the writer looks; its error (the database failed) is returned and
  // the writer is not admitted. Waits recheck at least every 50 ms, so a condition changed
  // without a `wake()` is still seen.
  //
  // A commit is admitted without the gate's lock while neither a rotation nor a stall holds it
  // back: every commit passes the gate twice, and with eight writers the lock they all took for
  // it had them sleeping on it more than on anything else. The writer counts itself in and only
  // then reads the rotation flag, and a rotation sets its flag and only then reads the count
  // (both sequentially consistent): either the writer sees the rotation and backs out, or the
  // rotation sees the writer and waits for it to leave. Only a writer held back waits under the
  // lock, where `check()` and `has_room()` are asked again.
  template <typename Check, typename HasRoom>
  Status admit(Check&& check, HasRoom&& has_room) {
    if (Status s = check(); !s) return s;
    writers_.fetch_add(1, std::memory_order_seq_cst);
    if (!rotating_.load(std::memory_order_seq_cst) && has_room()) return {};
    release();
    std::unique_lock gate(mu_);
    for (;;) {
      if (Status s = check(); !s) return s;
      // A rotation changes the flag only under the lock, so none can start between this look
      // and the count below.
      if (!rotating_.load(std::memory_order_seq_cst) && has_room()) break;
      cv_.wait_for(gate, kRecheck);
    }
    writers_.fetch_add(1, std::memory_order_seq_cst);
    return {};
  }
  // An admitted commit has left. Only a rotation waits for that, and only the last writer to
  // leave wakes it.
  void release() {
    if (writers_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        rotating_.load(std::memory_order_seq_cst)) {
      std::lock_guard gate(mu_);
      cv_.notify_all();
    }
  }

  // Starts a rotation. When another one is under way it returns false at once unless `wait`, in
  // which case it waits for that one to end. Then `wanted()` (under the gate's lock) decides
  // whether to rotate at all; if so, new commits are held back, the call returns once the
  // admitted ones have left, and the caller swaps its memtable and log and calls
  // `end_rotation()`.
  template <typename Wanted>
  bool begin_rotation(bool wait, Wanted&& wanted) {
    std::unique_lock gate(mu_);
    if (rotating_.load(std::memory_order_seq_cst)) {
      if (!wait) return false;
      cv_.wait(gate, [&] { return !rotating_.load(std::memory_order_seq_cst); });
    }
    if (!wanted()) return false;
    rotating_.store(true, std::memory_order_seq_cst);
    cv_.wait(gate, [&] { return writers_.load(std::memory_order_seq_cst) == 0; });
    return true;
  }
  void end_rotation() {
    std::lock_guard gate(mu_);
    rotating_.store(false, std::memory_order_seq_cst);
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
  // Commits admitted and not yet left, with, for a moment, those backing out.
  std::atomic<uint64_t> writers_{0};
  // Changed only under mu_.
  std::atomic<bool> rotating_{false};
};

}  // namespace kelvarin::tulmdb
