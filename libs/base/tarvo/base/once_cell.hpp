#pragma once
// A cell that is set at most once; readers see nothing until then, and the same value after.

#include <memory>
#include <mutex>
#include <optional>

namespace tarvo::base {

template <typename T>
class OnceCell {
 public:
  // False (and the value dropped) when the cell was set already.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }

  // The value once set; stays valid for the life of the cell.
  const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tarvo::base
