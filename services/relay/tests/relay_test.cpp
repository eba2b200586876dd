// The relay server and relay links on loopback, in one process.

#include "tarvo/net/relay/relay_link.hpp"
#include "tarvo/net/relay/wire.hpp"
#include "tarvo/relay/relay_server.hpp"
#include "tarvo/relay/testing/raw_client.hpp"
#include "tarvo/relay/testing/test_certificate.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarvo::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace wire = net::relay;
using namespace std::chrono_literals;
using net::EndpointId;
using net::RelayDatagram;
using net::RelayInbound;
using net::RelayLink;
using net::RelayLinkState;
using net::RelayPeerAbsent;
using net::SecretKey;
using base::Task;
using testing::auth_for;
using testing::RawClient;

// Bounds a wait that should end by itself, so that a lost datagram fails the test instead of
// hanging it; nullopt when the limit came first.
template <typename T>
Task<std::optional<T>> within(Task<T> task, std::chrono::seconds limit = 20s) {
  auto r = co_await base::race(std::move(task), base::sleep(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

class RelayTest : public ::testing::Test {
 public:
  RelayTest() { start_relay(0); }
  ~RelayTest() override {
    for (auto& l : links_) rt.block_on(l->close());
    if (relay) relay->stop();
  }

  void start_relay(std::uint16_t port, RelayServerOptions o = {}) {
    if (relay) relay->stop();
    o.listen = "127.0.0.1:" + std::to_string(port);
    auto r = RelayServer::start(o);
    ASSERT_TRUE(r) << r.error().chain();
    relay = std::move(*r);
  }

  // A started link; with `wait`, connected.
  RelayLink& link(const SecretKey& key, bool wait = true) {
    links_.push_back(std::make_unique<RelayLink>(rt.executor()));
    auto& l = *links_.back();
    EXPECT_TRUE(l.start(net::RelayUrl{relay->url()}, key));
    if (wait) {
      EXPECT_TRUE(wait_for(l, [](auto& s) { return s.state == RelayLinkState::connected; }));
    }
    return l;
  }

  bool wait_for(RelayLink& l, std::function<bool(const net::RelayLinkStatus&)> pred) {
    auto w = l.watch();
    while (!pred(w.current()))
      if (rt.block_on(within(w.updated())) != std::optional<bool>(true)) return pred(w.current());
    return true;
  }

  std::optional<RelayInbound> next(RelayLink& l) {
    auto r = rt.block_on(within(l.receiver().recv()));
    return r ? *r : std::nullopt;
  }

  static std::size_t send(RelayLink& from, const EndpointId& to,
                          const std::vector<std::vector<std::uint8_t>>& datagrams) {
    std::vector<std::span<const std::uint8_t>> spans(datagrams.begin(), datagrams.end());
    return from.send(to, spans);
  }

  base::Runtime rt{2};
  std::unique_ptr<RelayServer> relay;

 private:
  std::vector<std::unique_ptr<RelayLink>> links_;
};

TEST_F(RelayTest, LinksExchangeDatagramsBothWaysAndOnlyTheNamedPeerGetsThem) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate(), kc = SecretKey::generate();
  auto& a = link(ka);
  auto& b = link(kb);
  auto& c = link(kc);

  auto seen = a.observed_addr();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->address().is_loopback());
  EXPECT_NE(seen->port(), 0);
  EXPECT_NE(seen->port(), relay->port());

  // Several datagrams go out in one message, the largest the relay carries among them.
  const std::vector<std::vector<std::uint8_t>> to_b = {
      payload(1, 1), payload(1200, 2), payload(wire::kMaxDatagram, 3), payload(77, 4)};
  ASSERT_EQ(send(a, kb.public_key(), to_b), to_b.size());
  // Then one for c: if anything of a's had gone to c, c would see it before this.
  ASSERT_EQ(send(a, kc.public_key(), {payload(5, 9)}), 1u);
  for (const auto& want : to_b) {
    auto got = next(b);
    ASSERT_TRUE(got);
    const auto& d = std::get<RelayDatagram>(*got);
    EXPECT_EQ(d.from, ka.public_key());
    EXPECT_EQ(d.data, want);
  }
  auto at_c = next(c);
  ASSERT_TRUE(at_c);
  EXPECT_EQ(std::get<RelayDatagram>(*at_c).data, payload(5, 9));

  ASSERT_EQ(send(b, ka.public_key(), {payload(300, 5)}), 1u);
  auto back = next(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RelayDatagram>(*back).from, kb.public_key());
  EXPECT_EQ(std::get<RelayDatagram>(*back).data, payload(300, 5));

  // What the relay cannot carry is not taken.
  EXPECT_EQ(send(a, kb.public_key(), {payload(wire::kMaxDatagram + 1, 1), {}}), 0u);
}

TEST_F(RelayTest, DatagramToAnAbsentIdGivesANotice) {
  auto& a = link(SecretKey::generate());
  const auto nobody = SecretKey::generate().public_key();
  ASSERT_EQ(send(a, nobody, {payload(10, 1), payload(10, 2)}), 2u);
  auto got = next(a);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<RelayPeerAbsent>(*got));
  EXPECT_EQ(std::get<RelayPeerAbsent>(*got).id, nobody);
}

