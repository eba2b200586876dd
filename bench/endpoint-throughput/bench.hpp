#pragma once
// Shared pieces of the throughput benchmark: the receiver runs in a child process, the sender in
// the parent, so each side's peak memory is its own.

#include "tarvo/net/endpoint_id.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bench {

inline constexpr const char* kAlpn = "bench/1";
inline constexpr std::size_t kChunk = 1 << 20;

// What the receiver tells the sender once it listens.
struct Listening {
  std::uint16_t quic_port = 0;
  std::uint16_t tcp_port = 0;
};

// Receiver side: serves `quic_runs` QUIC connections, then one TLS-over-TCP connection.
int run_receiver(int report_fd, const tarvo::net::SecretKey& key, int quic_runs);

// Sender side: moves `bytes` split evenly over `streams` streams; returns MB/s.
double send_quic(const tarvo::net::SecretKey& receiver, std::uint16_t port, std::size_t bytes,
                 int streams);
double send_tls_tcp(std::uint16_t port, const tarvo::net::SecretKey& own, std::size_t bytes);

// Receiver halves, started by run_receiver.
void serve_tls_tcp(int listen_fd, const tarvo::net::SecretKey& key);

const std::vector<std::uint8_t>& payload();

}  // namespace bench
