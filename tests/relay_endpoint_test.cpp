// Endpoints that reach each other through a relay server on loopback, in one process.

#include "endpoint_fixture.hpp"
#include "endpoint_internals.hpp"
#include "tarvo/net/testing/udp_forwarder.hpp"
#include "tarvo/relay/relay_server.hpp"

#include "direct/probe_message.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/net/relay/relay_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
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
    auto started = tarvo::relay::RelayServer::start({});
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

  // Once both are at the relay: a's connection to `to` and b's end of it.
  base::Task<base::Result<std::pair<Connection, Connection>>> connect(PeerAddr to) {
    const bool a_up = co_await home_relay_up(*a);
    const bool b_up = co_await home_relay_up(*b);
    if (!a_up || !b_up) co_return base::Error("no home relay");
    TARVO_CO_TRY(dialled, co_await a->dial(to, kAlpn));
    auto incoming = co_await b->accept();
    if (!incoming) co_return base::Error("no incoming connection");
    TARVO_CO_TRY(accepted, co_await incoming->complete());
    co_return std::pair{dialled, accepted};
  }

  base::Runtime rt{2};
  std::unique_ptr<tarvo::relay::RelayServer> server;
  RelayUrl url;
  std::optional<Endpoint> a, b;
};

TEST_F(RelayedEndpoints, AnAddressOfOnlyTheRelayURLReachesThePeerThroughIt) {
  // b tells no address of its own, so the connection stays on the relay.
  EndpointInternals::offer_candidates_instead(*b, {});
  const auto to = addr_of(b->id(), {url});
  const std::vector<RelayUrl> home{url};
  rt.block_on([&]() -> base::Task<void> {
    CO_REQUIRE(both, co_await connect(to));
    EXPECT_EQ(b->own_addr().relay_urls(), home);
    Connection out = both->first, in = both->second;
    EXPECT_EQ(in.remote_id(), a->id());
    // Larger than a relay datagram many times over: the packets fit what the relay carries.
    co_await round_trip(out, in, pattern(4 << 20, 3));
    expect_only_relay_path(out, url);
    expect_only_relay_path(in, url);
  }());
}

