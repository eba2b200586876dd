#pragma once
// What other hosts may hold of an endpoint: half-open handshakes and the connections they open.
// A source network is a /24 of IPv4 or a /48 of IPv6: what one party is likely to hold whole (a
// home or a free tunnel gets a /48 as readily as a /64).

#include <chrono>
#include <cstddef>

namespace tarvo::net {

struct EndpointLimits {
  // Handshakes in progress plus completed connections nobody has accepted yet, in total, from one
  // IP address and from one source network. Where one binds, a proven newcomer takes the place of
  // a handshake in progress from a busier source; failing that, of one from its own source that
  // has taken longer than `stale_handshake`; failing that, it is refused ("too many handshakes").
  std::size_t max_half_open = 256;
  std::size_t max_half_open_per_addr = 16;
  std::size_t max_half_open_per_network = 64;
  // While the places are full, a handshake may take no longer than this: a real one needs a few
  // round trips.
  std::chrono::milliseconds stale_handshake{3000};
  // Past this many half-open connections in total (or from one IP address), a new handshake
  // first proves its address with a Retry token, which costs this endpoint no state.
  std::size_t retry_threshold = 64;
  std::size_t retry_threshold_per_addr = 8;
  // Open connections that other endpoints dialled, in total ("too many connections"), per remote
  // endpoint id ("too many connections from this peer") and per source network ("too many
  // connections from this network"). Keys cost nothing, so where the total or a network's share
  // is full, the connection that has waited longest without opening a stream is closed for the
  // newcomer; only where every one of them is in use is the newcomer refused.
  std::size_t max_incoming = 1024;
  std::size_t max_incoming_per_peer = 64;
  std::size_t max_incoming_per_network = 256;
};

}  // namespace tarvo::net
