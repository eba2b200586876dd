/*
 * Checks, through table-driven cases, how Admission rules on new handshakes and on incoming
 * connection places. It checks the verdict (accept, retry, wait or refuse) against EndpointLimits,
 * the held ticket it offers to evict, and the reason it gives. Half-open places are taken with
 * open_half and given back with close_half or kept through complete_half. Connection places go
 * through open_incoming, in_use, moved and close_incoming, driven here by the hold helper. Each
 * case builds its state at one time point and asks verdict or room_for_incoming then or later, so
 * ages are exact. The last test checks how source_network groups addresses.
 */
#include "detail/admission.hpp"
#include "detail/relay_addrs.hpp"
#include "detail/source_network.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvo::net::detail {
namespace {

using boost::asio::ip::make_address;
using V = Admission::Verdict;
using Proof = Admission::Proof;
using Clock = Admission::Clock;
using namespace std::chrono_literals;

// Steps share one Admission and keep their tickets, so counts build up. a reaches 2, its retry
// threshold, by the second step and 4, its cap, by the seventh. The total reaches 4, the overall
// retry threshold, by the fifth step and 6, the cap for all, by the seventh.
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
    Proof proof;
    V expected;
  };
  const std::vector<Step> steps = {
      {"quiet endpoint", {}, a, Proof::none, V::accept},
      {"address at its retry threshold", {a, a}, a, Proof::none, V::retry},
      {"proven address passes", {}, a, Proof::proven, V::accept},
      {"another address", {}, b, Proof::none, V::accept},
      {"total at the retry threshold", {b, c}, c, Proof::none, V::retry},
      {"proven below the caps", {}, c, Proof::proven, V::accept},
      // Its own handshakes are all young: none is taken for it.
      {"address at its cap", {a, a}, a, Proof::proven, V::refuse},
      // Where there is no room, an unproven source is asked to prove itself and a proven one
      // waits while its token is young: its client sends the Initial again.
      {"address at its cap, unproven", {}, a, Proof::none, V::retry},
      {"address at its cap, proven a moment ago", {}, a, Proof::proven_recently, V::wait},
  };
  Admission adm(l);
  const auto now = Clock::now();
  std::vector<PlaceTicket> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Each step's handshakes are opened before its check and stay open to the end of the test.
    for (const auto& o : s.open) held.push_back(adm.open_half(o, now));
    const auto d = adm.verdict(s.from, s.proof, now);
    EXPECT_EQ(d.verdict, s.expected);
    EXPECT_FALSE(d.evict);
  }
  // Six were opened in all: a four times, b and c once each. With every place taken and a at its
  // cap, a proven a is refused for too many handshakes.
  EXPECT_EQ(adm.half_open(), 6u);
  EXPECT_EQ(adm.verdict(a, Proof::proven, now).why, kTooManyHandshakes);
  // Places come back as handshakes end.
  for (auto t : held) adm.close_half(t);
  EXPECT_EQ(adm.half_open(), 0u);
  // With nothing half-open, a is below both retry thresholds again and is accepted without proof.
  EXPECT_EQ(adm.verdict(a, Proof::none, now).verdict, V::accept);
}