// Waits (bounded) until the connection's selected path is validated and goes where `want` says.
base::Task<bool> selected_matches(Connection c, std::function<bool(const TransportAddr&)> want) {
  auto w = c.watch_paths();
  auto wait = [&]() -> base::Task<bool> {
    for (;;) {
      const auto paths = w.current();
      const bool there = std::any_of(paths.begin(), paths.end(), [&](const PathInfo& p) {
        return p.selected && p.validated && want(p.remote);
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

base::Task<bool> selected_becomes(Connection c, TransportAddr want) {
  return selected_matches(std::move(c), [want](const TransportAddr& a) { return a == want; });
}

bool is_direct(const TransportAddr& a) { return std::holds_alternative<IpAddr>(a); }

// The remote of the path the connection selected now.
TransportAddr selected_remote(const Connection& c) {
  for (const auto& p : c.paths())
    if (p.selected) return p.remote;
  return CustomAddr{};
}

// The bytes the connection sent on the path to `remote`.
std::uint64_t sent_on(const Connection& c, const TransportAddr& remote) {
  for (const auto& p : c.paths())
    if (p.remote == remote) return p.bytes_sent;
  return 0;
}

// Waits (bounded) until the connection's count of bytes sent to `remote` reaches `n`, and gives
// the count: the counts are published the next time the connection runs (an ack coming in, a
// timer), which can be after the peer has read the last of the bytes.
base::Task<std::uint64_t> sent_on_reaches(const Connection& c, const TransportAddr& remote, std::uint64_t n) {
  for (int i = 0; i < 1000 && sent_on(c, remote) < n; ++i) co_await base::sleep(10ms);
  co_return sent_on(c, remote);
}

// Writes `data` on the stream without finishing it, and reads as much on the peer's side.
base::Task<void> carry(SendStream& out, RecvStream& in, std::vector<std::uint8_t> data) {
  CO_REQUIRE_OK(co_await out.write_all(data));
  std::vector<std::uint8_t> got(data.size());
  CO_REQUIRE_OK(co_await in.read_exact(got));
  EXPECT_TRUE(got == data) << "the bytes arrived changed";
}

TEST_F(RelayedEndpoints, ARelayedConnectionMovesToADirectPathFoundThroughTheAddressesBothSidesTell) {
  // The dial knows only the relay: the direct path comes from what the two endpoints tell each
  // other. Loopback addresses are not told, so b tells its own as another host would tell its
  // outside address.
  EndpointInternals::offer_candidates_instead(*b, loopback_addr(*b).ip_addrs());
  const auto to = addr_of(b->id(), {url});
  rt.block_on([&]() -> base::Task<void> {
    CO_REQUIRE(both, co_await connect(to));
    Connection out = both->first, in = both->second;
    EXPECT_TRUE(co_await selected_matches(out, is_direct)) << "never moved to a direct path";
    co_await round_trip(out, in, pattern(4 << 20, 5));
    EXPECT_TRUE(co_await selected_matches(in, is_direct)) << "the peer did not follow";
    // The bytes went the direct way.
    for (const auto& p : out.paths()) {
      if (p.remote == TransportAddr(url)) {
        EXPECT_LT(p.bytes_sent, 1u << 20);
      }
    }
  }());
}

TEST_F(RelayedEndpoints, ARelayedConnectionMovesToTheToldPathBackWhenItIsCutAndThereAgainWhenItHeals) {
  // The peer stands behind a forwarder that passes nothing at first, and tells only its address,
  // as an address translation would; the dial knows only the relay.
  UdpForwarder direct(loopback_addr(*b).ip_addrs().front());
  EndpointInternals::offer_candidates_instead(*b, {direct.addr()});
  const TransportAddr direct_addr = IpAddr(direct.addr()), relay_addr = url;
  const auto to = addr_of(b->id(), {url});
  rt.block_on([&]() -> base::Task<void> {
    CO_REQUIRE(both, co_await connect(to));
    Connection out = both->first, in = both->second;
    EXPECT_TRUE(co_await selected_becomes(out, relay_addr));
    // One stream across every move: each piece arrives whole and in order.
    CO_REQUIRE(s, co_await out.open_bi());
    auto& send = s->first;
    CO_REQUIRE_OK(co_await send.write_all(pattern(1 << 20, 1)));
    CO_REQUIRE(peer, co_await in.accept_bi());
    auto& recv = peer->second;
    std::vector<std::uint8_t> first(1 << 20);
    CO_REQUIRE_OK(co_await recv.read_exact(first));
    EXPECT_TRUE(first == pattern(1 << 20, 1));

    // The direct path starts answering the probes: the dialler moves to it, and its peer follows.
    direct.set_passing(true);
    EXPECT_TRUE(co_await selected_becomes(out, direct_addr)) << "never moved to the direct path";
    co_await carry(send, recv, pattern(2 << 20, 2));
    EXPECT_TRUE(selected_remote(out) == direct_addr);
    EXPECT_FALSE(selected_remote(in) == relay_addr) << "the peer did not follow";

    // It stops answering in the middle of a write: back to the relay, where the rest arrives.
    const auto relay_sent_before = sent_on(out, relay_addr);
    direct.set_passing(false);
    const auto rest = pattern(1 << 20, 3);
    auto cut_write = send.write_all(rest);
    CO_REQUIRE_OK(co_await std::move(cut_write));
    EXPECT_TRUE(co_await selected_becomes(out, relay_addr)) << "never moved back to the relay";
    std::vector<std::uint8_t> last(1 << 20);
    CO_REQUIRE_OK(co_await recv.read_exact(last));
    EXPECT_TRUE(last == rest);
    const auto want = relay_sent_before + rest.size();
    EXPECT_GE(co_await sent_on_reaches(out, relay_addr, want), want) << "the relay path's count missed them";
    EXPECT_TRUE(co_await selected_becomes(in, relay_addr)) << "the peer stayed on the direct path";

    // It heals: the probes that went on find it again.
    direct.set_passing(true);
    EXPECT_TRUE(co_await selected_becomes(out, direct_addr)) << "never went back to the healed path";
    co_await carry(send, recv, pattern(1 << 20, 4));
    // Both kinds of path carried bytes of this connection.
    for (const auto& p : out.paths()) {
      if (p.remote == direct_addr || p.remote == relay_addr) {
        EXPECT_GT(p.bytes_sent, 0u);
      }
    }
  }());
}

// Waits (bounded) until the endpoint has dropped at least `n` direct-path messages.
base::Task<bool> dropped_at_least(Endpoint e, std::uint64_t n) {
  for (int i = 0; i < 1000; ++i) {
    const auto st = co_await e.stats();
    if (st.dropped_probes >= n) co_return true;
    co_await base::sleep(10ms);
  }
  co_return false;
}

// A third device with a key of its own, at the relay and on loopback: what it seals in the name
// of a's peer, or in its own name without a connection to a, is dropped and draws nothing.
TEST_F(RelayedEndpoints, DirectPathMessagesOfAThirdKeyAreDroppedAndDrawNothing) {
  // b's told path never answers, so the connection stays on the relay: a would still act on a
  // candidate it took.
  UdpForwarder dead(loopback_addr(*b).ip_addrs().front());
  EndpointInternals::offer_candidates_instead(*b, {dead.addr()});
  const auto to = addr_of(b->id(), {url});
  const SecretKey third = SecretKey::generate();
  const EndpointId third_id = third.public_key();
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock(io, {boost::asio::ip::address_v4::loopback(), 0});
  const IpAddr third_addr = sock.local_endpoint();
  RelayLink link(rt.executor());
  ASSERT_TRUE(link.start(url, third));
  rt.block_on([&]() -> base::Task<void> {
    CO_REQUIRE(both, co_await connect(to));
    Connection out = both->first;
    auto w = link.watch();
    while (w.current().state != RelayLinkState::connected) {
      const bool open = co_await w.updated();
      if (!open) co_return;
    }
    const auto a_before = (co_await a->stats()).dropped_probes;
    const auto b_before = (co_await b->stats()).dropped_probes;
    const auto for_a = *direct::SealKey::between(third, a->id());
    const auto for_b = *direct::SealKey::between(third, b->id());
    const direct::Candidates lure{{third_addr}};
    const direct::Txid txid{};
    // Through the relay to a: candidates in b's name, and in its own.
    const auto as_b = direct::seal(for_a, {b->id(), lure});
    const auto as_itself = direct::seal(for_a, {third_id, lure});
    const std::array<std::span<const std::uint8_t>, 2> relayed{as_b, as_itself};
    EXPECT_EQ(link.send(a->id(), relayed), 2u);
    // Over UDP: a ping and a pong in b's name to a, a ping in its own name to b.
    const auto a_udp = loopback_addr(*a).ip_addrs().front(), b_udp = loopback_addr(*b).ip_addrs().front();
    sock.send_to(boost::asio::buffer(direct::seal(for_a, {b->id(), direct::Ping{txid}})), a_udp);
    sock.send_to(boost::asio::buffer(direct::seal(for_a, {b->id(), direct::Pong{txid, third_addr}})), a_udp);
    sock.send_to(boost::asio::buffer(direct::seal(for_b, {third_id, direct::Ping{txid}})), b_udp);
    EXPECT_TRUE(co_await dropped_at_least(*a, a_before + 4)) << "a did not drop them all";
    EXPECT_TRUE(co_await dropped_at_least(*b, b_before + 1)) << "b did not drop the ping";
    EXPECT_EQ(sock.available(), 0u) << "a message of a third key drew an answer or a probe";
    for (const auto& p : out.paths()) EXPECT_FALSE(p.remote == TransportAddr(third_addr));
    EXPECT_TRUE(selected_remote(out) == TransportAddr(url));
  }());
  rt.block_on(link.close());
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
  auto started = tarvo::relay::RelayServer::start({});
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
  auto started = tarvo::relay::RelayServer::start({});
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
