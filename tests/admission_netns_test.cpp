// A node's endpoint on a LAN; a hostile device on its /24 that dials from fresh keys, opens a
// stream on each connection, writes one byte and waits, dialling again as they close; honest
// devices beside it on the same /24 and on another one. Each host is a network namespace of its
// own on one bridge. The endpoints run in this process: each is bound by a thread that has entered
// its host's namespace, so its sockets live there.

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/net/router.hpp"
#include "tarvo/net/testing/echo.hpp"
#include "tarvo/net/testing/flood.hpp"
#include "tarvo/testing/netns_lab.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAlpn = "tarvo/1";

// Runs `f` on a thread of its own inside the host's network namespace and returns what it gave.
template <typename F>
auto in_host(const NetnsLab& lab, const std::string& host, F f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::string error;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + lab.ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) {
      error = "cannot enter the namespace of " + host;
      return;
    }
    try {
      out.emplace(f());
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  t.join();
  if (!out) throw std::runtime_error(error);
  return std::move(*out);
}

net::TransportConfig node_transport() {
  net::TransportConfig t;
  t.max_concurrent_bidi_streams = 256;
  t.keep_alive_interval = 10s;
  t.max_idle_timeout = *net::IdleTimeout::from(45s);
  return t;
}

net::Endpoint bind_in(const NetnsLab& lab, const std::string& host, base::Runtime& rt,
                      const net::SecretKey& key, net::EndpointLimits limits = {}) {
  return in_host(lab, host, [&] {
    net::EndpointOptions o{
        key, {kAlpn}, node_transport(), std::nullopt, {net::RelayConfig::Mode::off, {}}};
    o.limits = limits;
    auto ep = net::Endpoint::bind(rt.executor(), std::move(o));
    if (!ep) throw std::runtime_error(ep.error().chain());
    return *ep;
  });
}

//   node 10.44.0.1, 10.44.1.1 --+
//   hostile 10.44.0.66 ---------+-- lan (bridge)
//   near 10.44.0.7 -------------+
//   far 10.44.1.7 --------------+
class OneLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab.unusable_reason().empty()) GTEST_SKIP() << lab.unusable_reason();
    ASSERT_TRUE(lab.add_host("lan") && lab.add_bridge("lan", "sw") && lab.add_host("node") &&
                lab.attach("node", "10.44.0.1/24", "lan", "sw") &&
                lab.attach("node", "10.44.1.1/24", "lan", "sw") && lab.add_host("hostile") &&
                lab.attach("hostile", "10.44.0.66/24", "lan", "sw") && lab.add_host("near") &&
                lab.attach("near", "10.44.0.7/24", "lan", "sw") && lab.add_host("far") &&
                lab.attach("far", "10.44.1.7/24", "lan", "sw"))
        << lab.last_error();
  }

  struct Dials {
    int ok = 0;
    double slowest_ms = 0;
    std::string first_failure;
  };
  // Dials one after another, each echoing a byte.
  Dials dial(net::Endpoint& from, const net::PeerAddr& to, int n) {
    Dials d;
    for (int i = 0; i < n; ++i) {
      const auto began = std::chrono::steady_clock::now();
      auto r = rt.block_on(net::testing::echo_once(from, to, kAlpn));
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count();
      if (r) {
        ++d.ok;
        d.slowest_ms = std::max(d.slowest_ms, ms);
      } else if (d.first_failure.empty()) {
        d.first_failure = r.error().chain();
      }
    }
    return d;
  }

  NetnsLab lab;
  base::Runtime rt{2};
};

TEST_F(OneLan, AHostileDeviceHoldingStreamsLeavesItsNeighboursServed) {
  // The node's limits scaled down, so that the hold fills them in a few seconds.
  net::EndpointLimits limits;
  limits.max_incoming = 160;
  limits.max_untrusted_incoming = 128;
  auto node = bind_in(lab, "node", rt, net::SecretKey::generate(), limits);
  auto router = net::RouterBuilder(node)
                    .accept(kAlpn, std::make_shared<net::testing::EchoHandler>())
                    .spawn(rt.executor());
  std::uint16_t port = 0;
  for (const auto& b : node.bound_addrs())
    if (b.address().is_v4()) port = b.port();
  const auto at = [&](const char* ip) {
    return net::PeerAddr{node.id(), {net::IpAddr(boost::asio::ip::make_address(ip), port)}};
  };
  auto near = bind_in(lab, "near", rt, net::SecretKey::generate());
  auto far = bind_in(lab, "far", rt, net::SecretKey::generate());
  ASSERT_EQ(dial(near, at("10.44.0.1"), 1).ok, 1) << "the LAN does not carry a dial";

  Dials near_dials, far_dials;
  {
    // Twelve keys, each with more connections than one peer may hold.
    net::testing::IdleHold hold(
        rt, at("10.44.0.1"), kAlpn, 12, 20, 40, net::testing::HoldWith::one_byte,
        [&](const net::SecretKey& key) { return bind_in(lab, "hostile", rt, key); });
    const bool full = rt.block_on([&]() -> base::Task<bool> {
      for (int i = 0; i < 3000; ++i) {
        if ((co_await node.stats()).incoming >= limits.max_untrusted_incoming) co_return true;
        co_await base::sleep(10ms);
      }
      co_return false;
    }());
    ASSERT_TRUE(full) << "the hold did not fill the places: " << hold.open() << " open after "
                      << hold.dials() << " dials";
    near_dials = dial(near, at("10.44.0.1"), 20);
    far_dials = dial(far, at("10.44.1.1"), 10);
    std::printf("hold: %zu open after %llu dials\n", hold.open(),
                static_cast<unsigned long long>(hold.dials()));
  }
  std::printf(
      "same /24: %d of 20 served, slowest %.1f ms; another /24: %d of 10, slowest %.1f ms\n",
      near_dials.ok, near_dials.slowest_ms, far_dials.ok, far_dials.slowest_ms);
  EXPECT_EQ(near_dials.ok, 20) << near_dials.first_failure;
  EXPECT_EQ(far_dials.ok, 10) << far_dials.first_failure;
  rt.block_on(router.shutdown());
  for (auto* e : {&near, &far}) rt.block_on(e->close());
}

}  // namespace
}  // namespace tarvo::testing