// stale_handshake is 3s, so handshakes opened at t0 count as stale from t0 + 3s on. The retry
// thresholds of 100 are never reached by these counts, so the one retry below comes from the
// missing proof where a place would have to be taken.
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
    Proof proof = Proof::proven;
    V verdict;
    int evicted = -1;  // index into `held`
  };
  const Case cases[] = {
      // Two networks fill the places; a third one's newcomer takes the busiest one's oldest.
      {"another network, total full",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1",
        "10.0.2.3"},
       "10.0.3.1",
       0s,
       Proof::proven,
       V::accept,
       2},
      {"a quieter address of the busiest network",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1",
        "10.0.2.3"},
       "10.0.1.3",
       0s,
       Proof::proven,
       V::accept,
       2},
      {"the busiest source itself, young handshakes",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1",
        "10.0.2.3"},
       "10.0.1.2",
       0s,
       Proof::proven,
       V::refuse},
      {"the busiest source itself, stale handshakes",
       {"10.0.1.1", "10.0.2.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.2.2", "10.0.1.1",
        "10.0.2.3"},
       "10.0.1.2",
       3s,
       Proof::proven,
       V::accept,
       0},
      // A network at its share: its busiest address gives way to a quieter neighbour.
      {"network share full",
       {"10.0.1.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.1", "10.0.1.2"},
       "10.0.1.9",
       0s,
       Proof::proven,
       V::accept,
       1},
      {"address at its share waits for its own to go stale",
       {"10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.2"},
       "10.0.1.2",
       0s,
       Proof::proven,
       V::refuse},
      {"address at its share, stale",
       {"10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.2"},
       "10.0.1.2",
       4s,
       Proof::proven,
       V::accept,
       0},
      // A forged source could displace anyone: it must prove its address first.
      {"unproven newcomer",
       {"10.0.1.1", "10.0.1.2", "10.0.1.2", "10.0.1.2", "10.0.1.1", "10.0.1.2"},
       "10.0.1.9",
       0s,
       Proof::none,
       V::retry},
      // Another /64 is no other network: a host holds a /48 as readily.
      {"IPv6 addresses of one /48 are one network",
       {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:3::1", "2001:db8:0:3::1",
        "2001:db8:0:4::1", "2001:db8:0:5::1"},
       "2001:db8:0:99::1",
       0s,
       Proof::proven,
       V::accept,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Admission per case, so no case sees another's handshakes.
    Admission adm(l);
    std::vector<PlaceTicket> tickets;
    for (const char* h : c.held) tickets.push_back(adm.open_half(make_address(h), t0));
    const auto d = adm.verdict(make_address(c.from), c.proof, t0 + c.later);
    EXPECT_EQ(d.verdict, c.verdict);
    // evict carries the ticket of the handshake to drop, compared to the one open_half returned
    // for that index.
    if (c.evicted < 0)
      EXPECT_FALSE(d.evict);
    else
      EXPECT_EQ(d.evict, tickets[static_cast<std::size_t>(c.evicted)]);
  }
}

// With max_half_open at 2, a completed handshake still holds one of the two places but is not
// offered for eviction, even an hour later. Only the waiting one is offered, and once it completes
// too, a proven newcomer is refused.
TEST(Admission, ACompletedHandshakeKeepsItsPlace) {
  EndpointLimits l;
  l.max_half_open = 2;
  const auto t0 = Clock::now();
  Admission adm(l);
  const auto done = adm.open_half(make_address("10.0.1.1"), t0);
  adm.complete_half(done);
  const auto waiting = adm.open_half(make_address("10.0.1.1"), t0);
  const auto d = adm.verdict(make_address("10.0.2.1"), Proof::proven, t0 + 1h);
  EXPECT_EQ(d.verdict, V::accept);
  EXPECT_EQ(d.evict, waiting);
  adm.complete_half(waiting);
  EXPECT_EQ(adm.verdict(make_address("10.0.2.1"), Proof::proven, t0 + 1h).verdict, V::refuse);
}

// What a held place does: no stream yet, a stream that has moved nothing, or a transfer that
// moved `ago` before the newcomer came.
enum class Use { streamless, fresh, moved };

struct Held {
  const char* from;
  Use use;
  // Opened (streamless, fresh) or last moved (moved) this long before the newcomer.
  std::chrono::milliseconds ago;
  // The cases below expect no untrusted newcomer ever to take a trusted place, however idle.
  bool trusted = false;
};

// Opens the places as described, each for a key of its own unless `peer` is given, and returns
// their tickets in order.
std::vector<PlaceTicket> hold(Admission& adm, const std::vector<Held>& held, Clock::time_point t0,
                              std::optional<EndpointId> peer = std::nullopt) {
  std::vector<PlaceTicket> out;
  for (const Held& h : held) {
    // A moved place is dated an hour back so its opening never decides anything; its idleness
    // comes only from the moved call at t0 - ago.
    const auto opened = h.use == Use::moved ? t0 - 1h : t0 - h.ago;
    const auto t = adm.open_incoming(peer.value_or(SecretKey::generate().public_key()),
                                     make_address(h.from), h.trusted, opened);
    // Fresh and moved places are marked in use, so only streamless ones count as having no stream.
    if (h.use != Use::streamless) adm.in_use(t);
    if (h.use == Use::moved) adm.moved(t, t0 - h.ago);
    out.push_back(t);
  }
  return out;
}

