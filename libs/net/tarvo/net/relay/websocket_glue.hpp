#pragma once
// Small pieces both ends of a relay websocket use the same way.

#include <boost/beast/core.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <chrono>
#include <cstdint>
#include <span>

namespace tarvo::net::relay {

// A close handshake is not waited for past this.
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);
// A peer silent for half of this is pinged; one silent for all of it is dropped.
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);

// The time limits of an authenticated relay websocket.
inline boost::beast::websocket::stream_base::timeout session_timeouts() {
  boost::beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseTimeout;
  t.idle_timeout = kIdleTimeout;
  t.keep_alive_pings = true;
  return t;
}

// Each datagrams message goes out as one frame in one write: by default a message is cut into
// frames of 4 KiB, each its own write (and, from a client, its own masking pass), which held a
// relayed transfer to a fraction of what the relay passes. A server without compression keeps
// no write buffer, so the relay's memory per client does not grow.
template <typename Ws>
void send_whole_messages(Ws& ws, std::size_t max_message) {
  ws.auto_fragment(false);
  ws.write_buffer_bytes(max_message + 16);
}

inline std::span<const std::uint8_t> bytes_of(const boost::beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.size()};
}

// Closes the socket under the websocket at once, ending whatever waits on it.
template <typename Ws>
void drop(Ws& ws) {
  boost::beast::error_code ignored;
  boost::beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace tarvo::net::relay
