/*
 * Pools fixed-size byte blocks. A PieceBuffer owns one block and a shared_ptr to its PiecePool,
 * and returns the block through give when released, destroyed or assigned over. The pool counts
 * buffers out, keeps up to keep idle blocks for reuse, and lets take_within wait until fewer than
 * a limit are out.
 */
#include "tarvo/net/piece_buffer.hpp"

#include "tarvo/base/async/waiters.hpp"

#include <stdexcept>
#include <utility>

namespace tarvo::net {

// The source is left with no block, zero size and no pool, so its release does nothing.
PieceBuffer::PieceBuffer(PieceBuffer&& o) noexcept
    : data_(std::move(o.data_)),
      capacity_(std::exchange(o.capacity_, 0)),
      size_(std::exchange(o.size_, 0)),
      home_(std::move(o.home_)) {}

PieceBuffer& PieceBuffer::operator=(PieceBuffer&& o) noexcept {
  if (this != &o) {
    // This buffer's own block goes back to its pool before the new one is taken over.
    release();
    data_ = std::move(o.data_);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    home_ = std::move(o.home_);
  }
  return *this;
}

PieceBuffer::~PieceBuffer() { release(); }

void PieceBuffer::resize(std::size_t n) {
  // Only the used size changes; the block never grows.
  if (n > capacity_) throw std::length_error("piece larger than its buffer");
  size_ = n;
}

void PieceBuffer::release() {
  // A pooled buffer is handed back even without a block, so the pool's count of buffers out still
  // drops.
  if (home_) home_->give(std::move(data_));
  data_.reset();
  home_.reset();
  capacity_ = size_ = 0;
}

PiecePool::PiecePool(std::size_t piece_size, std::size_t keep)
    : piece_size_(piece_size), keep_(keep), waiters_(std::make_unique<base::detail::Waiters>()) {}

PiecePool::~PiecePool() = default;

std::shared_ptr<PiecePool> PiecePool::create(std::size_t piece_size, std::size_t keep) {
  // The constructor is private so the pool is always owned by a shared_ptr, which shared_from_this
  // in take_locked needs.
  return std::shared_ptr<PiecePool>(new PiecePool(piece_size, keep));
}

PieceBuffer PiecePool::take_locked() {
  PieceBuffer b;
  // out_ rises here under the lock; a block is allocated, when none is idle, only after the lock
  // is released.
  ++out_;
  if (!idle_.empty()) {
    b.data_ = std::move(idle_.back());
    idle_.pop_back();
  }
  b.capacity_ = b.size_ = piece_size_;
  b.home_ = shared_from_this();
  return b;
}

PieceBuffer PiecePool::take() {
  PieceBuffer b;
  {
    std::lock_guard lock(mutex_);
    b = take_locked();
  }
  // Not value-initialised: every byte sent is read into the buffer first.
  if (!b.data_) b.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(piece_size_);
  return b;
}

base::Task<PieceBuffer> PiecePool::take_within(std::size_t limit) {
  auto self = shared_from_this();
  for (;;) {
    PieceBuffer b;
    {
      std::lock_guard lock(mutex_);
      if (out_ < limit) b = take_locked();
    }
    // capacity_ is set only when a buffer was taken, so zero means the limit was reached.
    if (b.capacity_ > 0) {
      if (!b.data_) b.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(piece_size_);
      co_return b;
    }
    // The predicate is checked under mutex_, and self keeps the pool alive while parked.
    co_await waiters_->park(self, mutex_, [this, limit] { return out_ < limit; });
  }
}

bool PiecePool::has_waiters() const {
  std::lock_guard lock(mutex_);
  return !waiters_->empty();
}

void PiecePool::give(std::unique_ptr<std::uint8_t[]> room) {
  // Declared before the lock, freed is destroyed after it, so a block past keep_ is freed outside
  // the mutex.
  std::unique_ptr<std::uint8_t[]> freed;
  std::lock_guard lock(mutex_);
  --out_;
  if (room && idle_.size() < keep_) {
    idle_.push_back(std::move(room));
  } else {
    freed = std::move(room);
  }
  // Every waiter wakes and rechecks its own limit.
  waiters_->wake_all();
}

}  // namespace tarvo::net