// Untrusted newcomers find the pool full at six places, everyone at eight. A fresh or moved place
// is spared for the 10s grace; from the cases, a streamless one is spared only its first second.
TEST(IncomingPlaces, ANewcomerTakesAPlaceBackFromABusierSourceOrTheIdlestElseIsRefused) {
  EndpointLimits l;
  l.max_incoming = 8;
  l.max_untrusted_incoming = 6;
  l.progress_grace = 10s;
  constexpr auto S = Use::streamless, F = Use::fresh, M = Use::moved;
  // Two 10.0.2.x places that moved a transfer within the grace, added to several cases as a second
  // network with nothing to take.
  const std::vector<Held> b_moving = {{"10.0.2.1", M, 1s}, {"10.0.2.2", M, 2s}};
  const auto with = [](std::vector<Held> x, const std::vector<Held>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    const char* from;
    bool trusted;
    std::optional<std::string_view> refused;
    int evicted = -1;  // index into `held`; none: a free place
  };
  const Case cases[] = {
      {"a free place", {{"10.0.1.1", F, 1s}}, "10.0.2.1", false, {}},
      {"one network may take every free place",
       {{"10.0.1.1", F, 1s}, {"10.0.1.2", F, 1s}, {"10.0.1.3", F, 1s}},
       "10.0.1.4",
       false,
       {}},
      // The pool is full: a busier network gives a place back, however young.
      {"a quieter network takes back from the busiest",
       with({{"10.0.1.1", F, 5s}, {"10.0.1.2", F, 4s}, {"10.0.1.1", M, 1s}, {"10.0.1.3", F, 3s}},
            b_moving),
       "10.0.3.1",
       false,
       {},
       0},
      {"never one moving a transfer: then the next busiest",
       {{"10.0.1.1", M, 1s},
        {"10.0.1.2", M, 2s},
        {"10.0.1.3", M, 3s},
        {"10.0.1.4", M, 1s},
        {"10.0.2.1", F, 1s},
        {"10.0.2.2", M, 1s}},
       "10.0.3.1",
       false,
       {},
       4},
      {"two networks as busy do not take turns",
       with({{"10.0.1.1", F, 1s}, {"10.0.1.2", F, 1s}, {"10.0.1.3", F, 1s}},
            with(b_moving, {{"10.0.2.3", F, 1s}})),
       "10.0.2.9", false, kTooManyFromNetwork},
      // Within a network, so does a busier address.
      {"within a network its busiest address gives way to a quieter one",
       with({{"10.0.1.66", F, 1s}, {"10.0.1.66", F, 2s}, {"10.0.1.66", F, 3s}, {"10.0.1.7", M, 1s}},
            b_moving),
       "10.0.1.8",
       false,
       {},
       2},
      {"two addresses as busy do not take turns",
       with({{"10.0.1.66", F, 1s}, {"10.0.1.66", F, 2s}, {"10.0.1.7", M, 1s}, {"10.0.1.7", F, 1s}},
            b_moving),
       "10.0.1.7", false, kTooManyFromNetwork},
      // Where sources are even, the idlest goes, wherever it is.
      {"else the idlest of any: without a stream past its due, or in use past the grace",
       {{"10.0.1.1", S, 2s},
        {"10.0.1.2", M, 1s},
        {"10.0.1.3", M, 1s},
        {"10.0.2.1", F, 12s},
        {"10.0.2.2", M, 15s},
        {"10.0.2.3", M, 1s}},
       "10.0.1.9",
       false,
       {},
       4},
      {"a place without a stream is spared its first second",
       {{"10.0.1.1", S, 500ms},
        {"10.0.1.2", M, 1s},
        {"10.0.1.3", M, 1s},
        {"10.0.2.1", F, 2s},
        {"10.0.2.2", M, 5s},
        {"10.0.2.3", M, 1s}},
       "10.0.2.9",
       false,
       kTooManyFromNetwork},
      {"and no longer",
       {{"10.0.1.1", S, 1s},
        {"10.0.1.2", M, 1s},
        {"10.0.1.3", M, 1s},
        {"10.0.2.1", F, 2s},
        {"10.0.2.2", M, 5s},
        {"10.0.2.3", M, 1s}},
       "10.0.2.9",
       false,
       {},
       0},
      {"everything moving",
       {{"10.0.1.1", M, 1s},
        {"10.0.1.2", M, 9s},
        {"10.0.1.3", M, 1s},
        {"10.0.2.1", M, 1s},
        {"10.0.2.2", M, 1s},
        {"10.0.2.3", M, 1s}},
       "10.0.3.1",
       false,
       kTooManyConnections},
      // Trusted peers have places of their own, and take any untrusted one that moves nothing.
      {"a trusted newcomer finds the pool full",
       {{"10.0.1.1", M, 1s},
        {"10.0.1.2", M, 1s},
        {"10.0.1.3", M, 1s},
        {"10.0.2.1", M, 1s},
        {"10.0.2.2", M, 1s},
        {"10.0.2.3", M, 1s}},
       "10.0.1.9",
       true,
       {}},
      {"a trusted newcomer finds everything full",
       {{"10.0.1.1", M, 1s},
        {"10.0.1.2", M, 2s},
        {"10.0.1.3", M, 3s},
        {"10.0.2.1", M, 1s},
        {"10.0.2.2", F, 1s},
        {"10.0.2.3", M, 1s},
        {"10.0.4.1", M, 1h, true},
        {"10.0.4.2", S, 1h, true}},
       "10.0.1.9",
       true,
       {},
       4},
      {"trusted places are no one's to take",
       {{"10.0.4.1", S, 1h, true},
        {"10.0.4.2", F, 1h, true},
        {"10.0.4.3", M, 1h, true},
        {"10.0.4.4", S, 1h, true},
        {"10.0.4.5", S, 1h, true},
        {"10.0.4.6", S, 1h, true},
        {"10.0.4.7", S, 1h, true},
        {"10.0.4.8", S, 1h, true}},
       "10.0.5.1",
       false,
       kTooManyConnections},
      // A host spread over many /64s is one network.
      {"IPv6 addresses of one /48 are one network",
       with({{"2001:db8:0:1::1", F, 1s},
             {"2001:db8:0:2::1", F, 2s},
             {"2001:db8:0:3::1", F, 1s},
             {"2001:db8:0:4::1", F, 1s}},
            b_moving),
       "2001:db8:1::1",
       false,
       {},
       1},
  };
  // In the idlest case both networks hold three, so the place idle longest goes: index 4, last
  // moved 15s ago, ahead of index 3, opened 12s ago, and streamless index 0 at 2s. At 500ms the
  // streamless place is spared, nothing is past the grace, and the newcomer is refused; at 1s it
  // goes.
  const auto t0 = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission adm(l);
    // hold gives each place its own key, so the per-peer cap never applies here.
    const auto tickets = hold(adm, c.held, t0);
    const auto room = adm.room_for_incoming(SecretKey::generate().public_key(),
                                            make_address(c.from), c.trusted, t0);
    EXPECT_EQ(room.refused, c.refused);
    if (c.evicted < 0)
      EXPECT_FALSE(room.evict);
    else
      EXPECT_EQ(room.evict, tickets[static_cast<std::size_t>(c.evicted)]);
  }
}

