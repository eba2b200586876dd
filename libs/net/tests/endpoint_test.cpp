#include "endpoint_fixture.hpp"
#include "tarvo/net/testing/echo.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/net/router.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <optional>

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A UDP port that takes packets and never answers.
struct SilentPort {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock{io, {boost::asio::ip::address_v4::loopback(), 0}};
  PeerAddr addr() const {
    return {SecretKey::generate().public_key(),
            {IpAddr(boost::asio::ip::address_v4::loopback(), sock.local_endpoint().port())}};
  }
  // The datagrams that came since the last call.
  int take() {
    sock.non_blocking(true);
    std::array<std::uint8_t, 2048> buf{};
    boost::system::error_code ec;
    int n = 0;
    while (sock.receive(boost::asio::buffer(buf), 0, ec) > 0 && !ec) ++n;
    return n;
  }
};

TEST(TransportConfigTest, IdleTimeoutRange) {
  EXPECT_EQ(IdleTimeout::from(45s)->millis(), 45'000u);
  EXPECT_EQ(IdleTimeout::from(0ms)->millis(), 0u);
  for (auto bad : {std::chrono::duration<double>(-1.0),
                   std::chrono::duration<double>(std::chrono::hours(24 * 365 * 1000))}) {
    auto r = IdleTimeout::from(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "idle timeout out of range");
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

TEST(EndpointBind, TakenPortFailsWithItsText) {
  base::Runtime rt{1};
  auto first = bind_endpoint(rt);
  const auto port = first.bound_addrs().front().port();
  auto second = Endpoint::bind(rt.executor(), EndpointOptions{SecretKey::generate(), {kAlpn},
                                                              test_transport(), port});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr(fmt::format("binding UDP 0.0.0.0:{}", port)));
  rt.block_on(first.close());
}

TEST_F(TwoEndpoints, DialFailsWhenNoAddressAnswers) {
  auto t = test_transport();
  t.handshake_timeout = 300ms;
  auto c = bind_endpoint(rt, t);
  SilentPort silent;
  auto r = rt.block_on(c.dial(silent.addr(), kAlpn));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("could not reach"));
  EXPECT_THAT(r.error().message(), HasSubstr("handshake timed out"));

  auto none = rt.block_on(c.dial(PeerAddr{b.id(), {}}, kAlpn));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), fmt::format("no IP address known for {}", b.id()));
  rt.block_on(c.close());
}

TEST_F(TwoEndpoints, DialTriesTheAddressesSideBySideAndDropsTheLosers) {
  // A dialler that would wait an hour on an address that never answers.
  auto patient = test_transport();
  patient.handshake_timeout = std::chrono::hours(1);
  patient.max_idle_timeout = *IdleTimeout::from(std::chrono::hours(1));
  auto c = bind_endpoint(rt, patient);
  SilentPort silent;
  // The peer listens on a port above the silent one, so that the silent address is tried first.
  const auto silent_port = silent.sock.local_endpoint().port();
  std::optional<Endpoint> peer;
  for (std::uint16_t p = silent_port + 1; !peer && p != 0 && p < silent_port + 100; ++p)
    if (auto e = Endpoint::bind(rt.executor(), EndpointOptions{SecretKey::generate(), {kAlpn}, test_transport(), p}))
      peer = *e;
  ASSERT_TRUE(peer);
  const auto loopback = boost::asio::ip::address_v4::loopback();
  const PeerAddr to{peer->id(), {IpAddr(loopback, silent_port), IpAddr(loopback, peer->bound_addrs().front().port())}};
  const auto r = rt.block_on([&]() -> Task<std::optional<base::Result<Connection>>> {
    auto raced = co_await base::race(c.dial(to, kAlpn), base::sleep(20s));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }());
  ASSERT_TRUE(r) << "the dial waited for the silent address";
  ASSERT_TRUE(*r) << r->error().chain();
  EXPECT_EQ((*r)->remote_id(), peer->id());
  EXPECT_GE(silent.take(), 1) << "the silent address was tried first";
  EXPECT_TRUE(connections_drop_to(rt, c, 1)) << "the losing attempt went on";
  EXPECT_EQ(silent.take(), 0) << "the losing attempt went on";
  rt.block_on(c.close());
  rt.block_on(peer->close());
}

