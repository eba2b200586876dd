// The endpoint under hostile traffic: half-open floods, many dials at once, junk packets, idle
// connections and too many connections, each on loopback and bounded in count and time.

#include "endpoint_fixture.hpp"
#include "tarvo/net/testing/echo.hpp"
#include "tarvo/net/testing/flood.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/net/router.hpp"

#include <gmock/gmock.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

Endpoint bind_with(base::Runtime& rt, EndpointLimits limits,
                   std::shared_ptr<const TrustedPeers> trusted = {}) {
  auto ep = Endpoint::bind(rt.executor(), EndpointOptions{SecretKey::generate(),
                                                          {kAlpn},
                                                          test_transport(),
                                                          std::nullopt,
                                                          {},
                                                          std::nullopt,
                                                          limits,
                                                          std::move(trusted)});
  if (!ep) throw std::runtime_error(ep.error().chain());
  return *ep;
}

IpAddr v4_of(const Endpoint& e) { return *loopback_addr(e).ip_addrs().begin(); }

struct Served {
  Served(base::Runtime& rt, EndpointLimits limits, std::shared_ptr<const TrustedPeers> trusted = {})
      : server(bind_with(rt, limits, std::move(trusted))),
        handler(std::make_shared<EchoHandler>()),
        router(RouterBuilder(server).accept(kAlpn, handler).spawn(rt.executor())) {}
  Endpoint server;
  std::shared_ptr<EchoHandler> handler;
  Router router;
};

TEST(HalfOpenFlood, StaysUnderTheCapsAndARealPeerStillConnects) {
  struct Case {
    bool spread;  // from 64 addresses, or from one
    std::size_t most_half_open;  // the flood's share, with room for the real dial
  };
  const EndpointLimits limits;
  for (const Case& c : {Case{true, limits.retry_threshold + 1}, Case{false, limits.retry_threshold_per_addr + 1}}) {
    SCOPED_TRACE(c.spread);
    base::Runtime rt{2};
    Served s(rt, limits);
    auto client = bind_endpoint(rt);
    const auto initials = client_initials(2000, kAlpn);
    FloodReport report;
    std::thread flooding([&] {
      report = flood(v4_of(s.server), initials, {64, c.spread, 4000, 10s, 300ms});
    });
    const auto echoed = rt.block_on([&]() -> Task<std::pair<base::Result<void>, std::size_t>> {
      // Once the flood has filled what it can, a real peer dials through it (after a Retry).
      std::size_t most = 0;
      for (int i = 0; i < 500 && most < c.most_half_open - 1; ++i) {
        most = std::max(most, (co_await s.server.stats()).half_open);
        co_await base::sleep(5ms);
      }
      auto r = co_await echo_once(client, loopback_addr(s.server), kAlpn);
      co_return std::pair(std::move(r), most);
    }());
    flooding.join();
    EXPECT_TRUE(echoed.first) << echoed.first.error().chain();
    EXPECT_EQ(echoed.second, c.most_half_open - 1);
    const auto after = rt.block_on(s.server.stats());
    EXPECT_LE(after.half_open, c.most_half_open);
    // What went back to the (possibly forged) sources: Retry packets and at most three times what
    // each admitted handshake received.
    EXPECT_EQ(report.sent_packets, initials.size());
    EXPECT_LE(report.reply_bytes, 3 * report.sent_bytes);
    rt.block_on(s.router.shutdown());
    rt.block_on(client.close());
  }
}

// Polls the server's counts until `full` says so, for a bounded while.
EndpointStats wait_until(base::Runtime& rt, const Endpoint& server, const std::function<bool(const EndpointStats&)>& full) {
  return rt.block_on([&]() -> Task<EndpointStats> {
    EndpointStats st;
    for (int i = 0; i < 1000; ++i) {
      st = co_await server.stats();
      if (full(st)) break;
      co_await base::sleep(10ms);
    }
    co_return st;
  }());
}

