#pragma once
// A bounded multi-producer channel. It reports closed to the receiver only when every sender is gone
// and every buffered value has been taken; senders see it closed once the receiver is gone.

#include "tarvo/base/async/waiters.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvo::base {

enum class TrySend { sent, full, closed };

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> buffer;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Waiters receivers;
  Waiters senders_waiting;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Offers the value without waiting; it is dropped when the channel is full or closed.
  TrySend try_send(T value) const {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return TrySend::closed;
    if (s_->buffer.size() >= s_->capacity) return TrySend::full;
    s_->buffer.push_back(std::move(value));
    s_->receivers.wake_all();
    return TrySend::sent;
  }

  // Waits for room; false when the receiver is gone (the value is dropped).
  Task<bool> send(T value) const {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->receiver_alive) co_return false;
        if (s->buffer.size() < s->capacity) {
          s->buffer.push_back(std::move(value));
          s->receivers.wake_all();
          co_return true;
        }
      }
      co_await s->senders_waiting.park(
          s, s->mutex, [&] { return !s->receiver_alive || s->buffer.size() < s->capacity; });
    }
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    // Keep the state alive past the unlock: this may be its last holder.
    auto s = std::move(s_);
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) s->receivers.wake_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the buffer is empty.
  Task<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (auto v = take_locked()) co_return v;
        if (s->senders == 0) co_return std::nullopt;
      }
      co_await s->receivers.park(s, s->mutex,
                                 [&] { return !s->buffer.empty() || s->senders == 0; });
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return take_locked();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::optional<T> take_locked() {
    if (s_->buffer.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->buffer.front()));
    s_->buffer.pop_front();
    s_->senders_waiting.wake_all();
    return v;
  }

  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->buffer);
      s_->senders_waiting.wake_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tarvo::base
