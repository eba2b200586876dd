// Endpoints that reach each other through a relay server on loopback, in one process.

#include "../libs/net/tests/endpoint_fixture.hpp"
#include "relay_endpoint_forwarder.hpp"
#include "relay_server.hpp"

#include "tarvo/base/async/race.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

namespace tarvo::net::testing {
namespace {

using namespace std::chrono_literals;

Endpoint bind_with(base::Runtime& rt, RelayConfig relays) {
  auto t = test_transport();
  t.keep_alive_interval = std::chrono::milliseconds(1000);  // stays open while a test waits
  EndpointOptions o{SecretKey::generate(), {kAlpn}, t, std::nullopt, std::move(relays)};
  auto ep = Endpoint::bind(rt.executor(), std::move(o));
  if (!ep) throw std::runtime_error(ep.error().chain());
  return *ep;
}

// Built outside coroutines: GCC 12 miscompiles braced lists inside them.
PeerAddr addr_of(const EndpointId& id, std::vector<TransportAddr> addrs) {
  return PeerAddr{id, std::set<TransportAddr>(addrs.begin(), addrs.end())};
}

bool has_relay(const PeerAddr& a) { return !a.relay_urls().empty(); }

// Waits (bounded) until the endpoint's own address names a relay.
base::Task<bool> home_relay_up(Endpoint e) {
  auto w = e.watch_addr();
  auto wait = [&]() -> base::Task<bool> {
    while (!has_relay(w.current()))
      if (!co_await w.updated()) co_return false;
    co_return true;
  };
  auto r = co_await base::race(wait(), base::sleep(20s));
  co_return r.index() == 0 && std::get<0>(r);
}

// Sends `data` on a new stream and reads it back from the echoing peer side.
base::Task<void> round_trip(Connection out, Connection in, std::vector<std::uint8_t> data) {
  CO_REQUIRE(s, co_await out.open_bi());
  CO_REQUIRE_OK(co_await s->first.write_all(data));
  CO_REQUIRE_OK(co_await s->first.finish());
  CO_REQUIRE(peer, co_await in.accept_bi());
  std::vector<std::uint8_t> got(data.size());
  CO_REQUIRE_OK(co_await peer->second.read_exact(got));
  EXPECT_EQ(got, data);
}

// One path, through the relay, selected and validated, that carried the bytes of a round trip.
void expect_only_relay_path(const Connection& c, const RelayUrl& url) {
  auto paths = c.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].remote, TransportAddr(url));
  EXPECT_TRUE(paths[0].selected);
  EXPECT_TRUE(paths[0].validated);
  EXPECT_GT(paths[0].bytes_sent + paths[0].bytes_received, 4u << 20);
}

class RelayedEndpoints : public ::testing::Test {
 protected:
  RelayedEndpoints() {
    auto started = relay::RelayServer::start({});
    if (!started) throw std::runtime_error(started.error().chain());
    server = std::move(*started);
    url = RelayUrl{server->url()};
    a.emplace(bind_with(rt, {RelayConfig::Mode::list, {url}}));
    b.emplace(bind_with(rt, {RelayConfig::Mode::list, {url}}));
  }
  ~RelayedEndpoints() override {
    rt.block_on(a->close());
    rt.block_on(b->close());
  }

  base::Runtime rt{2};
  std::unique_ptr<relay::RelayServer> server;
  RelayUrl url;
  std::optional<Endpoint> a, b;
};

TEST_F(RelayedEndpoints, AnAddressOfOnlyTheRelayURLReachesThePeerThroughIt) {
  const auto to = addr_of(b->id(), {url});
  const std::vector<RelayUrl> home{url};
  rt.block_on([&]() -> base::Task<void> {
    EXPECT_TRUE(co_await home_relay_up(*a));
    EXPECT_TRUE(co_await home_relay_up(*b));
    EXPECT_EQ(b->own_addr().relay_urls(), home);
    CO_REQUIRE(dialled, co_await a->dial(to, kAlpn));
    auto incoming = co_await b->accept();
    if (!incoming) {
      ADD_FAILURE() << "no incoming connection";
      co_return;
    }
    CO_REQUIRE(accepted, co_await incoming->complete());
    Connection out = *dialled, in = *accepted;
    EXPECT_EQ(in.remote_id(), a->id());
    // Larger than a relay datagram many times over: the packets fit what the relay carries.
    co_await round_trip(out, in, pattern(4 << 20, 3));
    expect_only_relay_path(out, url);
    expect_only_relay_path(in, url);
  }());
}

