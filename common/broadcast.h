// A broadcast channel: every value sent reaches every receiver subscribed at the time of the send.
//
// The channel keeps the last `capacity` values in a ring. Sending never waits: a full ring simply
// overwrites its oldest value. A receiver that falls more than `capacity` values behind learns on
// its next read how many it missed (`Lagged`) and then continues with the oldest value still held.
// A send while no receiver exists is refused and stores nothing. Once every sender is gone,
// receivers read what is left and then see `Closed`.
//
// Senders are copyable (each copy is a live sender); receivers are move-only and come from
// `subscribe()`, seeing only values sent after that call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/deadline.h"

namespace kelvarin::common {

struct BroadcastRecvError {
  enum class Kind { Lagged, Closed, Empty, Timeout };
  Kind kind;
  // With Lagged: how many values this receiver missed; the next read continues after them.
  uint64_t missed = 0;
};

namespace broadcast_detail {

template <typename T>
struct Core {
  explicit Core(size_t cap) : capacity(cap), ring(cap) {}

  std::mutex mu;
  std::condition_variable cv;
  const size_t capacity;
  std::vector<std::optional<T>> ring;  // value number n lives in ring[n % capacity]
  uint64_t next = 0;                   // number of the next value to be sent
  size_t senders = 0;
  size_t receivers = 0;

  uint64_t oldest_held() const { return next > capacity ? next - capacity : 0; }
};

}  // namespace broadcast_detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lk(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
  }

  // Stores `value` for every current receiver and returns how many there are; with no receiver
  // the value comes back as the error. Never waits for slow receivers.
  std::expected<size_t, T> send(T value) const {
    if (!core_) return std::unexpected(std::move(value));
    std::optional<T> overwritten;  // destroyed after the lock is released
    size_t receivers;
    {
      std::lock_guard lk(core_->mu);
      receivers = core_->receivers;
      if (receivers == 0) return std::unexpected(std::move(value));
      auto& slot = core_->ring[core_->next % core_->capacity];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      ++core_->next;
    }
    core_->cv.notify_all();
    return receivers;
  }

  // A new receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  size_t receiver_count() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(size_t);
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::Core<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }

  std::shared_ptr<broadcast_detail::Core<T>> core_;
};

template <typename T>
class BroadcastReceiver {
 public:
  using Error = BroadcastRecvError;
  using Kind = BroadcastRecvError::Kind;

  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      pos_ = o.pos_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // Waits for the next value. `Lagged` (with the number missed) when values were overwritten
  // before this receiver read them; `Closed` when every sender is gone and nothing is left.
  std::expected<T, Error> recv() {
    if (!core_) return std::unexpected(Error{Kind::Closed});
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return ready_locked(); });
    return take_locked();
  }

  // `Empty` when nothing new is there yet.
  std::expected<T, Error> try_recv() {
    if (!core_) return std::unexpected(Error{Kind::Closed});
    std::lock_guard lk(core_->mu);
    if (!ready_locked()) return std::unexpected(Error{Kind::Empty});
    return take_locked();
  }

  template <typename Clock, typename Duration>
  std::expected<T, Error> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!core_) return std::unexpected(Error{Kind::Closed});
    std::unique_lock lk(core_->mu);
    if (!core_->cv.wait_until(lk, deadline, [&] { return ready_locked(); })) {
      return std::unexpected(Error{Kind::Timeout});
    }
    return take_locked();
  }

  template <typename Rep, typename Period>
  std::expected<T, Error> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(deadline_after(timeout));
  }

 private:
  friend class BroadcastSender<T>;
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(size_t);

  explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::Core<T>> core)
      : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    pos_ = core_->next;
  }

  bool ready_locked() const { return pos_ != core_->next || core_->senders == 0; }

  // Caller holds the lock and ready_locked() is true.
  std::expected<T, Error> take_locked() {
    const uint64_t oldest = core_->oldest_held();
    if (pos_ < oldest) {
      const uint64_t missed = oldest - pos_;
      pos_ = oldest;
      return std::unexpected(Error{Kind::Lagged, missed});
    }
    if (pos_ == core_->next) return std::unexpected(Error{Kind::Closed});
    T v = *core_->ring[pos_ % core_->capacity];
    ++pos_;
    return v;
  }

  void release() {
    if (!core_) return;
    auto core = std::move(core_);  // the last reference may go only after the unlock
    std::vector<std::optional<T>> unread;
    std::lock_guard lk(core->mu);
    if (--core->receivers == 0) {
      // Nobody can read the held values any more (a new receiver starts after them): free them.
      unread.resize(core->capacity);
      unread.swap(core->ring);
    }
  }

  std::shared_ptr<broadcast_detail::Core<T>> core_;
  uint64_t pos_ = 0;  // number of the next value this receiver reads
};

// A broadcast channel holding the last `capacity` values (at least 1).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(size_t capacity) {
  auto core = std::make_shared<broadcast_detail::Core<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> tx(core);
  BroadcastReceiver<T> rx(core);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kelvarin::common