TEST_F(TwoEndpoints, DialStopsWhenCancelled) {
  SilentPort silent;
  // By token.
  base::CancellationToken token;
  auto r = rt.block_on([&]() -> Task<base::Result<Connection>> {
    base::spawn(co_await boost::asio::this_coro::executor, [](base::CancellationToken t) -> Task<void> {
      co_await base::sleep(50ms);
      t.cancel();
    }(token));
    co_return co_await a.dial(silent.addr(), kAlpn, token);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial cancelled");

  // By the operation's own cancellation, as a race does it. The race waits for the cancelled
  // dial to end, and nothing else would end it: its handshake time-out is an hour.
  auto patient = test_transport();
  patient.handshake_timeout = std::chrono::hours(1);
  auto c = bind_endpoint(rt, patient);
  const auto winner = rt.block_on([&]() -> Task<std::size_t> {
    auto op = c.dial(silent.addr(), kAlpn);
    auto v = co_await base::race(std::move(op), base::sleep(50ms));
    co_return v.index();
  }());
  EXPECT_EQ(winner, 1u);
  rt.block_on(c.close());

  // The endpoint still dials afterwards.
  EXPECT_TRUE(rt.block_on(a.dial(loopback_addr(b), kAlpn)));
}

TEST(IdleTimeout, ClosesAQuietConnectionUnlessKeptAlive) {
  base::Runtime rt{2};
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive);
    auto t = test_transport();
    t.max_idle_timeout = *IdleTimeout::from(400ms);
    if (keep_alive) t.keep_alive_interval = 100ms;
    auto a = bind_endpoint(rt, t);
    auto b = bind_endpoint(rt, t);
    auto c = rt.block_on(a.dial(loopback_addr(b), kAlpn));
    ASSERT_TRUE(c) << c.error().chain();
    if (keep_alive) {
      // Still open after several idle time-outs.
      auto outcome = rt.block_on([&]() -> Task<std::optional<CloseReason>> {
        auto v = co_await base::race(c->closed(), base::sleep(1500ms));
        if (v.index() == 0) co_return std::get<0>(v);
        co_return std::nullopt;
      }());
      EXPECT_FALSE(outcome);
    } else {
      const CloseReason outcome = rt.block_on(c->closed());
      EXPECT_EQ(outcome.kind, CloseReason::Kind::timed_out);
      EXPECT_EQ(outcome.to_string(), "timed out");
    }
    rt.block_on(a.close());
    rt.block_on(b.close());
  }
}

TEST(RouterTest, RoutesByLabelAndNeverHandsOverOthers) {
  base::Runtime rt{2};
  auto server = bind_endpoint(rt, test_transport(), {kAlpn, "other/1"});
  auto client = bind_endpoint(rt);
  auto handler = std::make_shared<EchoHandler>();
  Router router = RouterBuilder(server).accept(kAlpn, handler).spawn(rt.executor());

  // The registered label reaches the handler, which sees the dialler's id.
  auto echoed = rt.block_on(echo_once(client, loopback_addr(server), kAlpn));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(handler->accepted, 1);
  EXPECT_EQ(handler->last_peer(), client.id().to_string());

  // A label the endpoint offers but nobody registered: closed by the router, which may come
  // before the dialler has seen the handshake confirmed.
  auto other = rt.block_on(client.dial(loopback_addr(server), "other/1"));
  if (other) {
    const auto reason = rt.block_on(other->closed());
    EXPECT_TRUE(reason.by_peer);
    EXPECT_EQ(reason.kind, CloseReason::Kind::application);
  } else {
    EXPECT_THAT(other.error().message(), HasSubstr("closed by peer with code 0"));
  }
  // A label the endpoint does not offer: refused in the handshake.
  auto unknown = rt.block_on(client.dial(loopback_addr(server), "nope/1"));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(handler->accepted, 1);

  rt.block_on(router.shutdown());
  rt.block_on(client.close());
}

TEST(OwnAddress, ListsLoopbackWithTheBoundPortAndClosesTheWatcher) {
  base::Runtime rt{1};
  auto e = bind_endpoint(rt);
  const PeerAddr own = e.own_addr();
  EXPECT_EQ(own.id, e.id());
  const IpAddr lo(boost::asio::ip::address_v4::loopback(), e.bound_addrs().front().port());
  EXPECT_EQ(own.addrs.count(lo), 1u);
  EXPECT_TRUE(own.relay_urls().empty());

  auto watcher = e.watch_addr();
  EXPECT_EQ(watcher.current(), own);
  // A network change that leaves the addresses as they were is no update; closing ends the watch.
  e.network_change();
  rt.block_on(e.close());
  EXPECT_FALSE(rt.block_on(watcher.updated()));
}

}  // namespace
}  // namespace tarvo::net::testing
