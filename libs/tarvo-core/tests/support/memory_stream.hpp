#pragma once
// In-memory stream halves with the operations of the QUIC streams, for tests of stream handlers.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/piece_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::core::test_streams {

struct MemoryRecvStream {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;
  std::size_t largest_read = 0;  // the most room any read offered: what a reader allocated ahead
  std::size_t piece = 0;         // when set, no read_some gives more than this, as bytes trickle in

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) {
    largest_read = std::max(largest_read, b.size());
    auto n = std::min(b.size(), data.size() - pos);
    if (piece) n = std::min(n, piece);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, b.begin());
    pos += n;
    co_return n;
  }
  base::Task<base::Result<void>> read_exact(std::span<std::uint8_t> b) {
    largest_read = std::max(largest_read, b.size());
    if (data.size() - pos < b.size()) {
      pos = data.size();
      co_return base::Error("stream ended early");
    }
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), b.size(), b.begin());
    pos += b.size();
    co_return base::Ok{};
  }
};

struct MemorySendStream {
  std::vector<std::uint8_t> data;
  bool finished = false;

  base::Task<base::Result<void>> write_all(std::span<const std::uint8_t> b) {
    data.insert(data.end(), b.begin(), b.end());
    co_return base::Ok{};
  }
  base::Task<base::Result<void>> write_owned(std::vector<std::uint8_t> b) {
    data.insert(data.end(), b.begin(), b.end());
    co_return base::Ok{};
  }
  base::Task<base::Result<void>> write_owned(net::PieceBuffer b) {
    data.insert(data.end(), b.bytes().begin(), b.bytes().end());
    co_return base::Ok{};
  }
  base::Task<base::Result<void>> finish() {
    finished = true;
    co_return base::Ok{};
  }
};

}  // namespace tarvo::core::test_streams
