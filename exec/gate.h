// `WriteGate`: the one door through which every writer of a shard passes, so that what a writer
// reads while holding it and the batch it then submits form one serial step of the shard.
//
// Three kinds of hold:
// - foreground exclusive (client requests): waits only for the current holders;
// - background exclusive (dream jobs, consolidation, pack installation): also lets every waiting
//   foreground writer go first;
// - shared (the enrichment lanes, several at once): also lets every waiting exclusive writer go
//   first, and enters only when nobody waits for an exclusive hold.
//
// The mutex is held only for the counter updates. Foreground writers wait on a condition of their
// own: a release that can admit one of them wakes exactly one (all of them could only fight for
// the one hold and go back to sleep), and wakes the other requesters only when no foreground
// writer waits, since none of those may enter while one does. A hold is released exactly once, when
// its guard is dropped, also while an exception unwinds through the holder. A foreground writer may
// give up waiting at a deadline, or as soon as the caller it waits for has gone; it then takes
// itself out of the waiting count and wakes the others, so a background writer it was holding
// back can proceed. Until it gives up it stays counted, so no background writer passes it while
// it polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kelvarin::exec {

class WriteGate;

// One hold of the gate; releases it when dropped. Move-only.
class WriteGateGuard {
 public:
  enum class Mode : uint8_t { Exclusive, Shared };

  WriteGateGuard(WriteGateGuard&& other) noexcept : gate_(other.gate_), mode_(other.mode_) {
    other.gate_ = nullptr;
  }
  WriteGateGuard& operator=(WriteGateGuard&& other) noexcept;
  WriteGateGuard(const WriteGateGuard&) = delete;
  WriteGateGuard& operator=(const WriteGateGuard&) = delete;
  ~WriteGateGuard() { release(); }

  Mode mode() const { return mode_; }
  bool held() const { return gate_ != nullptr; }
  // Releases the hold now; later calls (and the destructor) do nothing.
  void release();

 private:
  friend class WriteGate;
  WriteGateGuard(WriteGate* gate, Mode mode) : gate_(gate), mode_(mode) {}

  WriteGate* gate_;
  Mode mode_;
};

class WriteGate {
 public:
  enum class Requester : uint8_t { Foreground, Background, Shared };

  // The counters, as one consistent copy.
  struct State {
    uint32_t shared = 0;
    uint32_t foreground_waiting = 0;
    uint32_t background_waiting = 0;
    bool exclusive = false;
    friend bool operator==(const State&, const State&) = default;
  };

  // Called once per request, under the gate's mutex, when the requester has counted itself and
  // is about to block for the first time. Tests use it to learn that a writer waits; it must not
  // touch the gate.
  using WaitHook = std::function<void(Requester)>;

  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  void set_wait_hook(WaitHook hook);

  WriteGateGuard lock_foreground_exclusive();
  // As lock_foreground_exclusive, but gives up at `deadline` and returns nothing. A non-null
  // `give_up` is asked about every `kGiveUpPoll` while the writer waits (never under the gate's
  // mutex); when it answers true the writer gives up at once.
  std::optional<WriteGateGuard> lock_foreground_exclusive_until(
      std::chrono::steady_clock::time_point deadline,
      const std::function<bool()>& give_up = nullptr);
  // Hundreds of writers may wait behind one long script: asked every 10 ms they took several
  // times the CPU of the script they waited for, and slowed it down; every 100 ms costs nothing
  // noticeable. The deadline itself is kept exactly.
  static constexpr std::chrono::milliseconds kGiveUpPoll{100};
  WriteGateGuard lock_background_exclusive();
  WriteGateGuard lock_shared();

  State state() const;

 private:
  friend class WriteGateGuard;
  void release(WriteGateGuard::Mode mode);
  // Blocks on the requester's condition variable, calling the hook before the first wait of a
  // request.
  void wait(std::unique_lock<std::mutex>& lock, Requester who, bool& announced);
  // Wakes whoever the gate's state may now admit; called after the mutex is released, with the
  // foreground waiting count read under it.
  void wake(uint32_t foreground_waiting);

  mutable std::mutex mu_;
  // Foreground exclusive requesters wait here; background exclusive and shared ones on `cv_`.
  std::condition_variable foreground_cv_;
  std::condition_variable cv_;
  State s_;
  WaitHook hook_;
};

}  // namespace kelvarin::exec
