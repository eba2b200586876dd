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
  // has taken longer than `stale_handshake`; failing that, it waits (below), then is refused
  // ("too many handshakes").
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
  // A handshake that finds no place is not refused at once: an unproven one is asked to prove its
  // address, and a proven one is ignored, which costs nothing, until its token is this old. Its
  // client sends it again meanwhile (about 1 s and 3 s after the Retry), so that a burst of
  // devices behind one address gets in, a per-address share at a time.
  std::chrono::milliseconds room_wait{5000};

  // Open connections that other endpoints dialled, in total ("too many connections") and per
  // remote endpoint id ("too many connections from this peer"). Keys cost nothing, so peers the
  // application trusts (EndpointOptions::trusted) come first: the others share a pool of
  // `max_untrusted_incoming`, and a trusted newcomer takes the place of an untrusted connection
  // that moves no transfer forward when none is free. Once the pool is full, an untrusted
  // newcomer takes a place back from a network holding more than its own (a young one too, never
  // one that is moving a transfer forward), else within its network from an address holding more
  // than its own, else the place idle longest; failing all, it is refused ("too many connections
  // from this network" where its own network holds the most).
  std::size_t max_incoming = 1024;
  std::size_t max_incoming_per_peer = 64;
  std::size_t max_untrusted_incoming = 768;
  // A connection moves a transfer forward each time the application has read, or the peer has
  // acknowledged, this many more bytes of its streams. One that has not for `progress_grace`
  // (counted from its opening), or has opened no stream, is idle; a stream with a few bytes on it
  // is no progress.
  std::size_t progress_bytes = 64 * 1024;
  std::chrono::milliseconds progress_grace{10'000};
  // A real peer opens its first stream within a round trip of its handshake's end: a connection
  // without one is spared this long, so that a newcomer does not take its place before it could.
  std::chrono::milliseconds first_stream_due{1000};
};

}  // namespace tarvo::net