TEST(RetryFlood, ProvenHandshakesFromManyNetworksDoNotKeepARealPeerOut) {
  base::Runtime rt{2};
  const EndpointLimits limits;
  Served s(rt, limits);
  auto client = bind_endpoint(rt);
  RetryFloodReport report;
  // 16 addresses, each in a network of its own, answer every Retry and go no further.
  std::thread flooding([&] { report = retry_flood(v4_of(s.server), 100'000, kAlpn, {16, true, 400, 5s, 200ms, true}); });
  const auto full = wait_until(rt, s.server, [&](const auto& st) { return st.half_open >= limits.max_half_open; });
  EXPECT_EQ(full.half_open, limits.max_half_open) << "the flood did not fill the places";
  const auto echoed = rt.block_on(echo_once(client, loopback_addr(s.server), kAlpn));
  EXPECT_TRUE(echoed) << echoed.error().chain();
  EXPECT_LE(rt.block_on(s.server.stats()).half_open, limits.max_half_open);
  flooding.join();
  EXPECT_GT(report.answered, 0u);
  rt.block_on(s.router.shutdown());
  rt.block_on(client.close());
}

TEST(IdleHold, ConnectionsFromManyKeysWithoutStreamsDoNotKeepARealPeerOut) {
  // The hold comes from ::1 and the real peer from 127.0.0.1, as an attacker's host and a real
  // one: their half-open places and network shares are apart.
  struct Case {
    const char* name;
    std::size_t max_incoming, max_untrusted;
  };
  for (const Case c :
       {Case{"the total binds", 32, 768}, Case{"the untrusted pool binds", 64, 32}}) {
    SCOPED_TRACE(c.name);
    base::Runtime rt{2};
    EndpointLimits limits;
    limits.max_incoming = c.max_incoming;
    limits.max_untrusted_incoming = c.max_untrusted;
    Served s(rt, limits);
    const auto hold_to = loopback_v6_addr(s.server);
    if (hold_to.ip_addrs().empty()) GTEST_SKIP() << "no IPv6 loopback";
    auto client = bind_endpoint(rt);
    const std::size_t held = std::min(c.max_incoming, c.max_untrusted);
    {
      // Twenty keys, more connections than there are places, each dialled again once closed.
      IdleHold hold(rt, hold_to, kAlpn, 20, 3, 200);
      const auto full = wait_until(rt, s.server, [&](const auto& st) { return st.incoming >= held; });
      EXPECT_EQ(full.incoming, held) << "the hold did not fill the places";
      // Past the first round of dials, the places are fought over.
      wait_until(rt, s.server, [&](const auto&) { return hold.dials() >= 80; });
      const auto echoed = rt.block_on(echo_once(client, loopback_addr(s.server), kAlpn));
      EXPECT_TRUE(echoed) << echoed.error().chain();
      EXPECT_LE(rt.block_on(s.server.stats()).incoming, c.max_incoming);
    }
    rt.block_on(s.router.shutdown());
    rt.block_on(client.close());
  }
}

// Connections that hold a byte on a stream and nothing more, from twenty keys, fill the pool of
// untrusted peers; a real peer on 127.0.0.1 then dials. The places are kept by what they do and by
// how much their source holds, not by whom: past the grace an idle holder gives way even to a
// newcomer from its own address; a young one only to a trusted peer, which has places of its own,
// or to a newcomer from a quieter network.
TEST(StreamHold, OneByteOnAStreamKeepsNoPlaceFromARealPeer) {
  struct Case {
    const char* name;
    bool hold_from_v6;  // from ::1, another network; else from the real peer's own 127.0.0.1
    std::chrono::milliseconds grace;
    bool trusted;
    std::string refusal;  // of the real dial; none: it gets in
  };
  const Case cases[] = {
      {"idle past the grace", false, 300ms, false, ""},
      {"young holders, an untrusted peer", false, 60s, false,
       "too many connections from this network"},
      {"young holders, a trusted peer", false, 60s, true, ""},
      {"young holders from a busier network", true, 60s, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Runtime rt{2};
    EndpointLimits limits;
    limits.max_incoming = 48;
    limits.max_untrusted_incoming = 40;
    limits.progress_grace = c.grace;
    auto client = bind_endpoint(rt);
    auto trusted = std::make_shared<TrustedPeers>();
    if (c.trusted) trusted->replace({client.id()});
    Served s(rt, limits, trusted);
    const auto hold_to = c.hold_from_v6 ? loopback_v6_addr(s.server) : loopback_addr(s.server);
    if (hold_to.ip_addrs().empty()) GTEST_SKIP() << "no IPv6 loopback";
    {
      // Fewer dials a second than places come past the grace: what a holder gives up is not
      // all taken again before the real peer comes.
      IdleHold hold(rt, hold_to, kAlpn, 20, 3, 50, HoldWith::one_byte);
      const auto full = wait_until(rt, s.server, [&](const auto& st) { return st.incoming >= 40; });
      EXPECT_EQ(full.incoming, 40u) << "the hold did not fill the pool";
      wait_until(rt, s.server, [&](const auto&) { return hold.dials() >= 100; });
      const auto echoed = rt.block_on(echo_once(client, loopback_addr(s.server), kAlpn));
      if (c.refusal.empty()) {
        EXPECT_TRUE(echoed) << echoed.error().chain();
      } else {
        ASSERT_FALSE(echoed);
        EXPECT_THAT(echoed.error().message(), HasSubstr(c.refusal));
      }
      EXPECT_LE(rt.block_on(s.server.stats()).incoming, limits.max_incoming);
    }
    rt.block_on(s.router.shutdown());
    rt.block_on(client.close());
  }
}

// Forty devices behind one address dial at once: more handshakes than one address may have in
// progress, so the last wait for room instead of being refused.
TEST(HonestBurst, FortyDevicesBehindOneAddressAllGetIn) {
  base::Runtime rt{2};
  Served s(rt, EndpointLimits{});
  constexpr std::size_t kDevices = 40;
  std::vector<Endpoint> devices;
  for (std::size_t i = 0; i < kDevices; ++i) devices.push_back(bind_endpoint(rt));
  std::vector<std::string> failures;
  double slowest_ms = 0;
  rt.block_on([&]() -> Task<void> {
    base::TaskSet<void> set(co_await boost::asio::this_coro::executor);
    for (auto& d : devices)
      set.spawn([](Endpoint c, PeerAddr to, std::vector<std::string>& failed,
                   double& slowest) -> Task<void> {
        const auto began = std::chrono::steady_clock::now();
        auto r = co_await echo_once(c, to, kAlpn);
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - began)
                                        .count());
        if (!r) failed.push_back(r.error().chain());
      }(d, loopback_addr(s.server), failures, slowest_ms));
    while (co_await set.join_next()) {
    }
  }());
  EXPECT_THAT(failures, ::testing::IsEmpty());
  RecordProperty("slowest_dial_ms", static_cast<int>(slowest_ms));
  rt.block_on(s.router.shutdown());
  for (auto& d : devices) rt.block_on(d.close());
}

constexpr int kDials = 2000, kInFlight = 64;

TEST(ConcurrentDials, AreAcceptedOrRefusedNeverDropped) {
  base::Runtime rt{2};
  EndpointLimits limits;
  limits.max_half_open = 16;  // far fewer than the dials in flight
  limits.retry_threshold = 8;
  limits.room_wait = 0ms;  // refused at once: what a wait ends in is refusal too
  Served s(rt, limits);
  std::vector<Endpoint> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(bind_endpoint(rt));

  struct Tally {
    int ok = 0, refused = 0;
    std::vector<std::string> other;
  } tally;
  rt.block_on([&]() -> Task<void> {
    base::TaskSet<void> set(co_await boost::asio::this_coro::executor);
    for (int w = 0; w < kInFlight; ++w)
      set.spawn([](Endpoint client, PeerAddr to, Tally& t) -> Task<void> {
        for (int i = 0; i < kDials / kInFlight; ++i) {
          auto r = co_await echo_once(client, to, kAlpn);
          if (r)
            ++t.ok;
          else if (r.error().message().find("handshake failed: too many") != std::string::npos)
            ++t.refused;
          else
            t.other.push_back(r.error().chain());
        }
      }(clients[static_cast<std::size_t>(w) % clients.size()], loopback_addr(s.server), tally));
    for (;;) {
      auto joined = co_await set.join_next();
      if (!joined) break;
    }
  }());
  EXPECT_THAT(tally.other, ::testing::IsEmpty());
  EXPECT_EQ(tally.ok + tally.refused, kDials / kInFlight * kInFlight);
  EXPECT_GT(tally.refused, 0);
  // Every dial that succeeded reached the handler, and nothing else did.
  EXPECT_EQ(s.handler->accepted, tally.ok);
  rt.block_on(s.router.shutdown());
  for (auto& c : clients) rt.block_on(c.close());
}

TEST(JunkShortHeaders, ReachNoConnectionAndDrawFewResets) {
  base::Runtime rt{2};
  EndpointLimits limits;
  limits.max_incoming_per_peer = 1000;
  Served s(rt, limits);
  auto client = bind_endpoint(rt);
  std::vector<Connection> open;
  for (int i = 0; i < 300; ++i) {
    auto c = rt.block_on(client.dial(loopback_addr(s.server), kAlpn));
    ASSERT_TRUE(c) << c.error().chain();
    open.push_back(*c);
  }
  const auto junk = junk_short_headers(20'000, 100);
  const auto start = std::chrono::steady_clock::now();
  const auto report = flood(v4_of(s.server), junk, {64, true, 20'000, 10s, 100ms});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(report.sent_packets, junk.size());
  // Answered with stateless resets at a bounded rate, each smaller than what triggered it.
  EXPECT_LE(report.replies, 64 * static_cast<std::uint64_t>(seconds.count() + 1));
  EXPECT_LT(report.reply_bytes, report.sent_bytes);
  for (const auto& c : open) EXPECT_FALSE(c.close_reason());
  EXPECT_TRUE(rt.block_on(echo_once(client, loopback_addr(s.server), kAlpn)));
  rt.block_on(s.router.shutdown());
  rt.block_on(client.close());
}

TEST(FirstStream, AConnectionThatOpensNoStreamIsClosed) {
  base::Runtime rt{2};
  auto server = bind_endpoint(rt);
  auto handler = std::make_shared<EchoHandler>();
  Router router = RouterBuilder(server).accept(kAlpn, handler).first_stream_timeout(200ms).spawn(rt.executor());
  auto client = bind_endpoint(rt);
  rt.block_on([&]() -> Task<void> {
    // Dialled first, so its deadline comes first: the stream it opens cancels it.
    CO_REQUIRE(talker, co_await client.dial(loopback_addr(server), kAlpn));
    CO_REQUIRE(s, co_await talker->open_bi());
    const std::array<std::uint8_t, 1> x = {1};
    CO_REQUIRE_OK(co_await s->first.write_all(x));
    CO_REQUIRE(silent, co_await client.dial(loopback_addr(server), kAlpn));
    const CloseReason why = co_await silent->closed();
    EXPECT_EQ(why, (CloseReason{CloseReason::Kind::transport, true, 0, "no stream opened in time"}));
    EXPECT_FALSE(talker->close_reason());
  }());
  rt.block_on(router.shutdown());
  rt.block_on(client.close());
}

TEST(IncomingLimits, ANewConnectionTakesTheOldestPlaceWithoutAStreamElseIsRefused) {
  struct Case {
    const char* name;
    std::size_t total, per_peer;
    bool second_key;  // the last dial comes from another endpoint
    bool streams;     // the held connections have each opened a stream
    std::string refusal;  // of the last dial; none: it gets in
    bool first_closed;    // the oldest held connection gave its place up
  };
  for (const Case& c : {Case{"per peer", 100, 2, false, true, "handshake failed: too many connections from this peer", false},
                        Case{"other peer passes", 100, 2, true, true, "", false},
                        Case{"in total, all in use", 2, 100, true, true, "handshake failed: too many connections", false},
                        Case{"in total, without streams", 2, 100, true, false, "", true}}) {
    SCOPED_TRACE(c.name);
    base::Runtime rt{2};
    EndpointLimits limits;
    limits.max_incoming = c.total;
    limits.max_incoming_per_peer = c.per_peer;
    limits.first_stream_due = 0ms;  // the held connections are not young enough to be spared
    auto server = bind_with(rt, limits);
    auto first = bind_endpoint(rt);
    auto second = bind_endpoint(rt);
    std::vector<Connection> held;  // both ends, the dialler's first
    rt.block_on([&]() -> Task<void> {
      for (int i = 0; i < 2; ++i) {
        CO_REQUIRE(out, co_await first.dial(loopback_addr(server), kAlpn));
        auto in = co_await server.accept();
        if (!in) co_return ADD_FAILURE() << "no incoming connection";
        CO_REQUIRE(inc, co_await in->complete());
        if (c.streams) {
          // Taken on the server's side, so that it has seen the stream before the next dial.
          CO_REQUIRE(s, co_await out->open_bi());
          const std::array<std::uint8_t, 1> x = {1};
          CO_REQUIRE_OK(co_await s->first.write_all(x));
          CO_REQUIRE(taken, co_await inc->accept_bi());
        }
        held.push_back(*out);
        held.push_back(*inc);
      }
    }());
    ASSERT_EQ(held.size(), 4u);
    auto last = rt.block_on((c.second_key ? second : first).dial(loopback_addr(server), kAlpn));
    if (c.refusal.empty()) {
      EXPECT_TRUE(last) << last.error().chain();
    } else {
      ASSERT_FALSE(last);
      EXPECT_THAT(last.error().message(), HasSubstr(c.refusal));
    }
    if (c.first_closed) {
      const CloseReason why = rt.block_on(held[0].closed());
      EXPECT_EQ(why, (CloseReason{CloseReason::Kind::transport, true, NGTCP2_CONNECTION_REFUSED, "too many connections"}));
    } else {
      EXPECT_FALSE(held[0].close_reason());
    }
    EXPECT_FALSE(held[2].close_reason()) << "only the oldest gives its place up";
    EXPECT_EQ(rt.block_on(server.stats()).incoming, c.refusal.empty() && !c.first_closed ? 3u : 2u);
    rt.block_on(server.close());
    rt.block_on(first.close());
    rt.block_on(second.close());
  }
}

// Forwards datagrams between one dialler and a server on loopback. Told to, it holds back what
// the dialler sends from then on, and it plays the server's last datagram to the dialler again.
class Middlebox {
 public:
  explicit Middlebox(const IpAddr& server) : server_(server) {
    for (int* fd : {&front_, &back_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    }
    pump_ = std::thread([this] { run(); });
  }
  ~Middlebox() {
    stop_ = true;
    pump_.join();
    ::close(front_);
    ::close(back_);
  }
  IpAddr addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return IpAddr(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  }
  void hold_dialler() { held_ = true; }
  void replay_to_dialler(int times) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i)
      ::sendto(front_, last_.data(), last_.size(), 0, reinterpret_cast<sockaddr*>(&dialler_), sizeof dialler_);
  }
  // How often the most frequent held datagram came: a close packet sent again and again.
  int most_repeated_held() const {
    std::lock_guard lock(mu_);
    std::map<std::vector<std::uint8_t>, int> seen;
    int most = 0;
    for (const auto& d : held_packets_) most = std::max(most, ++seen[d]);
    return most;
  }

 private:
  void run() {
    std::array<std::uint8_t, 65536> buf{};
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        {
          std::lock_guard lock(mu_);
          dialler_ = from;
        }
        if (held_) {
          std::lock_guard lock(mu_);
          held_packets_.emplace_back(buf.begin(), buf.begin() + n);
          continue;
        }
        ::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0, server_.data(), static_cast<socklen_t>(server_.size()));
      }
      while ((n = ::recv(back_, buf.data(), buf.size(), 0)) > 0) {
        std::lock_guard lock(mu_);
        last_.assign(buf.begin(), buf.begin() + n);
        ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&dialler_), sizeof dialler_);
      }
    }
  }

  IpAddr server_;
  int front_ = -1, back_ = -1;
  std::thread pump_;
  std::atomic<bool> stop_{false}, held_{false};
  mutable std::mutex mu_;
  sockaddr_in dialler_{};
  std::vector<std::uint8_t> last_;
  std::vector<std::vector<std::uint8_t>> held_packets_;
};

