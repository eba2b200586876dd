#pragma once
// What other hosts may hold of an endpoint: half-open handshakes and the connections they open.

#include <cstddef>

namespace tarvo::net {

struct EndpointLimits {
  // Handshakes in progress plus completed connections nobody has accepted yet, in total and from
  // one IP address. Past them a new handshake is refused with "too many handshakes".
  std::size_t max_half_open = 256;
  std::size_t max_half_open_per_addr = 64;
  // Past this many half-open connections in total (or from one IP address), a new handshake
  // first proves its address with a Retry token, which costs this endpoint no state.
  std::size_t retry_threshold = 64;
  std::size_t retry_threshold_per_addr = 16;
  // Open connections that other endpoints dialled, in total ("too many connections") and per
  // remote endpoint id ("too many connections from this peer").
  std::size_t max_incoming = 1024;
  std::size_t max_incoming_per_peer = 64;
};

}  // namespace tarvo::net