// p's two places are fresh for 20s, past the 10s grace, and share 10.0.1.1. With all four places
// taken, that address is the busiest, so mine[0] is offered first.
TEST(IncomingPlaces, OnePeerIsCappedAndAMoveKeepsAPlace) {
  EndpointLimits l;
  l.max_incoming = 4;
  l.max_incoming_per_peer = 2;
  l.progress_grace = 10s;
  const auto t0 = Clock::now();
  const EndpointId p = SecretKey::generate().public_key();
  Admission adm(l);
  const auto mine =
      hold(adm, {{"10.0.1.1", Use::fresh, 20s}, {"10.0.1.1", Use::fresh, 20s}}, t0, p);
  EXPECT_EQ(adm.room_for_incoming(p, make_address("10.0.2.1"), true, t0).refused, kTooManyFromPeer);
  const auto others = hold(adm, {{"10.0.1.2", Use::fresh, 15s}, {"10.0.1.3", Use::fresh, 1s}}, t0);
  const auto q = SecretKey::generate().public_key();
  EXPECT_EQ(adm.room_for_incoming(q, make_address("10.0.1.4"), false, t0).evict, mine[0]);
  // Moving again, the idlest are no longer idle.
  adm.moved(mine[0], t0);
  adm.moved(mine[1], t0);
  // With p's places moving at t0, the next idle place is others[0], fresh for 15s. Once it moves
  // too, only others[1], 1s old and within the grace, remains, and the newcomer is refused.
  EXPECT_EQ(adm.room_for_incoming(q, make_address("10.0.1.4"), false, t0).evict, others[0]);
  adm.moved(others[0], t0);
  EXPECT_EQ(adm.room_for_incoming(q, make_address("10.0.1.4"), false, t0).refused,
            kTooManyFromNetwork);
  adm.close_incoming(mine[0]);
  EXPECT_EQ(adm.incoming(), 3u);
  // Closing one of p's places leaves it one of its two and frees one of the four, so p is admitted
  // again.
  EXPECT_EQ(adm.room_for_incoming(p, make_address("10.0.1.1"), false, t0).refused, std::nullopt);
}

