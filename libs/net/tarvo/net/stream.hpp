#pragma once
// The two halves of a bidirectional QUIC stream. Handles post every operation into the endpoint's
// strand; dropping a send half before `finish` resets it, dropping a receive half before its end
// asks the peer to stop sending.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/piece_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tarvo::net {

namespace detail {
struct StreamState;
struct Chunk;
class ConnRef;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamState> s);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  SendStream(const SendStream&) = delete;
  ~SendStream();

  // Buffers all bytes, waiting while the connection's send window is full.
  base::Task<base::Result<void>> write_all(std::span<const std::uint8_t> data);
  // The same, taking the bytes over instead of copying them: for large pieces of file data. A
  // pooled piece goes back to its pool once the peer acknowledged it or the stream ended.
  base::Task<base::Result<void>> write_owned(std::vector<std::uint8_t> data);
  base::Task<base::Result<void>> write_owned(PieceBuffer data);
  // Marks the end of the stream after the bytes written so far.
  base::Task<base::Result<void>> finish();
  // Abandons the stream with an application error code.
  void reset(std::uint64_t code);
  // Calls `watch` on the endpoint's strand with the stream offset up to which the peer has
  // acknowledged every byte, each time it grows, until the stream closes: for progress that
  // follows what arrived rather than what was buffered. Replaces an earlier watch.
  void watch_acknowledged(std::function<void(std::uint64_t)> watch);

  std::int64_t id() const;

 private:
  base::Task<base::Result<void>> write_chunk(detail::Chunk data);
  void release();
  std::shared_ptr<detail::ConnRef> conn_;
  std::shared_ptr<detail::StreamState> s_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamState> s);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  RecvStream(const RecvStream&) = delete;
  ~RecvStream();

  // Fills the whole span; "stream ended after {} of {} bytes" when the stream ends first.
  base::Task<base::Result<void>> read_exact(std::span<std::uint8_t> out);
  // Up to out.size() bytes, at least one; 0 at the end of the stream.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Asks the peer to stop sending with an application error code; a waiting read then ends.
  void stop(std::uint64_t code);

  std::int64_t id() const;

 private:
  void release();
  std::shared_ptr<detail::ConnRef> conn_;
  std::shared_ptr<detail::StreamState> s_;
};

}  // namespace tarvo::net
