#pragma once
// A small flood tool for tests and the endpoint-flood benchmark: real first Initials of clients
// that never go on (each holds a half-open handshake at a server that takes it), the same from
// clients that answer the server's Retry (and so pass its address check) and go no further, and
// junk short-header packets, sent on loopback from many sockets at a bounded rate, for a bounded
// time. It counts what comes back, so that a test can check the amplification limit. Beside it,
// connections from many keys that complete their handshakes and never open a stream, or open one,
// write a byte on it and go no further.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/net/endpoint.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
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
  // else all on 127.0.0.1; with `spread_networks` too, each in a /24 of its own (127.0.1.1,
  // 127.0.2.1, ...).
  std::size_t sources = 64;
  bool spread_addresses = false;
  std::size_t per_second = 20'000;
  std::chrono::milliseconds time_limit{10'000};
  // How long to keep counting replies after the last datagram went out.
  std::chrono::milliseconds linger{200};
  bool spread_networks = false;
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

// `count` fresh clients offering `alpn`, at the options' rate: each sends its first Initial,
// answers a Retry with the token it carries, and goes no further. `answered` counts the Retry
// packets answered.
struct RetryFloodReport : FloodReport {
  std::uint64_t answered = 0;
};
RetryFloodReport retry_flood(const boost::asio::ip::udp::endpoint& to, std::size_t count, const std::string& alpn,
                             const FloodOptions& options);

// Connections to `to` from `keys` endpoints of their own, each with generated keys, that
// complete their handshakes and open no stream (or, with `one_byte`, open one and write a single
// byte on it); each one that closes is dialled again, no more than `per_second` dials in all,
// until the hold ends. The endpoints are bound by `bind` (on the runtime given, by default), so
// that a test can bind them inside another network namespace.
enum class HoldWith { nothing, one_byte };
class IdleHold {
 public:
  using Bind = std::function<Endpoint(const SecretKey&)>;
  IdleHold(base::Runtime& rt, PeerAddr to, std::string alpn, std::size_t keys, std::size_t per_key,
           std::size_t per_second, HoldWith with = HoldWith::nothing, Bind bind = {});
  ~IdleHold();  // stops and waits
  std::size_t open() const { return state_->open; }
  std::uint64_t dials() const { return state_->dials; }

  struct State {
    std::atomic<std::size_t> open{0};
    std::atomic<std::uint64_t> dials{0};  // made, whatever came of them
    std::atomic<std::uint64_t> slots{0};  // taken by dials made or waiting for their turn
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::size_t per_second = 100;
  };

 private:
  base::Runtime& rt_;
  std::shared_ptr<State> state_;
  base::CancellationToken stop_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::future<void>> holders_;
};

}  // namespace tarvo::net::testing
