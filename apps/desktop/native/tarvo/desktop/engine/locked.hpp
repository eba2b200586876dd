#pragma once
// A value and the lock that guards it, reachable only through a held guard. The closures keep each
// hold short and visible; none may wait on the runtime, and none may lock the same value again.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tarvo::desktop {

// Under a reader-writer lock.
template <typename T>
class SharedLocked {
 public:
  SharedLocked() = default;
  explicit SharedLocked(T value) : value_(std::move(value)) {}

  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // A copy taken under the read lock.
  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Under a plain mutex.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarvo::desktop
