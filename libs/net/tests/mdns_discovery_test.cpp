// Local discovery between endpoints of one process, run in a network namespace of the process's
// own in which loopback can multicast: nothing leaves the machine, and the namespace ends with the
// process, whatever happens to the test.

#include "endpoint_fixture.hpp"
#include "mdns/discovery.hpp"
#include "mdns/lookup_answers.hpp"
#include "mdns/records.hpp"
#include "tarvo/base/async/race.hpp"

#include <gmock/gmock.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <fstream>

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Set by main before any thread exists: unshare moves only the calling thread.
std::string g_no_namespace;

#define REQUIRE_PRIVATE_NETWORK()                                                         \
  if (!g_no_namespace.empty()) GTEST_SKIP() << "no private network namespace: " << g_no_namespace

Endpoint bind_with(base::Runtime& rt, std::optional<std::string> service, SecretKey key = SecretKey::generate()) {
  EndpointOptions o{std::move(key), {kAlpn}, test_transport(), std::nullopt};
  o.relays.mode = RelayConfig::Mode::off;
  o.mdns_service = std::move(service);
  auto ep = Endpoint::bind(rt.executor(), std::move(o));
  if (!ep) throw std::runtime_error(ep.error().chain());
  return *ep;
}

// UDP sockets of this namespace bound to the multicast DNS port.
int sockets_on_mdns_port() {
  std::ifstream in("/proc/net/udp");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(":14E9 ") != std::string::npos && line.find(":14E9 ") < 20) ++n;
  return n;
}

// Listens to the group on loopback for what endpoints announce.
struct Listener {
  explicit Listener(base::Runtime& rt) : strand(base::new_strand(rt.executor())) {
    auto s = mdns::MulticastSocket::open(strand);
    if (!s) throw std::runtime_error(s.error().chain());
    sock = std::move(*s);
    if (auto j = sock->join(if_nametoindex("lo")); !j) throw std::runtime_error(j.error().chain());
  }

  // The first response that holds records of the id's instance, within the time.
  Task<std::optional<mdns::Record>> next_srv(EndpointId id, std::chrono::milliseconds limit) {
    const auto name = mdns::instance_name("tarvo", id);
    const auto deadline = base::Clock::now() + limit;
    while (base::Clock::now() < deadline) {
      while (auto in = sock->try_recv()) {
        auto m = mdns::decode(in->data);
        if (!m || !m->is_response()) continue;
        for (const auto& r : m->answers)
          if (r.type == mdns::kSrv && r.name == name) co_return r;
      }
      auto readable = sock->wait_readable();
      auto timer = base::sleep(deadline - base::Clock::now());
      co_await base::race(std::move(readable), std::move(timer));
    }
    co_return std::nullopt;
  }

  base::Executor strand;
  std::unique_ptr<mdns::MulticastSocket> sock;
};

// Port `port` of 10.0.0.`host`.
IpAddr at(std::uint32_t host, std::uint16_t port = 1) {
  return IpAddr(boost::asio::ip::address_v4(0x0a000000u + host), port);
}
boost::asio::ip::address source(std::uint32_t host) {
  return boost::asio::ip::address_v4(0x0a000000u + host);
}

TEST(LookupAnswers, OneResponderCannotFillTheLookupOrGoFirstForLong) {
  mdns::LookupAnswers answers;
  // A responder that answers at once, many times, with many addresses.
  for (std::uint16_t n = 0; n < 3; ++n)
    answers.add(source(66),
                {at(66, 10 * n + 1), at(66, 10 * n + 2), at(66, 10 * n + 3), at(66, 10 * n + 4)});
  EXPECT_FALSE(answers.add(source(66), {at(66, 99)}));
  // The peer answers later, with its address and one the responder named already.
  EXPECT_TRUE(answers.add(source(2), {at(2), at(66, 1), at(2, 2)}));
  EXPECT_EQ(answers.in_turn(),
            (std::vector<IpAddr>{at(66, 1), at(2), at(66, 2), at(2, 2), at(66, 3), at(66, 4)}));
}

