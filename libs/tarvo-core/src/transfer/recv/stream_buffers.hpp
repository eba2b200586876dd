#pragma once
// The buffers of one file stream, within the node's bound on them. Every buffer may hold a small
// piece without asking; beyond that it takes from the bound, and when the bound has no room the
// stream goes on with the pieces it has, and without reading ahead. Nobody is refused: a stream
// only moves its file in smaller pieces while others hold the room.

#include "tarvo/core/transfer/recv/peer_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvo::core {

// What a buffer holds without taking from the bound.
inline constexpr std::size_t kFreePiece = 16 * 1024;

class StreamBuffers {
 public:
  explicit StreamBuffers(BudgetLease lease) : lease_(std::move(lease)) {}

  // Grows `buffer` toward `want` bytes as far as the bound lets it; its new size.
  std::size_t grow(std::vector<std::uint8_t>& buffer, std::size_t want) {
    if (want <= buffer.size()) return buffer.size();
    const auto counted = [](std::size_t n) { return n > kFreePiece ? n - kFreePiece : 0; };
    if (lease_.grow(counted(want) - counted(buffer.size()))) {
      buffer.resize(want);
    } else if (buffer.size() < kFreePiece) {
      buffer.resize(std::min(want, kFreePiece));
    }
    return buffer.size();
  }
  // Takes room for `bytes` that a buffer will hold; false when the bound has none.
  bool reserve(std::size_t bytes) { return lease_.grow(bytes); }

 private:
  BudgetLease lease_;
};

// Grows a buffer, through the stream's buffers when it has them.
inline std::size_t grow_buffer(StreamBuffers* buffers, std::vector<std::uint8_t>& buffer, std::size_t want) {
  if (buffers) return buffers->grow(buffer, want);
  if (buffer.size() < want) buffer.resize(want);
  return buffer.size();
}

}  // namespace tarvo::core
