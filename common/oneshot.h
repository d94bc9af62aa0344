// A one-shot channel carries at most one value from one sender to one receiver: the usual shape
// of a reply. Each side can tell that the other has gone: a receiver whose sender was destroyed
// without sending sees `Closed`, and a sender whose receiver was destroyed gets its value back
// from send() (and `is_closed()` turns true), so a reply nobody waits for can be dropped.
//
// Both ends are move-only; a moved-from or already-used end behaves as if the other side had gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/deadline.h"

namespace kelvarin::common {

enum class OneshotError { Closed, Empty, Timeout };

namespace oneshot_detail {

template <typename T>
struct Core {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace oneshot_detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value`, using up this sender. When the receiver is already gone the value comes
  // back as the error.
  std::expected<void, T> send(T value) {
    auto core = std::move(core_);
    if (!core) return std::unexpected(std::move(value));
    std::unique_lock lk(core->mu);
    core->sender_alive = false;
    if (!core->receiver_alive) return std::unexpected(std::move(value));
    core->value.emplace(std::move(value));
    lk.unlock();
    core->cv.notify_all();
    return {};
  }

  // True once the receiver has gone (or this sender was used or moved from).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<oneshot_detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_alive = false;
    }
    core_->cv.notify_all();
    core_.reset();
  }

  std::shared_ptr<oneshot_detail::Core<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; `Closed` when the sender went away without sending (or the value was
  // already taken).
  std::expected<T, OneshotError> recv() {
    if (!core_) return std::unexpected(OneshotError::Closed);
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->value.has_value() || !core_->sender_alive; });
    return take_locked();
  }

  // `Empty` while the sender may still send.
  std::expected<T, OneshotError> try_recv() {
    if (!core_) return std::unexpected(OneshotError::Closed);
    std::lock_guard lk(core_->mu);
    if (!core_->value && core_->sender_alive) return std::unexpected(OneshotError::Empty);
    return take_locked();
  }

  // As recv(), giving up with `Timeout` at `deadline`.
  template <typename Clock, typename Duration>
  std::expected<T, OneshotError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!core_) return std::unexpected(OneshotError::Closed);
    std::unique_lock lk(core_->mu);
    if (!core_->cv.wait_until(lk, deadline,
                              [&] { return core_->value.has_value() || !core_->sender_alive; })) {
      return std::unexpected(OneshotError::Timeout);
    }
    return take_locked();
  }

  template <typename Rep, typename Period>
  std::expected<T, OneshotError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(deadline_after(timeout));
  }

  // Tells the sender that nobody will take the value (as destroying the receiver does); a value
  // already delivered is destroyed.
  void close() { release(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::Core<T>> core)
      : core_(std::move(core)) {}

  // Caller holds the lock and saw a value or a gone sender.
  std::expected<T, OneshotError> take_locked() {
    if (!core_->value) return std::unexpected(OneshotError::Closed);
    T v = std::move(*core_->value);
    core_->value.reset();
    return v;
  }

  void release() {
    if (!core_) return;
    std::optional<T> orphan;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      orphan.swap(core_->value);
    }
    core_.reset();
    // `orphan` is destroyed here, outside the lock.
  }

  std::shared_ptr<oneshot_detail::Core<T>> core_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<oneshot_detail::Core<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace kelvarin::common