TEST(LookupAnswers, SourcesAndAddressesAreBounded) {
  mdns::LookupAnswers answers;
  for (std::uint32_t s = 0; s < mdns::LookupAnswers::kMaxSources; ++s)
    EXPECT_TRUE(answers.add(source(s), {at(s, 1), at(s, 2)}));
  EXPECT_FALSE(answers.add(source(200), {at(200)}));
  // The first address of each source in the order they answered, no more than the bound.
  std::vector<IpAddr> firsts;
  for (std::uint32_t s = 0; s < mdns::LookupAnswers::kMaxAddrs; ++s) firsts.push_back(at(s, 1));
  EXPECT_EQ(answers.in_turn(), firsts);
}

TEST(LocalDiscovery, DialByIdAloneFindsThePeer) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  auto a = bind_with(rt, "tarvo");
  auto b = bind_with(rt, "tarvo");
  auto conn = rt.block_on([&]() -> Task<base::Result<Connection>> {
    auto dialled = co_await a.dial(PeerAddr{b.id(), {}}, kAlpn);
    auto in = co_await b.accept();
    if (in) co_await in->complete();
    co_return dialled;
  }());
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), b.id());
  const auto paths = conn->paths();
  ASSERT_FALSE(paths.empty());
  const auto* remote = std::get_if<IpAddr>(&paths.front().remote);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->address(), boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(remote->port(), b.bound_addrs().front().port());
  rt.block_on(a.close());
  rt.block_on(b.close());
}

TEST(LocalDiscovery, StaleAddressFallsBackToTheLocalAnswer) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  auto t = test_transport();
  t.handshake_timeout = 300ms;
  EndpointOptions o{SecretKey::generate(), {kAlpn}, t, std::nullopt};
  o.relays.mode = RelayConfig::Mode::off;
  o.mdns_service = "tarvo";
  auto a = *Endpoint::bind(rt.executor(), std::move(o));
  auto b = bind_with(rt, "tarvo");
  // Nothing answers at the address the dialler was given.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent{io, {boost::asio::ip::address_v4::loopback(), 0}};
  PeerAddr stale{b.id(), {IpAddr(boost::asio::ip::address_v4::loopback(), silent.local_endpoint().port())}};
  auto conn = rt.block_on(a.dial(stale, kAlpn));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), b.id());
  rt.block_on(a.close());
  rt.block_on(b.close());
}

TEST(LocalDiscovery, PeersWithoutDiscoveryOrOfAnotherServiceAreNotFound) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  const int before = sockets_on_mdns_port();
  auto off = bind_with(rt, std::nullopt);
  EXPECT_EQ(sockets_on_mdns_port(), before) << "an endpoint without local discovery opened its socket";
  auto other = bind_with(rt, "other");
  auto a = bind_with(rt, "tarvo");
  EXPECT_EQ(sockets_on_mdns_port(), before + 2);
  for (const Endpoint* peer : {&off, &other}) {
    auto r = rt.block_on(a.dial(PeerAddr{peer->id(), {}}, kAlpn));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("no IP address known for {}", peer->id()));
  }
  for (auto* e : {&a, &off, &other}) rt.block_on(e->close());
}

TEST(LocalDiscovery, AnAnswerForTheIdFromAnotherKeyFailsTheHandshake) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  auto a = bind_with(rt, "tarvo");
  auto impostor = bind_with(rt, std::nullopt);
  const auto victim = SecretKey::generate().public_key();
  // Claims the victim's id with the impostor's port.
  auto strand = base::new_strand(rt.executor());
  auto liar = mdns::Discovery::start(strand, "tarvo", victim, impostor.bound_addrs().front().port(), 0);
  ASSERT_TRUE(liar) << liar.error().chain();
  auto r = rt.block_on(a.dial(PeerAddr{victim, {}}, kAlpn));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("peer key mismatch"));
  rt.block_on([](std::shared_ptr<mdns::Discovery> d) -> Task<void> { co_await d->close(); }(*liar));
  rt.block_on(a.close());
  rt.block_on(impostor.close());
}

