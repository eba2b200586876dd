#pragma once
// Buffers for pieces of data that a stream takes over without copying. A buffer goes back to the
// pool it came from once nobody holds it any more (for a stream: once the peer acknowledged its
// bytes or the stream ended), so the next piece reuses memory that is already paged in: a fresh
// buffer of a few MiB costs a page fault and the zeroing of every page on its first fill.

#include "tarvo/base/async/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarvo::base::detail {
class Waiters;
}

namespace tarvo::net {

class PiecePool;

class PieceBuffer {
 public:
  PieceBuffer() = default;
  PieceBuffer(PieceBuffer&& o) noexcept;
  PieceBuffer& operator=(PieceBuffer&& o) noexcept;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer();

  // All of the buffer's room, to read into; what it holds before is unspecified.
  std::span<std::uint8_t> room() { return {data_.get(), capacity_}; }
  // The bytes in use: the first `n` of the room (at most its size).
  void resize(std::size_t n);
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend class PiecePool;
  void release();

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::shared_ptr<PiecePool> home_;
};

// Buffers of one size; usable from any thread.
class PiecePool : public std::enable_shared_from_this<PiecePool> {
 public:
  // At most `keep` buffers wait unused in the pool; any more are freed.
  static std::shared_ptr<PiecePool> create(std::size_t piece_size, std::size_t keep);
  ~PiecePool();

  // A buffer with `piece_size` bytes of room, all of it in use.
  PieceBuffer take();
  // The same, once fewer than `limit` of the pool's buffers are out. A writer that takes its
  // pieces this way reads at most that far ahead of what the peer acknowledged, instead of filling
  // the whole send window with fresh buffers that wait unsent.
  base::Task<PieceBuffer> take_within(std::size_t limit);
  std::size_t piece_size() const { return piece_size_; }
  // Whether a `take_within` waits for a buffer to come back.
  bool has_waiters() const;

 private:
  friend class PieceBuffer;
  PiecePool(std::size_t piece_size, std::size_t keep);
  // A buffer for one more piece out; call with the mutex held.
  PieceBuffer take_locked();
  void give(std::unique_ptr<std::uint8_t[]> room);

  const std::size_t piece_size_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
  std::size_t out_ = 0;  // buffers handed out and not back yet
  std::unique_ptr<base::detail::Waiters> waiters_;
};

}  // namespace tarvo::net
