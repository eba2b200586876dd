#pragma once
// Byte buffers of one stream. The send buffer keeps every byte until the peer acknowledges it
// (ngtcp2 refers to the bytes it sent until then); the receive buffer holds what arrived and was
// not read yet. Chunks grow only within their reserved capacity, so sent bytes never move.

#include "tarvo/net/piece_buffer.hpp"

#include <boost/container/devector.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::net::detail {

inline constexpr std::size_t kChunkSize = 256 * 1024;
// A buffer's chunks start at this and double up to kChunkSize: most streams of small files carry a
// few KiB each way, and a full chunk for each of them (fresh from the allocator, handed back when
// the stream ends, with the heap grown and trimmed around it) was the receiver's largest cost per
// file.
inline constexpr std::size_t kFirstChunkSize = 16 * 1024;

// A chunk grows within its reserved capacity; one taken over whole from a writer (its vector or a
// pooled piece), or one followed by such a chunk, is sealed: nothing more is appended to it.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  PieceBuffer piece;  // a writer's piece; `bytes` is then empty
  bool sealed = false;

  static Chunk owned(std::vector<std::uint8_t> v) { return {std::move(v), {}, true}; }
  static Chunk owned(PieceBuffer p) { return {{}, std::move(p), true}; }
  std::span<const std::uint8_t> data() const { return piece.empty() ? std::span(bytes) : piece.bytes(); }
  std::size_t size() const { return piece.empty() ? bytes.size() : piece.size(); }
  bool full() const { return sealed || bytes.size() == bytes.capacity(); }
};

// A buffer's chunks, in stream order. Unlike a deque it allocates nothing while empty: most
// streams carry one small file and end.
using Chunks = boost::container::devector<Chunk>;

// Chunks that were freed, kept for reuse: a fresh chunk of this size comes from mmap and costs
// page faults on every fill. First-size chunks are kept for the thread's next streams instead:
// every stream of a small file takes one for each direction.
class ChunkPool {
 public:
  // A spare chunk, else a fresh one of `capacity` bytes.
  std::vector<std::uint8_t> take(std::size_t capacity = kChunkSize);
  // Keeps chunks of the pool's own size and first-size ones only.
  void give(std::vector<std::uint8_t> chunk);
  // Hands every chunk's bytes to `give`.
  void give_all(Chunks& chunks);

 private:
  static constexpr std::size_t kKeep = 4;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// Appends to the last chunk while it has room, then to fresh ones, each twice the size of the one
// before it (up to kChunkSize) and at least the size of what is left to append; the number of bytes
// appended.
std::size_t append_to_chunks(Chunks& chunks, ChunkPool& pool,
                             std::span<const std::uint8_t> data);

class SendBuffer {
 public:
  SendBuffer() = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer() { clear(); }
  void append(std::span<const std::uint8_t> data);
  // Takes a writer's bytes over without copying them (a chunk made by `Chunk::owned`).
  void append_owned(Chunk data);
  // Vectors over the bytes not yet handed to ngtcp2.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
  bool has_unsent() const { return sent_ < end_; }
  void mark_sent(std::size_t n);
  // Frees what the peer acknowledged up to `offset`; returns the newly acknowledged byte count.
  std::uint64_t ack_to(std::uint64_t offset);
  // Bytes buffered and not yet acknowledged.
  std::uint64_t unacked() const { return end_ - acked_; }
  // The stream offset up to which the peer acknowledged every byte.
  std::uint64_t acked() const { return acked_; }
  void clear();

 private:
  Chunks chunks_;
  ChunkPool pool_;
  std::uint64_t base_ = 0;   // stream offset of the first chunk
  std::uint64_t end_ = 0;    // stream offset after the last byte
  std::uint64_t sent_ = 0;   // bytes handed to ngtcp2
  std::uint64_t acked_ = 0;  // bytes acknowledged
  std::size_t sent_chunk_ = 0;      // chunk that holds offset `sent_`
  std::uint64_t sent_chunk_base_ = 0;
};

class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer() { clear(); }
  void append(std::span<const std::uint8_t> data);
  // Copies up to out.size() bytes out and returns how many.
  std::size_t take(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  void clear();

 private:
  Chunks chunks_;
  ChunkPool pool_;
  std::size_t front_pos_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarvo::net::detail