// One answer of a responder: a port and the addresses it names, sent from 127.0.0.1 or from the
// loopback address given, and how long after the one before.
struct Answer {
  std::uint16_t port;
  std::vector<boost::asio::ip::address> addresses;
  std::optional<boost::asio::ip::address_v4> from = std::nullopt;
  std::chrono::milliseconds after = 30ms;
};

// Sends to the group on loopback with another source address: another responder on the link.
void send_from(const boost::asio::ip::address_v4& from, std::span<const std::uint8_t> message) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
  ip_mreqn m{};
  m.imr_address.s_addr = htonl(from.to_uint());
  m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (::setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0)
    throw std::runtime_error("IP_MULTICAST_IF");
  s.send_to(boost::asio::buffer(message.data(), message.size()),
            {boost::asio::ip::make_address("224.0.0.251"), mdns::kPort});
}

// Answers every query for the id with each answer in turn: a lookup must not stop at the first.
Task<void> answer_in_turn(Listener& listen, EndpointId id, std::vector<Answer> answers) {
  const unsigned lo = if_nametoindex("lo");
  auto answer = [&](const Answer& a) {
    mdns::Message m;
    m.flags = mdns::Message::kResponse | mdns::Message::kAuthoritative;
    m.answers = mdns::presence_records("tarvo", {id, a.port, 0, a.addresses}, mdns::kRecordTtl);
    if (a.from)
      send_from(*a.from, *mdns::encode(m));
    else
      listen.sock->send(lo, *mdns::encode(m));
  };
  for (;;) {
    auto readable = listen.sock->wait_readable();
    co_await std::move(readable);
    while (auto in = listen.sock->try_recv()) {
      auto q = mdns::decode(in->data);
      if (!q || !mdns::asks_for(*q, "tarvo", id)) continue;
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i > 0 && answers[i].after > 0ms) {
          auto later = base::sleep(answers[i].after);
          co_await std::move(later);
        }
        answer(answers[i]);
      }
    }
  }
}

// Dials the id alone while the responder answers; the responder's end is a failure.
Task<base::Result<Connection>> dial_while(Endpoint& from, EndpointId id, Task<void> responder) {
  auto dial = from.dial(PeerAddr{id, {}}, kAlpn);
  auto raced = co_await base::race(std::move(responder), std::move(dial));
  if (raced.index() == 0) co_return base::Error("responder ended");
  co_return std::get<1>(std::move(raced));
}

TEST(LocalDiscovery, AFalseAnswerDoesNotHideTheTrueOne) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  Listener listen(rt);
  auto a = bind_with(rt, "tarvo");
  auto b = bind_with(rt, std::nullopt);
  auto impostor = bind_with(rt, std::nullopt);
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  auto r = rt.block_on(dial_while(a, b.id(),
                                  answer_in_turn(listen, b.id(),
                                                 {{impostor.bound_addrs().front().port(), {loopback}},
                                                  {b.bound_addrs().front().port(), {loopback}}})));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->remote_id(), b.id());
  for (auto* e : {&a, &b, &impostor}) rt.block_on(e->close());
}

// The source of another host's answers.
const auto kSpoofer = boost::asio::ip::make_address_v4("127.0.0.66");

