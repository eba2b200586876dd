#pragma once
// Two endpoints on loopback in one process, and helpers to run coroutines against them.

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/net/endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Assertions for coroutine bodies: a failure is recorded and the coroutine returns.
#define CO_REQUIRE(var, ...)                                                          \
  auto var = (__VA_ARGS__);                                                           \
  if (!var) {                                                                         \
    ADD_FAILURE() << #__VA_ARGS__ << ": " << var.error().chain();                     \
    co_return;                                                                        \
  }
#define CO_REQUIRE_OK(...)                                                            \
  do {                                                                                \
    auto co_r_ = (__VA_ARGS__);                                                       \
    if (!co_r_) {                                                                     \
      ADD_FAILURE() << #__VA_ARGS__ << ": " << co_r_.error().chain();                 \
      co_return;                                                                      \
    }                                                                                 \
  } while (0)

namespace tarvo::net::testing {

inline constexpr const char* kAlpn = "test/1";

inline TransportConfig test_transport() {
  TransportConfig t;
  t.max_concurrent_bidi_streams = 256;
  t.stream_receive_window = 4 * 1024 * 1024;
  t.receive_window = 16 * 1024 * 1024;
  t.send_window = 16 * 1024 * 1024;
  t.max_idle_timeout = *IdleTimeout::from(std::chrono::seconds(10));
  return t;
}

inline Endpoint bind_endpoint(base::Runtime& rt, TransportConfig t = test_transport(),
                              std::vector<std::string> alpns = {kAlpn}) {
  auto ep = Endpoint::bind(rt.executor(), EndpointOptions{SecretKey::generate(), std::move(alpns),
                                                          t, std::nullopt});
  if (!ep) throw std::runtime_error(ep.error().chain());
  return *ep;
}

// Waits (up to ten seconds) until the endpoint knows no more than `n` connections: the attempts
// it dropped are gone. False when they stay.
inline bool connections_drop_to(base::Runtime& rt, Endpoint& e, std::size_t n) {
  return rt.block_on([&]() -> base::Task<bool> {
    for (int i = 0; i < 1000; ++i) {
      if ((co_await e.stats()).connections <= n) co_return true;
      co_await base::sleep(std::chrono::milliseconds(10));
    }
    co_return false;
  }());
}

// The endpoint's id with its IPv4 port on 127.0.0.1.
inline PeerAddr loopback_addr(const Endpoint& e) {
  PeerAddr a{e.id(), {}};
  for (const auto& b : e.bound_addrs())
    if (b.address().is_v4())
      a.addrs.insert(IpAddr(boost::asio::ip::address_v4::loopback(), b.port()));
  return a;
}

// The same on ::1, empty where the endpoint has no IPv6 socket: a source other than 127.0.0.1.
inline PeerAddr loopback_v6_addr(const Endpoint& e) {
  PeerAddr a{e.id(), {}};
  for (const auto& b : e.bound_addrs())
    if (b.address().is_v6()) a.addrs.insert(IpAddr(boost::asio::ip::address_v6::loopback(), b.port()));
  return a;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

class TwoEndpoints : public ::testing::Test {
 protected:
  TwoEndpoints() : a(bind_endpoint(rt)), b(bind_endpoint(rt)) {}
  ~TwoEndpoints() override {
    rt.block_on(a.close());
    rt.block_on(b.close());
  }

  // Dials b from a and takes the incoming side on b.
  std::pair<Connection, Connection> connect() {
    auto p = rt.block_on([this]() -> base::Task<std::optional<std::pair<Connection, Connection>>> {
      auto out = co_await a.dial(loopback_addr(b), kAlpn);
      if (!out) throw std::runtime_error(out.error().chain());
      auto in = co_await b.accept();
      if (!in) throw std::runtime_error("no incoming connection");
      auto inc = co_await in->complete();
      co_return std::pair<Connection, Connection>(*out, *inc);
    }());
    return *p;
  }

  base::Runtime rt{2};
  Endpoint a;
  Endpoint b;
};

}  // namespace tarvo::net::testing
