#pragma once
// How many connections the relay holds at once, in total and per source (an IPv4 address, or an
// IPv6 /56), and how many of them have not proven a key yet (each of those costs a socket and a
// handshake for up to the proof's time limit).
//
// A full cap does not shut newcomers out while others hold a place for nothing: the oldest
// connection still proving its key gives way first, then a proven one that has relayed no datagram
// for `idle_after`; on a full relay the places come from the source that holds the most. The caps
// per source are high, as one carrier-grade NAT or office address holds hundreds or thousands of
// honest clients, who all reconnect at once when the relay restarts; what bounds one source's
// share is that its connections give way to others'. A source's handshakes may take the relay's
// whole pool for them, as the heaviest source's oldest gives way to any other source's newcomer.

#include <chrono>
#include <cstddef>

namespace tarvo::relay {

struct ConnectionLimits {
  std::size_t total = 16384;
  std::size_t per_addr = 4096;
  std::size_t unproven = 1024;
  std::size_t unproven_per_addr = 1024;
  // A link that waits for its peer keeps its place this long after its last datagram, and beyond
  // it as long as there is room: three keep-alive intervals of a QUIC connection through it.
  std::chrono::milliseconds idle_after{30000};
};

}  // namespace tarvo::relay