// UDP sockets on 127.0.0.2, 127.0.0.3, ... with one port, that take datagrams and never answer.
struct DeadEnds {
  explicit DeadEnds(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto a = boost::asio::ip::address_v4(0x7f000002u + static_cast<std::uint32_t>(i));
      auto& s = socks.emplace_back(io, boost::asio::ip::udp::endpoint(a, port));
      port = s.local_endpoint().port();
      addresses.push_back(a);
      s.non_blocking(true);
    }
  }
  // How many of them a datagram reached since the last call.
  std::size_t reached() {
    std::size_t n = 0;
    std::array<std::uint8_t, 2048> buf{};
    for (auto& s : socks) {
      boost::system::error_code ec;
      bool got = false;
      while (s.receive(boost::asio::buffer(buf), 0, ec) > 0 && !ec) got = true;
      n += got;
    }
    return n;
  }
  boost::asio::io_context io;
  std::deque<boost::asio::ip::udp::socket> socks;
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
};

TEST(LocalDiscovery, AnAnswerFullOfDeadAddressesDoesNotKeepTheDialFromThePeer) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  Listener listen(rt);
  // A dialler that would wait an hour on each address that never answers.
  auto t = test_transport();
  t.handshake_timeout = std::chrono::hours(1);
  t.max_idle_timeout = *IdleTimeout::from(std::chrono::hours(1));
  EndpointOptions o{SecretKey::generate(), {kAlpn}, t, std::nullopt};
  o.relays.mode = RelayConfig::Mode::off;
  o.mdns_service = "tarvo";
  auto a = *Endpoint::bind(rt.executor(), std::move(o));
  auto b = bind_with(rt, std::nullopt);
  DeadEnds dead(8);
  // Another host answers at once with eight addresses that lead nowhere, each in an answer of its
  // own; the peer's own answer comes a while later.
  std::vector<Answer> answers;
  for (const auto& d : dead.addresses) answers.push_back({dead.port, {d}, kSpoofer, 0ms});
  answers.push_back({b.bound_addrs().front().port(),
                     {boost::asio::ip::make_address("127.0.0.1")},
                     std::nullopt,
                     150ms});
  auto r = rt.block_on([&]() -> Task<std::optional<base::Result<Connection>>> {
    auto dial = dial_while(a, b.id(), answer_in_turn(listen, b.id(), answers));
    auto raced = co_await base::race(std::move(dial), base::sleep(20s));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }());
  ASSERT_TRUE(r) << "the dial waited for the dead addresses";
  ASSERT_TRUE(*r) << r->error().chain();
  EXPECT_EQ((*r)->remote_id(), b.id());
  // One responder adds only a few addresses; once the peer answered, the others get no more.
  EXPECT_LE(dead.reached(), mdns::LookupAnswers::kMaxAddrsPerSource);
  rt.block_on(base::sleep(1500ms));
  EXPECT_EQ(dead.reached(), 0u);
  rt.block_on(a.close());
  rt.block_on(b.close());
}

TEST(LocalDiscovery, AnnouncesAtStartAndSaysGoodbyeAtClose) {
  REQUIRE_PRIVATE_NETWORK();
  base::Runtime rt{1};
  Listener listen(rt);
  auto b = bind_with(rt, "tarvo");
  auto hello = rt.block_on(listen.next_srv(b.id(), 5000ms));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ttl, mdns::kRecordTtl);
  EXPECT_EQ(std::get<mdns::SrvData>(hello->data).port, b.bound_addrs().front().port());
  rt.block_on(b.close());
  // The second announcement may come first; the goodbye is the one with ttl 0.
  std::optional<mdns::Record> bye;
  for (int i = 0; i < 3 && (!bye || bye->ttl != 0); ++i) bye = rt.block_on(listen.next_srv(b.id(), 5000ms));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->ttl, 0u);
}

}  // namespace
}  // namespace tarvo::net::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using tarvo::net::testing::g_no_namespace;
  if (::unshare(CLONE_NEWNET) != 0)
    g_no_namespace = fmt::format("unshare: {}", std::strerror(errno));
  else if (std::system("ip link set lo up multicast on") != 0)
    g_no_namespace = "ip link set lo up multicast on failed";
  return RUN_ALL_TESTS();
}
