#pragma once
// The work of one sending connection: the queue of files still to send and how a worker ends.

#include "tarvo/base/error.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace tarvo::core {

struct SendJob {
  std::uint64_t offset = 0;  // the receiver holds [0, offset) already
  std::uint32_t index = 0;   // into the manifest's files and the plan's sources
  std::uint8_t retry = 0;    // 1 once the receiver rejected the file
  bool operator==(const SendJob&) const = default;
};

// Shared by the workers of one attempt; the mutex is held for one take or one put only.
class SendJobQueue {
 public:
  void put(SendJob job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  std::optional<SendJob> take() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    auto job = jobs_.front();
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mutex_;
  std::deque<SendJob> jobs_;
};

// How a worker or an exchange ends when it does not succeed.
struct SendError {
  enum class Kind { interrupted, fatal, cancelled };
  Kind kind;
  std::optional<base::Error> error;  // none for cancelled

  static SendError interrupted(base::Error e) { return {Kind::interrupted, std::move(e)}; }
  static SendError fatal(base::Error e) { return {Kind::fatal, std::move(e)}; }
  static SendError cancelled() { return {Kind::cancelled, std::nullopt}; }
};

// Success is no error.
using SendOutcome = std::optional<SendError>;

}  // namespace tarvo::core
