#pragma once
// The peer side of the tests and benchmarks that only need a connection to do something: a
// handler that echoes one byte on the peer's first stream, and the dial that checks it.

#include "tarvo/net/endpoint.hpp"
#include "tarvo/net/router.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace tarvo::net::testing {

class EchoHandler : public ProtocolHandler {
 public:
  std::string debug_text() const override { return "EchoHandler"; }
  base::Task<base::Result<void>> accept(Connection c) override {
    ++accepted;
    {
      std::lock_guard lock(mu_);
      last_peer_ = c.remote_id().to_string();
    }
    auto s = co_await c.accept_bi();
    if (!s) co_return s.error();
    std::array<std::uint8_t, 1> b{};
    TARVO_CO_CHECK(co_await s->second.read_exact(b));
    TARVO_CO_CHECK(co_await s->first.write_all(b));
    TARVO_CO_CHECK(co_await s->first.finish());
    (void)co_await c.closed();
    co_return base::Ok{};
  }
  std::string last_peer() const {
    std::lock_guard lock(mu_);
    return last_peer_;
  }
  std::atomic<int> accepted{0};

 private:
  mutable std::mutex mu_;
  std::string last_peer_;
};

// Dials, sends one byte, reads it back and closes with code 0.
inline base::Task<base::Result<void>> echo_once(Endpoint client, PeerAddr to, std::string alpn) {
  TARVO_CO_TRY(c, co_await client.dial(std::move(to), std::move(alpn)));
  TARVO_CO_TRY(s, co_await c.open_bi());
  const std::array<std::uint8_t, 1> x = {7};
  TARVO_CO_CHECK(co_await s.first.write_all(x));
  std::array<std::uint8_t, 1> y{};
  TARVO_CO_CHECK(co_await s.second.read_exact(y));
  c.close(0, "done");
  if (y != x) co_return base::Error("echo changed the byte");
  co_return base::Ok{};
}

}  // namespace tarvo::net::testing
