#pragma once
// The state of one bidirectional stream, owned by its connection and shared with the two handles.
// Touched only on the endpoint's strand.

#include "detail/strand_notify.hpp"
#include "detail/stream_buffers.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tarvo::net::detail {

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}

  std::int64_t id;

  SendBuffer send;
  bool fin_requested = false;  // finish() was called
  bool fin_sent = false;       // the FIN went to ngtcp2
  bool queued = false;         // in the connection's send queue
  bool stopped_by_peer = false;  // the peer's STOP_SENDING shut the write side
  bool window_released = false;  // its unacknowledged bytes no longer count against the window
  // Told the stream offset up to which the peer has acknowledged bytes, each time it grows.
  std::function<void(std::uint64_t)> acked_watch;

  RecvBuffer recv;
  // The room of a read waiting for bytes: what arrives while the buffer is empty goes straight
  // into it instead of through the buffer.
  std::span<std::uint8_t> reader_room;
  std::size_t reader_got = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_by_peer;  // RESET_STREAM code
  bool read_shut = false;                      // we asked the peer to stop

  bool closed = false;  // ngtcp2 forgot the stream
  StrandNotify readable;
};

}  // namespace tarvo::net::detail