TEST_F(RelayTest, OneMessageForSeveralPeersGivesEachOnlyItsOwnRecords) {
  auto ks = SecretKey::generate(), kb = SecretKey::generate(), kc = SecretKey::generate();
  RawClient sender(relay->port());
  ASSERT_TRUE(std::holds_alternative<wire::Welcome>(
      sender.answer(auth_for(ks, relay->url(), sender.challenge()))));
  auto& b = link(kb);
  auto& c = link(kc);
  const auto nobody = SecretKey::generate().public_key();

  // Records for b, c and an absent id, mixed in one message; then one marker each in another, so
  // that anything wrongly delivered would show up before it.
  const std::pair<EndpointId, std::uint8_t> records[] = {
      {kb.public_key(), 1}, {kc.public_key(), 2}, {kb.public_key(), 3},
      {nobody, 4},          {kc.public_key(), 5}, {kb.public_key(), 6}};
  wire::Bytes mixed{static_cast<std::uint8_t>(wire::MsgType::datagrams)};
  for (const auto& [to, seed] : records) wire::append_record(mixed, to.bytes(), payload(100 + seed, seed));
  sender.write(mixed);
  wire::Bytes markers{static_cast<std::uint8_t>(wire::MsgType::datagrams)};
  for (const auto& to : {kb.public_key(), kc.public_key()})
    wire::append_record(markers, to.bytes(), payload(7, 99));
  sender.write(markers);

  for (auto [l, seeds] : {std::pair{&b, std::vector<std::uint8_t>{1, 3, 6}},
                          std::pair{&c, std::vector<std::uint8_t>{2, 5}}}) {
    seeds.push_back(99);
    for (auto seed : seeds) {
      auto got = next(*l);
      ASSERT_TRUE(got);
      const auto& d = std::get<RelayDatagram>(*got);
      EXPECT_EQ(d.from, ks.public_key());
      EXPECT_EQ(d.data, seed == 99 ? payload(7, 99) : payload(100 + seed, seed));
    }
  }
  auto notice = wire::decode(sender.read());
  ASSERT_TRUE(notice && std::holds_alternative<wire::Absent>(*notice));
  EXPECT_EQ(std::get<wire::Absent>(*notice).ids, std::vector<wire::RawId>{nobody.bytes()});
}

