// Multi-producer, multi-consumer FIFO channels between threads: unbounded (sending never waits)
// and bounded (sending waits for room, or try_send reports it full).
//
// `channel<T>()` and `bounded_channel<T>(n)` return a (Sender, Receiver) pair. Both ends are
// copyable; every copy counts as a live end. When the last Sender goes away, receivers still take
// what is queued and then see `Disconnected`. When the last Receiver goes away, sending fails and
// hands the value back, and the queued values are destroyed at once (so that reply channels inside
// them close and their waiters learn it). A moved-from end is empty: using it fails like a
// disconnected one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/deadline.h"

namespace kelvarin::common {

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

// A send that found no receiver; the value comes back unchanged.
template <typename T>
struct SendError {
  T value;
};

template <typename T>
struct TrySendError {
  enum class Kind { Full, Disconnected };
  Kind kind;
  T value;
};

namespace channel_detail {

template <typename T>
struct Core {
  explicit Core(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable not_empty;  // receivers wait here
  std::condition_variable not_full;   // senders of a bounded channel wait here
  std::deque<T> queue;
  const size_t capacity;  // 0: unbounded
  size_t senders = 0;
  size_t receivers = 0;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void add_receiver() {
    std::lock_guard lk(mu);
    ++receivers;
  }
  void drop_sender() {
    std::lock_guard lk(mu);
    if (--senders == 0) not_empty.notify_all();
  }
  void drop_receiver() {
    std::deque<T> orphaned;
    {
      std::lock_guard lk(mu);
      if (--receivers != 0) return;
      orphaned.swap(queue);
      not_full.notify_all();
    }
    // Destroyed outside the lock: a value may own a Sender of this very channel.
  }

  // Takes the front value; the caller holds the lock and has checked that one is there.
  T pop_locked() {
    T v = std::move(queue.front());
    queue.pop_front();
    if (capacity != 0) not_full.notify_one();
    return v;
  }
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // Queues `value`; on a bounded channel waits for room first. Fails when no receiver is left
  // (also while waiting for room).
  std::expected<void, SendError<T>> send(T value) const {
    if (!core_) return std::unexpected(SendError<T>{std::move(value)});
    std::unique_lock lk(core_->mu);
    core_->not_full.wait(lk, [&] { return core_->receivers == 0 || !core_->full(); });
    if (core_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    core_->queue.push_back(std::move(value));
    lk.unlock();
    core_->not_empty.notify_one();
    return {};
  }

  // Queues `value` only if that needs no waiting. An unbounded channel is never full.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    using Kind = typename TrySendError<T>::Kind;
    if (!core_) return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(value)});
    std::unique_lock lk(core_->mu);
    if (core_->receivers == 0) {
      return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(value)});
    }
    if (core_->full()) return std::unexpected(TrySendError<T>{Kind::Full, std::move(value)});
    core_->queue.push_back(std::move(value));
    lk.unlock();
    core_->not_empty.notify_one();
    return {};
  }

  // True when no receiver is left, so every send fails.
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return core_->receivers == 0;
  }

  size_t size() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_pair(size_t);
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : core_(o.core_) {
    if (core_) core_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  // Waits for the next value; absent once the channel is empty and every sender is gone.
  std::optional<T> recv() const {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->not_empty.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    return core_->pop_locked();
  }

  std::expected<T, TryRecvError> try_recv() const {
    if (!core_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lk(core_->mu);
    if (!core_->queue.empty()) return core_->pop_locked();
    return std::unexpected(core_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // Waits until a value arrives, every sender is gone, or `deadline` passes. A value already
  // queued is returned even when the deadline is in the past.
  template <typename Clock, typename Duration>
  std::expected<T, RecvTimeoutError> recv_until(
      std::chrono::time_point<Clock, Duration> deadline) const {
    if (!core_) return std::unexpected(RecvTimeoutError::Disconnected);
    std::unique_lock lk(core_->mu);
    core_->not_empty.wait_until(lk, deadline,
                                [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) return core_->pop_locked();
    if (core_->senders == 0) return std::unexpected(RecvTimeoutError::Disconnected);
    return std::unexpected(RecvTimeoutError::Timeout);
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvTimeoutError> recv_timeout(
      std::chrono::duration<Rep, Period> timeout) const {
    return recv_until(deadline_after(timeout));
  }

  // True when every sender is gone (values may still be queued).
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return core_->senders == 0;
  }

  size_t size() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_pair(size_t);
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    core_->add_receiver();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

// Not for direct use: capacity 0 means unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel_pair(size_t capacity) {
  auto core = std::make_shared<channel_detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// An unbounded channel: send() never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return make_channel_pair<T>(0);
}

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  return make_channel_pair<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace kelvarin::common