// Waits (bounded) until the connection's selected path goes to `want` and is validated.
base::Task<bool> selected_becomes(Connection c, TransportAddr want) {
  auto w = c.watch_paths();
  auto wait = [&]() -> base::Task<bool> {
    for (;;) {
      const auto paths = w.current();
      const bool there = std::any_of(paths.begin(), paths.end(), [&](const PathInfo& p) {
        return p.selected && p.validated && p.remote == want;
      });
      if (there) co_return true;
      const bool open = co_await w.updated();
      if (!open) co_return false;
    }
  };
  auto waiting = wait();
  auto limit = base::sleep(40s);
  auto r = co_await base::race(std::move(waiting), std::move(limit));
  co_return r.index() == 0 && std::get<0>(r);
}

// The remote of the path the connection selected now.
TransportAddr selected_remote(const Connection& c) {
  for (const auto& p : c.paths())
    if (p.selected) return p.remote;
  return CustomAddr{};
}

// Writes `data` on the stream without finishing it, and reads as much on the peer's side.
base::Task<void> carry(SendStream& out, RecvStream& in, std::vector<std::uint8_t> data) {
  CO_REQUIRE_OK(co_await out.write_all(data));
  std::vector<std::uint8_t> got(data.size());
  CO_REQUIRE_OK(co_await in.read_exact(got));
  EXPECT_TRUE(got == data) << "the bytes arrived changed";
}

TEST_F(RelayedEndpoints, ARelayedConnectionMovesToADirectPathThatAnswersAndBackWhenItStops) {
  // The direct path runs through a forwarder that passes nothing at first: the dial goes through
  // the relay after the direct address's head start.
  UdpForwarder direct(loopback_addr(*b).ip_addrs().front());
  const TransportAddr direct_addr = IpAddr(direct.addr()), relay_addr = url;
  const auto to = addr_of(b->id(), {url, direct_addr});
  rt.block_on([&]() -> base::Task<void> {
    EXPECT_TRUE(co_await home_relay_up(*a));
    EXPECT_TRUE(co_await home_relay_up(*b));
    CO_REQUIRE(dialled, co_await a->dial(to, kAlpn));
    auto incoming = co_await b->accept();
    if (!incoming) {
      ADD_FAILURE() << "no incoming connection";
      co_return;
    }
    CO_REQUIRE(accepted, co_await incoming->complete());
    Connection out = *dialled, in = *accepted;
    EXPECT_TRUE(co_await selected_becomes(out, relay_addr));
    // One stream across both moves: every piece arrives whole and in order.
    CO_REQUIRE(s, co_await out.open_bi());
    auto& send = s->first;
    CO_REQUIRE_OK(co_await send.write_all(pattern(1 << 20, 1)));
    CO_REQUIRE(peer, co_await in.accept_bi());
    auto& recv = peer->second;
    std::vector<std::uint8_t> first(1 << 20);
    CO_REQUIRE_OK(co_await recv.read_exact(first));
    EXPECT_TRUE(first == pattern(1 << 20, 1));

    // The direct path starts answering: the dialler moves to it, and its peer follows.
    direct.set_passing(true);
    EXPECT_TRUE(co_await selected_becomes(out, direct_addr)) << "never moved to the direct path";
    co_await carry(send, recv, pattern(2 << 20, 2));
    EXPECT_TRUE(selected_remote(out) == direct_addr);
    EXPECT_FALSE(selected_remote(in) == relay_addr) << "the peer did not follow";

    // It stops answering in the middle of a write: back to the relay, where the rest arrives.
    direct.set_passing(false);
    auto cut_write = send.write_all(pattern(1 << 20, 3));
    CO_REQUIRE_OK(co_await std::move(cut_write));
    EXPECT_TRUE(co_await selected_becomes(out, relay_addr)) << "never moved back to the relay";
    std::vector<std::uint8_t> last(1 << 20);
    CO_REQUIRE_OK(co_await recv.read_exact(last));
    EXPECT_TRUE(last == pattern(1 << 20, 3));
    EXPECT_TRUE(co_await selected_becomes(in, relay_addr)) << "the peer stayed on the direct path";
    // Both kinds of path carried bytes of this connection.
    for (const auto& p : out.paths()) {
      if (p.remote == direct_addr || p.remote == relay_addr) {
        EXPECT_GT(p.bytes_sent, 0u);
      }
    }
  }());
}