// With max_incoming 3, a proven handshake is accepted only where a connection place is free or
// could be taken.
TEST(Admission, HandshakesAreRefusedOnlyWhereNoPlaceCouldBeHad) {
  EndpointLimits l;
  l.max_incoming = 3;
  l.progress_grace = 10s;
  const auto t0 = Clock::now();
  const auto far = make_address("10.0.9.1");
  Admission adm(l);
  const auto held = hold(adm, {{"10.0.1.1", Use::moved, 1s}, {"10.0.1.2", Use::moved, 1s}}, t0);
  const auto streamless = hold(adm, {{"10.0.1.3", Use::streamless, 1s}}, t0);
  // The streamless place was opened 1s before t0, past its spared first second, so it can be
  // taken.
  EXPECT_EQ(adm.verdict(far, Proof::proven, t0).verdict, V::accept)
      << "the place without a stream is to be had";
  // The open handshake already counts on that takeable place, so another finds none.
  const auto half = adm.open_half(far, t0);
  EXPECT_EQ(adm.verdict(far, Proof::proven, t0).why, kTooManyConnections)
      << "it is a handshake's already";
  adm.close_half(half);
  // Once it moves at t0, every place is moving within the grace: proven is refused and
  // proven_recently waits.
  adm.moved(streamless[0], t0);
  EXPECT_EQ(adm.verdict(far, Proof::proven, t0).why, kTooManyConnections);
  EXPECT_EQ(adm.verdict(far, Proof::proven_recently, t0).verdict, V::wait);
  // Idle past the grace, a place is to be had again.
  EXPECT_EQ(adm.verdict(far, Proof::proven, t0 + 10s).verdict, V::accept);
  // Closing a held place frees one outright, so there is room even at t0.
  adm.close_incoming(held[0]);
  EXPECT_EQ(adm.verdict(far, Proof::proven, t0).verdict, V::accept);
}

// IPv4 and IPv4-mapped addresses map to their /24 and IPv6 to its /48. A relayed address is
// expected to map to one network per relay, whatever the peer.
TEST(SourceNetwork, IsTheSlashTwentyFourOrSlashFortyEightOrTheRelay) {
  RelayAddrs relays;
  const auto peer = SecretKey::generate().public_key();
  const auto relayed = relays.remote_for(3, peer).address();
  const auto other_peer = relays.remote_for(3, SecretKey::generate().public_key()).address();
  const auto other_relay = relays.remote_for(4, peer).address();
  // For example, 2001:db8:1:ff00::1 keeps only its first 48 bits and so joins 2001:db8:1:2:3:4:5:6
  // in 2001:db8:1::.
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