TEST_F(RelayTest, KeyProofsThatDoNotProveTheKeyAreRefused) {
  auto key = SecretKey::generate();
  // A genuine proof, taken for the replay below; it is good for its own challenge only.
  wire::Bytes genuine;
  {
    RawClient first(relay->port());
    genuine = auth_for(key, relay->url(), first.challenge());
    ASSERT_TRUE(std::holds_alternative<wire::Welcome>(first.answer(genuine)));
  }
  // And one made at another relay, which is quick to give up on a silent client.
  RelayServerOptions quick;
  quick.auth_timeout = 200ms;
  auto second = RelayServer::start(quick);
  ASSERT_TRUE(second) << second.error().chain();
  wire::Bytes elsewhere;
  {
    RawClient there((*second)->port());
    elsewhere = auth_for(key, (*second)->url(), there.challenge());
    ASSERT_TRUE(std::holds_alternative<wire::Welcome>(there.answer(elsewhere)));
  }

  struct Case {
    const char* name;
    std::function<wire::Bytes(const wire::Nonce&)> answer;
    const char* reason;
  };
  const std::string url = relay->url();
  const Case cases[] = {
      {"signed by another key",
       [&](const wire::Nonce& n) {
         auto other = SecretKey::generate();
         return wire::encode(wire::Auth{wire::kVersion, key.public_key(),
                                        wire::sign_auth(other, url, n)});
       },
       "signature"},
      {"signed for another relay URL",
       [&](const wire::Nonce& n) { return auth_for(key, "ws://127.0.0.1:1/", n); }, "signature"},
      {"replayed from an earlier connection", [&](const wire::Nonce&) { return genuine; },
       "signature"},
      {"replayed from another relay", [&](const wire::Nonce&) { return elsewhere; }, "signature"},
      {"another protocol version",
       [&](const wire::Nonce& n) {
         auto m = auth_for(key, url, n);
         m[1] = wire::kVersion + 1;
         return m;
       },
       "version"},
      {"not a key proof", [&](const wire::Nonce&) { return wire::encode(wire::Refused{"hi"}); },
       "expected the key proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(relay->port());
    auto answer = client.answer(c.answer(client.challenge()));
    ASSERT_TRUE(std::holds_alternative<wire::Refused>(answer));
    EXPECT_NE(std::get<wire::Refused>(answer).reason.find(c.reason), std::string::npos)
        << std::get<wire::Refused>(answer).reason;
    // The relay closes after refusing.
    beast::error_code ec;
    beast::flat_buffer b;
    client.ws.read(b, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_EQ(relay->clients(), 0u);

  // A client that never answers the challenge is closed when its time is up.
  RawClient silent((*second)->port());
  (void)silent.challenge();
  beast::error_code ec;
  beast::flat_buffer b;
  silent.ws.read(b, ec);
  EXPECT_TRUE(ec);
}

TEST_F(RelayTest, NewerConnectionForAnIdReplacesTheOlder) {
  auto key = SecretKey::generate(), kb = SecretKey::generate();
  RawClient older(relay->port());
  ASSERT_TRUE(std::holds_alternative<wire::Welcome>(
      older.answer(auth_for(key, relay->url(), older.challenge()))));

  auto& newer = link(key);
  beast::error_code ec;
  beast::flat_buffer buf;
  older.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_NE(std::string(older.ws.reason().reason.c_str()).find("replaced"), std::string::npos);

  auto& b = link(kb);
  ASSERT_EQ(send(b, key.public_key(), {payload(40, 1)}), 1u);
  auto got = next(newer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<RelayDatagram>(*got).from, kb.public_key());
  EXPECT_EQ(relay->clients(), 2u);
}

// c and d echo a bounded number of datagrams, a few in flight at a time, while `flood` runs on
// the side until `done`; how many came back to c (all of them, when nobody else's traffic gets in
// their way).
int echo_while(RelayTest& t, base::Runtime& rt, std::atomic<bool>& done,
               const std::function<Task<void>()>& flood) {
  auto kc = SecretKey::generate(), kd = SecretKey::generate();
  auto& c = t.link(kc);
  auto& d = t.link(kd);
  constexpr int kRounds = 1000, kWindow = 8;
  auto echo = [&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto got = co_await d.receiver().recv();
      if (!got) co_return;
      (void)d.send(kc.public_key(),
                   std::vector<std::span<const std::uint8_t>>{std::get<RelayDatagram>(*got).data});
    }
  };
  auto exchange = [&]() -> Task<int> {
    int sent = 0, echoed = 0;
    auto one = payload(1200, 3);
    std::vector<std::span<const std::uint8_t>> span{one};
    for (; sent < kWindow; ++sent) (void)c.send(kd.public_key(), span);
    while (echoed < kRounds) {
      auto got = co_await c.receiver().recv();
      if (!got) break;
      ++echoed;
      if (sent < kRounds) {
        (void)c.send(kd.public_key(), span);
        ++sent;
      }
    }
    done = true;
    co_return echoed;
  };

  auto ex = rt.executor();
  auto flooding = asio::co_spawn(base::new_strand(ex), flood(), asio::use_future);
  auto echoing = asio::co_spawn(base::new_strand(ex), echo(), asio::use_future);
  auto echoed = rt.block_on(within(exchange(), 60s));
  done = true;
  flooding.get();
  if (echoed) echoing.get();
  EXPECT_TRUE(echoed) << "the pair's exchange stalled";
  return echoed.value_or(0);
}

TEST_F(RelayTest, FloodingPairDoesNotStarveAnotherPair) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto& a = link(ka);
  auto& b = link(kb);

  // a floods b, and ids nobody holds, as fast as its link takes datagrams, until the other pair
  // is done; b drains what arrives.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> flooded{0}, drained{0};
  const auto nobody = SecretKey::generate().public_key();
  auto flood = [&]() -> Task<void> {
    const std::vector<std::vector<std::uint8_t>> batch(32, payload(1200, 7));
    std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
    while (!done) {
      flooded += a.send(kb.public_key(), spans);
      (void)a.send(nobody, std::span(spans).first(1));
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto drain = [&]() -> Task<void> {
    while (!done) {
      auto r = co_await within(b.receiver().recv(), 1s);
      if (r && *r) ++drained;
    }
  };
  auto draining = asio::co_spawn(base::new_strand(rt.executor()), drain(), asio::use_future);
  EXPECT_EQ(echo_while(*this, rt, done, flood), 1000);
  draining.get();
  EXPECT_GT(drained.load(), 0u) << "the flood never went through";
  EXPECT_GT(flooded.load(), 0u);
}

TEST_F(RelayTest, AClientThatNeverReadsLosesDatagramsForItAndNobodyElseDoes) {
  auto ks = SecretKey::generate(), kf = SecretKey::generate();
  // Proves its key, then reads nothing until the flood is over.
  RawClient slow(relay->port());
  ASSERT_TRUE(std::holds_alternative<wire::Welcome>(
      slow.answer(auth_for(ks, relay->url(), slow.challenge()))));
  auto& f = link(kf);

  // Far more than the slow client's queue and socket buffers hold together.
  constexpr std::uint64_t kFloodBytes = 48u << 20;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> flooded{0};
  auto flood = [&]() -> Task<void> {
    const std::vector<std::vector<std::uint8_t>> batch(32, payload(1200, 7));
    std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
    while (!done || flooded < kFloodBytes) {
      flooded += 1200 * f.send(ks.public_key(), spans);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  EXPECT_EQ(echo_while(*this, rt, done, flood), 1000);

  // Now it reads: what was kept for it arrives, then a marker sent until it is seen, so the slow
  // client was slowed down, not cut off.
  std::atomic<bool> seen{false};
  auto mark = [&]() -> Task<void> {
    const auto marker = payload(99, 42);
    while (!seen) {
      (void)f.send(ks.public_key(), std::vector<std::span<const std::uint8_t>>{marker});
      co_await base::sleep(5ms);
    }
  };
  auto marking = asio::co_spawn(base::new_strand(rt.executor()), mark(), asio::use_future);
  std::uint64_t received = 0;
  while (!seen) {
    auto m = wire::decode(slow.read());
    ASSERT_TRUE(m) << m.error().chain();
    if (auto* d = std::get_if<wire::Datagrams>(&*m))
      for (const auto& r : d->records) {
        EXPECT_EQ(r.peer, kf.public_key().bytes());
        if (r.data.size() == 99) seen = true;
        else received += r.data.size();
      }
  }
  marking.get();
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, flooded.load()) << "nothing was dropped for the client that did not read";
}

// Reads what the relay sends `receiver` at a pace of its own, a message a millisecond (slower
// than a flood), on a thread of its own: the datagrams of `peer` until its marker comes, and
// everyone else's. A read that times out ends it too.
class PacedReader {
 public:
  static constexpr std::size_t kMarker = 99;

  PacedReader(RawClient& receiver, const EndpointId& peer) {
    timeval limit{20, 0};
    ::setsockopt(receiver.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    thread_ = std::thread([this, &receiver, from = peer.bytes()] {
      try {
        while (!marked) {
          auto m = wire::decode(receiver.read());
          const auto* d = m ? std::get_if<wire::Datagrams>(&*m) : nullptr;
          if (!d) continue;
          for (const auto& r : d->records) {
            if (r.peer != from)
              ++others;
            else if (r.data.size() == kMarker)
              marked = true;
            else
              ++from_peer;
          }
          std::this_thread::sleep_for(1ms);
        }
      } catch (const std::exception&) {
        // The read timed out: the counts tell.
      }
    });
  }
  ~PacedReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> marked{false};
  std::atomic<std::uint64_t> from_peer{0}, others{0};

 private:
  std::thread thread_;
};

TEST_F(RelayTest, AStrangerFloodingAClientCostsItsPeerNoDatagrams) {
  auto kr = SecretKey::generate(), kg = SecretKey::generate(), ks = SecretKey::generate();
  RawClient receiver(relay->port());
  ASSERT_TRUE(testing::prove(receiver, kr, relay->url()));
  auto& peer = link(kg);
  auto& stranger = link(ks);
  PacedReader reader(receiver, kg.public_key());

  std::atomic<bool> done{false};
  auto flood = [&]() -> Task<void> {
    const std::vector<std::vector<std::uint8_t>> batch(32, payload(1200, 7));
    std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
    while (!done) {
      (void)stranger.send(kr.public_key(), spans);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto flooding = asio::co_spawn(base::new_strand(rt.executor()), flood(), asio::use_future);
  // The peer sends at a steady, modest pace (about 300 KB/s), then its marker until the receiver
  // has it.
  std::uint64_t sent = 0;
  rt.block_on([&]() -> Task<void> {
    const auto one = payload(1200, 3);
    for (int i = 0; i < 1000; ++i) {
      sent += peer.send(kr.public_key(), std::vector<std::span<const std::uint8_t>>{one});
      co_await base::sleep(4ms);
    }
    const auto marker = payload(PacedReader::kMarker, 4);
    for (int i = 0; i < 4000 && !reader.marked; ++i) {
      (void)peer.send(kr.public_key(), std::vector<std::span<const std::uint8_t>>{marker});
      co_await base::sleep(5ms);
    }
  }());
  done = true;
  flooding.get();
  reader.join();
  EXPECT_TRUE(reader.marked);
  EXPECT_GT(reader.others.load(), 0u);
  EXPECT_EQ(reader.from_peer.load(), sent)
      << "of the peer's datagrams, some were dropped for the stranger's";
}

struct PeerLoss {
  double percent = 100;      // of the peer's datagrams that never reached the receiver
  std::uint64_t others = 0;  // datagrams from others the receiver read meanwhile
};

// A peer at 127.0.0.3 sends a client with `receiver_key` at 127.0.0.1, which reads at a pace of its
// own, datagrams at a steady, modest pace (about 300 KB/s), then its marker until the receiver has
// it, while `flood` runs on the side until the flag it is given is set.
PeerLoss peer_loss(RelayServer& relay, const SecretKey& receiver_key,
                   const std::function<void(const std::atomic<bool>&)>& flood) {
  RawClient receiver(relay.port());
  EXPECT_TRUE(testing::prove(receiver, receiver_key, relay.url()));
  const auto kg = SecretKey::generate();
  RawClient peer(relay.port(), "127.0.0.3");
  EXPECT_TRUE(testing::prove(peer, kg, relay.url()));
  PacedReader reader(receiver, kg.public_key());
  std::atomic<bool> done{false};
  std::thread flooding([&] { flood(done); });
  constexpr std::uint64_t kSent = 500;
  for (std::uint64_t i = 0; i < kSent; ++i) {
    peer.write(testing::one_record(receiver_key.public_key().bytes(), payload(1200, 3)));
    std::this_thread::sleep_for(4ms);
  }
  for (int i = 0; i < 4000 && !reader.marked; ++i) {
    peer.write(
        testing::one_record(receiver_key.public_key().bytes(), payload(PacedReader::kMarker, 4)));
    std::this_thread::sleep_for(5ms);
  }
  done = true;
  flooding.join();
  reader.join();
  EXPECT_TRUE(reader.marked);
  return {100.0 * static_cast<double>(kSent - reader.from_peer) / kSent, reader.others};
}

// Has each client write each message in turn until `done`; a client the relay closed ends it.
void flood_with(std::vector<std::unique_ptr<RawClient>>& clients,
                const std::vector<wire::Bytes>& messages, const std::atomic<bool>& done) {
  const std::size_t turns = std::max(clients.size(), messages.size());
  try {
    while (!done)
      for (std::size_t i = 0; i < turns; ++i)
        clients[i % clients.size()]->write(messages[i % messages.size()]);
  } catch (const std::exception&) {
  }
}

TEST_F(RelayTest, KeysFloodingAClientFromOneAddressCostAPeerElsewhereAlmostNothing) {
  for (const std::size_t keys : {1, 10, 100}) {
    SCOPED_TRACE(keys);
    const auto kr = SecretKey::generate();
    // The flooding keys all at one address, as one device's.
    std::vector<std::unique_ptr<RawClient>> flooders;
    for (std::size_t i = 0; i < keys; ++i) {
      flooders.push_back(std::make_unique<RawClient>(relay->port(), "127.0.0.2"));
      ASSERT_TRUE(testing::prove(*flooders.back(), SecretKey::generate(), relay->url()));
    }
    const std::vector<wire::Bytes> flood{
        testing::full_message(kr.public_key().bytes(), payload(1200, 7))};
    const auto loss = peer_loss(
        *relay, kr, [&](const std::atomic<bool>& done) { flood_with(flooders, flood, done); });
    std::printf("%zu flooding keys at one address: the peer lost %.1f%% of its datagrams\n", keys,
                loss.percent);
    EXPECT_GT(loss.others, 0u);
    EXPECT_LE(loss.percent, 1.0);
  }
}

TEST_F(RelayTest, ClientsThatNeverReadHoldNoMoreThanTheirAddresssShareOfTheQueues) {
  RelayServerOptions o;
  o.total_queue_bytes = 8u << 20;
  start_relay(0, o);
  // Receivers at one address that read nothing, with a flood for each beyond its queue's size:
  // together twice what the relay's queues may hold.
  constexpr std::size_t kReceivers = 32;
  std::vector<std::unique_ptr<RawClient>> receivers;
  std::vector<wire::Bytes> flood;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    const auto key = SecretKey::generate();
    receivers.push_back(std::make_unique<RawClient>(relay->port(), "127.0.0.2", 4096));
    ASSERT_TRUE(testing::prove(*receivers.back(), key, relay->url()));
    flood.push_back(testing::full_message(key.public_key().bytes(), payload(1200, 7)));
  }
  std::vector<std::unique_ptr<RawClient>> flooder;
  flooder.push_back(std::make_unique<RawClient>(relay->port(), "127.0.0.2"));
  ASSERT_TRUE(testing::prove(*flooder.back(), SecretKey::generate(), relay->url()));
  std::atomic<bool> done{false};
  std::thread flooding([&] { flood_with(flooder, flood, done); });
  // Once they hold most of what they may keep (sharing out holds them to 3/4 of the total, less
  // what a datagram more would pass in each queue, so a look after it finds a little less)...
  const std::size_t most = o.total_queue_bytes / 8 * 5;
  for (int i = 0; i < 600 && relay->queued_bytes() < most; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(relay->queued_bytes(), most);
  // ...clients elsewhere still get their datagrams through.
  const auto loss = peer_loss(*relay, SecretKey::generate(), [](const std::atomic<bool>&) {});
  done = true;
  flooding.join();
  std::printf("beside receivers that never read: the peer lost %.1f%% of its datagrams\n",
              loss.percent);
  EXPECT_LE(loss.percent, 1.0);
}

TEST_F(RelayTest, LinkReconnectsAfterTheRelayRestarts) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto& a = link(ka);
  auto& b = link(kb);
  const auto port = relay->port();

  relay->stop();
  relay.reset();
  EXPECT_TRUE(wait_for(a, [](auto& s) { return s.state != RelayLinkState::connected; }));
  EXPECT_EQ(a.send(kb.public_key(), std::vector<std::span<const std::uint8_t>>{payload(5, 1)}), 0u)
      << "nothing is taken while disconnected";

  start_relay(port);
  for (auto* l : {&a, &b})
    EXPECT_TRUE(wait_for(*l, [](auto& s) {
      return s.state == RelayLinkState::connected && s.sessions == 2;
    }));
  ASSERT_EQ(send(a, kb.public_key(), {payload(64, 2)}), 1u);
  auto got = next(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<RelayDatagram>(*got).data, payload(64, 2));
}

TEST_F(RelayTest, LinksOverTlsCheckTheRelayCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarvo-relay-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testing::write_test_certificate(dir);
  RelayServerOptions o;
  o.tls_cert = dir / "cert.pem";
  o.tls_key = dir / "key.pem";
  auto tls_relay = RelayServer::start(o);
  ASSERT_TRUE(tls_relay) << tls_relay.error().chain();
  const net::RelayUrl url{(*tls_relay)->url()};
  EXPECT_EQ(url.url.rfind("wss://127.0.0.1:", 0), 0u) << url.url;

  // Trusting the certificate: datagrams flow.
  net::RelayLinkOptions trusting;
  trusting.ca_file = dir / "cert.pem";
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  RelayLink a(rt.executor(), trusting), b(rt.executor(), trusting);
  ASSERT_TRUE(a.start(url, ka));
  ASSERT_TRUE(b.start(url, kb));
  for (auto* l : {&a, &b})
    EXPECT_TRUE(wait_for(*l, [](auto& s) { return s.state == RelayLinkState::connected; }));
  ASSERT_EQ(send(a, kb.public_key(), {payload(100, 1)}), 1u);
  auto got = next(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<RelayDatagram>(*got).data, payload(100, 1));

  // With the system's CA store the self-signed certificate is refused.
  RelayLink stranger(rt.executor());
  ASSERT_TRUE(stranger.start(url, SecretKey::generate()));
  EXPECT_TRUE(wait_for(stranger, [](auto& s) { return s.state == RelayLinkState::waiting; }));
  EXPECT_NE(stranger.status().last_error.find("TLS handshake"), std::string::npos)
      << stranger.status().last_error;

  for (auto* l : {&a, &b, &stranger}) rt.block_on(l->close());
  (*tls_relay)->stop();
  std::filesystem::remove_all(dir);
}

TEST_F(RelayTest, LinkRefusedByTheRelayReportsWhyAndStopsOnClose) {
  // A link that signs for another URL than the relay's is refused and keeps backing off.
  RelayServerOptions o;
  o.url = "ws://127.0.0.1:1/";
  auto other = RelayServer::start(o);
  ASSERT_TRUE(other) << other.error().chain();
  RelayLink l(rt.executor());
  ASSERT_TRUE(l.start(net::RelayUrl{"ws://127.0.0.1:" + std::to_string((*other)->port()) + "/"},
                      SecretKey::generate()));
  EXPECT_TRUE(wait_for(l, [](auto& s) { return s.state == RelayLinkState::waiting; }));
  EXPECT_NE(l.status().last_error.find("refused"), std::string::npos) << l.status().last_error;
  rt.block_on(l.close());
  EXPECT_EQ(l.status().state, RelayLinkState::closed);
  EXPECT_FALSE(rt.block_on(l.receiver().recv())) << "the receiver ends with the link";

  RelayLink plain(rt.executor());
  EXPECT_FALSE(plain.start(net::RelayUrl{"ws://192.0.2.1/"}, SecretKey::generate()));
  EXPECT_FALSE(plain.start(net::RelayUrl{"http://127.0.0.1/"}, SecretKey::generate()));
}

}  // namespace
}  // namespace tarvo::relay
