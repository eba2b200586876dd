#pragma once
// One client connection of the relay, from the websocket upgrade to its end.

#include "connection_caps.hpp"
#include "relay_state.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <string>

namespace tarvo::relay {

struct SessionSettings {
  std::string url;  // what clients sign for
  std::size_t queue_bytes;
  std::chrono::milliseconds auth_timeout;
};

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves one client until it leaves, fails, or is kicked; a TLS stream is handshaken first. The
// connection holds `place` until it ends, as a proven one once the key is proven; `gave_way`
// closes it while it proves its key, when a newcomer took the place.
template <typename Stream>
base::Task<void> serve_client(Stream stream, boost::asio::ip::tcp::endpoint remote,
                              RelayState& state, const SessionSettings& settings,
                              ConnectionCaps::Place place, base::CancellationToken gave_way);

}  // namespace tarvo::relay
