#pragma once
// One value from one sender to one receiver; the receiver learns when the sender is dropped unsent.

#include "tarvo/base/async/channel.hpp"

namespace tarvo::base {

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<T> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;

  // False when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!s_) return false;
    bool sent = s_.try_send(std::move(value)) == TrySend::sent;
    s_.reset();
    return sent;
  }
  bool is_closed() const { return !s_ || s_.is_closed(); }

 private:
  Sender<T> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(Receiver<T> r) : r_(std::move(r)) {}

  // The value, or nullopt when the sender was dropped without sending.
  Task<std::optional<T>> wait() { co_return co_await r_.recv(); }

 private:
  Receiver<T> r_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto [s, r] = make_channel<T>(1);
  return {OneShotSender<T>(std::move(s)), OneShotReceiver<T>(std::move(r))};
}

}  // namespace tarvo::base