TEST(ClosingConnection, AnswersAFloodOfPacketsWithFewClosePackets) {
  base::Runtime rt{2};
  auto server = bind_endpoint(rt);
  auto client = bind_endpoint(rt);
  Middlebox box(v4_of(server));
  const PeerAddr via_box{server.id(), {box.addr()}};
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(c, co_await client.dial(via_box, kAlpn));
    auto in = co_await server.accept();
    if (!in) co_return ADD_FAILURE() << "no incoming connection";
    // The dialler's close never reaches the server: the middlebox holds it back, and plays a
    // server packet to the closing dialler a hundred times.
    box.hold_dialler();
    c->close(0, "bye");
    (void)co_await c->closed();  // the close packet is out
    box.replay_to_dialler(100);
    // The close packet went once, then again at the 1st, 2nd, 4th ... 64th packet only (a few
    // more when the server's own last packets came too): a handful of times, not a hundred. The
    // first answer is awaited up to ten seconds, as a loaded machine may take; the rest then follow.
    for (int i = 0; i < 1000 && box.most_repeated_held() < 2; ++i) co_await base::sleep(10ms);
    EXPECT_GE(box.most_repeated_held(), 2);
    co_await base::sleep(100ms);
    EXPECT_LE(box.most_repeated_held(), 9);
  }());
  rt.block_on(server.close());
  rt.block_on(client.close());
}

}  // namespace
}  // namespace tarvo::net::testing
