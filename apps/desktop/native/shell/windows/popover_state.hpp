#pragma once
// When the popover was last hidden by `hide_popover`: a tray click right after that hide is the
// click that took the popover's focus away, and leaves it hidden.

#include <chrono>
#include <mutex>
#include <optional>

namespace tarvo::shell {

class PopoverState {
 public:
  using Clock = std::chrono::steady_clock;

  void record_hide(Clock::time_point at = Clock::now()) {
    std::lock_guard lock(mutex_);
    last_hide_ = at;
  }

  bool recently_hidden(std::chrono::milliseconds window, Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mutex_);
    return last_hide_ && now - *last_hide_ < window;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_hide_;
};

}  // namespace tarvo::shell