TEST_F(RelayedEndpoints, ADialToAPeerAbsentFromTheRelayFailsAtOnce) {
  const auto to = addr_of(SecretKey::generate().public_key(), {url});
  rt.block_on([&]() -> base::Task<void> {
    EXPECT_TRUE(co_await home_relay_up(*a));
    auto dialled = co_await base::race(a->dial(to, kAlpn), base::sleep(8s));
    EXPECT_EQ(dialled.index(), 0u) << "the dial waited for the handshake time-out";
    if (dialled.index() != 0) co_return;
    auto& r = std::get<0>(dialled);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_NE(r.error().message().find("not connected to relay"), std::string::npos) << r.error().chain();
  }());
}

TEST(RelayLinks, ClosingTheEndpointEndsItsRelayLinksConnectedOrWaitingToReconnect) {
  base::Runtime rt{2};
  auto started = relay::RelayServer::start({});
  ASSERT_TRUE(started) << started.error().chain();
  auto& server = **started;
  auto connected = bind_with(rt, {RelayConfig::Mode::list, {RelayUrl{server.url()}}});
  // Nothing listens there: the link keeps waiting out its back-off between attempts.
  auto waiting = bind_with(rt, {RelayConfig::Mode::list, {RelayUrl{"ws://127.0.0.1:9/"}}});
  const std::array<Endpoint*, 2> both{&connected, &waiting};
  rt.block_on([&]() -> base::Task<void> {
    EXPECT_TRUE(co_await home_relay_up(connected));
    for (auto* e : both) {
      auto closing = e->close();
      auto limit = base::sleep(10s);
      auto r = co_await base::race(std::move(closing), std::move(limit));
      EXPECT_EQ(r.index(), 0u) << "close waited on a relay link";
    }
    // The link's websocket went with it.
    for (int i = 0; i < 500 && server.clients() != 0; ++i) co_await base::sleep(10ms);
    EXPECT_EQ(server.clients(), 0u);
  }());
}

TEST(RelayChoices, NoRelayAndAnEmptyListNeverOpenARelayConnection) {
  base::Runtime rt{2};
  auto started = relay::RelayServer::start({});
  ASSERT_TRUE(started) << started.error().chain();
  auto& server = **started;
  const RelayUrl url{server.url()};
  auto off = bind_with(rt, {RelayConfig::Mode::off, {url}});
  auto empty = bind_with(rt, {RelayConfig::Mode::list, {}});
  // Bound after the others: once it is connected, they had their chance to connect too.
  auto with = bind_with(rt, {RelayConfig::Mode::list, {url}});
  const auto to = addr_of(with.id(), {url});
  const std::array<Endpoint*, 2> without{&off, &empty};
  rt.block_on([&]() -> base::Task<void> {
    EXPECT_TRUE(co_await home_relay_up(with));
    EXPECT_EQ(server.clients(), 1u);
    for (auto* e : without) {
      EXPECT_FALSE(has_relay(e->own_addr()));
      auto r = co_await e->dial(to, kAlpn);
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(server.clients(), 1u);
    co_await off.close();
    co_await empty.close();
    co_await with.close();
  }());
}

}  // namespace
}  // namespace tarvo::net::testing
