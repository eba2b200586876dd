#include "detail/admission.hpp"
#include "detail/relay_addrs.hpp"
#include "detail/source_network.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvo::net::detail {
namespace {

using boost::asio::ip::make_address;
using V = Admission::Verdict;
using Clock = Admission::Clock;
using namespace std::chrono_literals;

TEST(Admission, RetryPastTheThresholdsAndRefusalAtTheCaps) {
  EndpointLimits l;
  l.max_half_open = 6;
  l.max_half_open_per_addr = 4;
  l.retry_threshold = 4;
  l.retry_threshold_per_addr = 2;
  l.max_incoming = 8;
  const auto a = make_address("127.0.0.2"), b = make_address("127.0.0.3"), c = make_address("::1");

  struct Step {
    const char* what;
    std::vector<boost::asio::ip::address> open;  // half-open handshakes added before the check
    boost::asio::ip::address from;
    bool validated;
    V expected;
  };
  const std::vector<Step> steps = {
      {"quiet endpoint", {}, a, false, V::accept},
      {"address at its retry threshold", {a, a}, a, false, V::retry},
      {"proven address passes", {}, a, true, V::accept},
      {"another address", {}, b, false, V::accept},
      {"total at the retry threshold", {b, c}, c, false, V::retry},
      {"proven below the caps", {}, c, true, V::accept},
      // Its own handshakes are all young: none is taken for it.
      {"address at its cap", {a, a}, a, true, V::refuse},
  };
  Admission adm(l);
  const auto now = Clock::now();
  std::vector<PlaceTicket> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& o : s.open) held.push_back(adm.open_half(o, now));
    const auto d = adm.verdict(s.from, s.validated, now);
    EXPECT_EQ(d.verdict, s.expected);
    EXPECT_FALSE(d.evict);
  }
  EXPECT_EQ(adm.half_open(), 6u);
  EXPECT_EQ(adm.verdict(a, true, now).why, kTooManyHandshakes);
  // Places come back as handshakes end.
  for (auto t : held) adm.close_half(t);
  EXPECT_EQ(adm.half_open(), 0u);
  EXPECT_EQ(adm.verdict(a, false, now).verdict, V::accept);
}

TEST(Admission, AProvenNewcomerDisplacesAHandshakeOfABusierSourceOrAStaleOne) {
  EndpointLimits l;
  l.max_half_open = 8;
  l.max_half_open_per_addr = 4;
  l.max_half_open_per_network = 6;
  l.retry_threshold = 100;
  l.retry_threshold_per_addr = 100;
  l.stale_handshake = 3s;
  const auto t0 = Clock::now();

  struct Case {
    const char* name;
    std::vector<const char*> held;  // in this order, oldest first, all at t0
    const char* from;
    std::chrono::seconds later;  // when the newcomer comes
    bool validated = true;
    V verdict;
    int evicted = -1;  // index into `held`
  };
  const Case cases[] = {
      // Two networks fill the places; a third one's newcomer takes the busiest one's oldest.
      {"another network, total full",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1", "10.0.2.3"},
       "10.0.3.1", 0s, true, V::accept, 2},
      {"a quieter address of the busiest network",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1", "10.0.2.3"},
       "10.0.1.3", 0s, true, V::accept, 2},
      {"the busiest source itself, young handshakes",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1", "10.0.2.3"},
       "10.0.1.2", 0s, true, V::refuse},
      {"the busiest source itself, stale handshakes",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1", "10.0.2.3"},
       "10.0.1.2", 3s, true, V::accept, 0},
      // A network at its share: its busiest address gives way to a quieter neighbour.
      {"network share full", {"10.0.1.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.1", "10.0.1.2"},
       "10.0.1.9", 0s, true, V::accept, 1},
      {"address at its share waits for its own to go stale",
       {"10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.2"}, "10.0.1.2", 0s, true, V::refuse},
      {"address at its share, stale", {"10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.2"}, "10.0.1.2", 4s,
       true, V::accept, 0},
      // A forged source could displace anyone: it must prove its address first.
      {"unproven newcomer", {"10.0.1.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.1", "10.0.1.2"},
       "10.0.1.9", 0s, false, V::retry},
      // Another /64 is no other network: a host holds a /48 as readily.
      {"IPv6 addresses of one /48 are one network",
       {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:3::1", "2001:db8:0:3::1", "2001:db8:0:4::1",
        "2001:db8:0:5::1"},
       "2001:db8:0:99::1", 0s, true, V::accept, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission adm(l);
    std::vector<PlaceTicket> tickets;
    for (const char* h : c.held) tickets.push_back(adm.open_half(make_address(h), t0));
    const auto d = adm.verdict(make_address(c.from), c.validated, t0 + c.later);
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.evicted < 0)
      EXPECT_FALSE(d.evict);
    else
      EXPECT_EQ(d.evict, tickets[static_cast<std::size_t>(c.evicted)]);
  }
}

