#pragma once
// The watch that gives up the file streams of one connection on which nothing arrived for a while:
// a stalled sender holds no handler for longer than that. One watch looks at every stream of the
// connection in turn; a timer raced against each stream's reads cost two tasks, a timer and their
// cancellation per file.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/stream.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarvo::core {

class StallWatch {
 public:
  // One stream under the watch, from its construction to its end. A stall stops the stream's
  // receive half, so that the read waiting on it ends.
  class Watched {
   public:
    Watched(StallWatch& watch, net::RecvStream& stream);
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched();

    void note_read() { reads_.fetch_add(1, std::memory_order_relaxed); }
    bool stalled() const { return stalled_.load(std::memory_order_relaxed); }

   private:
    friend class StallWatch;
    StallWatch& watch_;
    net::RecvStream& stream_;
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<bool> stalled_{false};
    std::uint64_t seen_ = 0;  // reads_ at the last look, under the watch's lock
    bool looked_ = false;
  };

  explicit StallWatch(base::Clock::duration stall) : stall_(stall) {}

  // Looks every `stall`; a stream that started no read between two looks is stopped. A stream is
  // thus given up between one and two `stall` after its last read began.
  static base::Task<base::Result<void>> run(std::shared_ptr<StallWatch> watch);
  // One look at every stream.
  void look();
  // What a stalled stream's handler ends with.
  base::Error stall_error() const;

 private:
  std::mutex mutex_;
  std::vector<Watched*> streams_;
  base::Clock::duration stall_;
};

// A receive half that tells the watch of every read it starts. A read that starts is one the last
// ended for, so a stream counts as stalled once a whole interval passed without a read ending.
template <typename Inner>
class CountingRecv {
 public:
  CountingRecv(Inner& inner, StallWatch::Watched& watched) : inner_(inner), watched_(watched) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) {
    watched_.note_read();
    return inner_.read_some(b);
  }
  base::Task<base::Result<void>> read_exact(std::span<std::uint8_t> b) {
    watched_.note_read();
    return inner_.read_exact(b);
  }

 private:
  Inner& inner_;
  StallWatch::Watched& watched_;
};

}  // namespace tarvo::core
