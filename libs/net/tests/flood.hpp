#pragma once
// A small flood tool for tests and the endpoint-flood benchmark: real first Initials of clients
// that never go on (each holds a half-open handshake at a server that takes it) and junk
// short-header packets, sent on loopback from many sockets at a bounded rate, for a bounded time.
// It counts what comes back, so that a test can check the amplification limit.

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::net::testing {

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// The first Initial datagram of `count` fresh clients offering `alpn`, each with a ClientHello of
// its own and random connection ids.
Datagrams client_initials(std::size_t count, const std::string& alpn);

// Short-header packets of `size` bytes with random destination ids nobody issued.
Datagrams junk_short_headers(std::size_t count, std::size_t size);

struct FloodOptions {
  // Source sockets; with `spread_addresses` each on its own loopback address (127.0.1.1, ...),
  // else all on 127.0.0.1.
  std::size_t sources = 64;
  bool spread_addresses = false;
  std::size_t per_second = 20'000;
  std::chrono::milliseconds time_limit{10'000};
  // How long to keep counting replies after the last datagram went out.
  std::chrono::milliseconds linger{200};
};

struct FloodReport {
  std::uint64_t sent_packets = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t replies = 0;
  std::uint64_t reply_bytes = 0;
};

// Sends every datagram once, round robin over the sources, and returns when done (bounded by the
// options' time limit).
FloodReport flood(const boost::asio::ip::udp::endpoint& to, const Datagrams& packets,
                  const FloodOptions& options);

}  // namespace tarvo::net::testing