TEST(Admission, ACompletedHandshakeKeepsItsPlace) {
  EndpointLimits l;
  l.max_half_open = 2;
  const auto t0 = Clock::now();
  Admission adm(l);
  const auto done = adm.open_half(make_address("10.0.1.1"), t0);
  adm.complete_half(done);
  const auto waiting = adm.open_half(make_address("10.0.1.1"), t0);
  const auto d = adm.verdict(make_address("10.0.2.1"), true, t0 + 1h);
  EXPECT_EQ(d.verdict, V::accept);
  EXPECT_EQ(d.evict, waiting);
  adm.complete_half(waiting);
  EXPECT_EQ(adm.verdict(make_address("10.0.2.1"), true, t0 + 1h).verdict, V::refuse);
}

TEST(Admission, AConnectionWithoutAStreamGivesWayToANewOne) {
  EndpointLimits l;
  l.max_incoming = 4;
  l.max_incoming_per_peer = 2;
  l.max_incoming_per_network = 3;
  const EndpointId p = SecretKey::generate().public_key(), q = SecretKey::generate().public_key(),
                   r = SecretKey::generate().public_key();
  const auto near = make_address("10.0.1.1"), far = make_address("10.0.2.1");
  Admission adm(l);
  const auto p1 = adm.open_incoming(p, near);
  const auto p2 = adm.open_incoming(p, near);
  EXPECT_EQ(adm.room_for_incoming(p, far).refused, kTooManyFromPeer);
  const auto q1 = adm.open_incoming(q, near);
  adm.in_use(p1);
  // The network's share is full: its oldest connection without a stream goes.
  auto room = adm.room_for_incoming(r, near);
  EXPECT_FALSE(room.refused);
  EXPECT_EQ(room.evict, p2);
  EXPECT_FALSE(adm.room_for_incoming(r, far).evict) << "another network still has room";
  const auto far1 = adm.open_incoming(r, far);
  // The total is full: the oldest without a stream, wherever it came from.
  room = adm.room_for_incoming(r, far);
  EXPECT_EQ(room.evict, p2);
  for (auto t : {p2, q1, far1}) adm.in_use(t);
  EXPECT_EQ(adm.room_for_incoming(r, far).refused, kTooManyConnections);
  EXPECT_EQ(adm.room_for_incoming(r, near).refused, kTooManyFromNetwork);
  // Handshakes count against the total too, but not the places connections without a stream hold.
  EXPECT_EQ(adm.verdict(far, true).why, kTooManyConnections);
  adm.close_incoming(far1);
  EXPECT_EQ(adm.incoming(), 3u);
  EXPECT_EQ(adm.verdict(far, true).verdict, V::accept);
}

TEST(SourceNetwork, IsTheSlashTwentyFourOrSlashFortyEightOrTheRelay) {
  RelayAddrs relays;
  const auto peer = SecretKey::generate().public_key();
  const auto relayed = relays.remote_for(3, peer).address();
  const auto other_peer = relays.remote_for(3, SecretKey::generate().public_key()).address();
  const auto other_relay = relays.remote_for(4, peer).address();
  const std::map<std::string, std::string> cases = {
      {"192.0.2.77", "192.0.2.0"},
      {"::ffff:192.0.2.77", "192.0.2.0"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1::"},
      {"2001:db8:1:ff00::1", "2001:db8:1::"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(source_network(make_address(in)), make_address(out)) << in;
  EXPECT_EQ(source_network(relayed), source_network(other_peer));
  EXPECT_NE(source_network(relayed), source_network(other_relay));
}

}  // namespace
}  // namespace tarvo::net::detail
