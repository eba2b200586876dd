// The sealed messages of the direct-path search, and the own addresses that they tell.

#include "direct/own_addrs.hpp"
#include "direct/probe_message.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarvo::net::direct {
namespace {

namespace ip = boost::asio::ip;

// Parses the text with Boost.Asio's make_address, which throws on a malformed literal instead of
// returning an error; every call here passes an IPv4 literal.
IpAddr v4(const char* a, std::uint16_t port) { return IpAddr(ip::make_address(a), port); }

// Each test builds its own Keys, so no key pair is shared between tests; other_b lets a third key
// seal frames that b would open with the same kind of key it shares with a.
struct Keys {
  SecretKey a = SecretKey::generate(), b = SecretKey::generate(), other = SecretKey::generate();
  EndpointId a_id = a.public_key(), b_id = b.public_key(), other_id = other.public_key();
  SealKey ab = *SealKey::between(a, b_id);  // a's side
  SealKey ba = *SealKey::between(b, a_id);  // b's side: the same key
  SealKey other_b = *SealKey::between(other, b_id);
};

// Covers each Body alternative, including an empty Candidates list and candidates of both address
// families, sealed with a's side of the key and opened with b's side and a's id.
TEST(ProbeMessage, EveryKindOpensAsSealedOnTheOtherSide) {
  Keys k;
  Txid txid{};
  txid[0] = 7;
  const std::vector<Body> bodies = {
      Candidates{{v4("10.0.0.2", 4433), IpAddr(ip::make_address("2001:db8::1"), 9)}},
      Candidates{},
      Ping{txid},
      Pong{txid, v4("203.0.113.5", 61000)},
  };
  for (const auto& body : bodies) {
    // The message carries the sender id next to the body, and the equality check below compares
    // both.
    const Message m{k.a_id, body};
    const auto frame = seal(k.ab, m);
    EXPECT_TRUE(is_probe_frame(frame));
    // QUIC version 1 packets set the 0x40 bit of their first byte; a probe frame keeps it clear so
    // the two kinds of packet stay apart.
    EXPECT_EQ((frame[0] & 0x40), 0) << "looks like a QUIC packet";
    // open takes the receiver's key and the sender id it expects, not just the frame.
    auto opened = open(k.ba, k.a_id, frame);
    // ASSERT ends the test at the first body that fails, since *opened below needs a value.
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(*opened, m);
    // A fresh nonce every time: the same message never seals to the same bytes.
    EXPECT_NE(seal(k.ab, m), frame);
  }
}

// Each case changes exactly one thing about a valid frame, or about who the receiver takes it to
// be from, and must be refused.
TEST(ProbeMessage, FramesThatDoNotOpenAsTheirSenderAreRefused) {
  Keys k;
  const Message from_a{k.a_id, Ping{}};
  const auto good = seal(k.ab, from_a);
  using Frame = std::vector<std::uint8_t>;
  // frame is a function so each case builds its bytes when it is run; key points into k, which
  // outlives the cases.
  struct Case {
    const char* name;
    std::function<Frame()> frame;
    EndpointId sender;  // whom the receiver takes it to be from
    const SealKey* key;
  };
  // Flips the low bit of one byte in a copy of good, leaving good itself untouched.
  auto changed = [&](std::size_t at) {
    Frame f = good;
    f[at] ^= 0x01;
    return f;
  };
  // The offsets follow the frame layout the cases imply: 4 magic bytes, the 32-byte sender id at
  // 4, a 24-byte nonce at 36, the MAC from 60 (the header is the first 60 bytes), then the box.
  const std::vector<Case> cases = {
      {"a byte of the box changed", [&] { return changed(good.size() - 1); }, k.a_id, &k.ba},
      {"a byte of the nonce changed", [&] { return changed(4 + 32 + 3); }, k.a_id, &k.ba},
      {"a byte of the MAC changed", [&] { return changed(4 + 32 + 24); }, k.a_id, &k.ba},
      {"cut short by one byte", [&] { return Frame(good.begin(), good.end() - 1); }, k.a_id, &k.ba},
      {"only the header", [&] { return Frame(good.begin(), good.begin() + 60); }, k.a_id, &k.ba},
      {"only the magic", [&] { return Frame(good.begin(), good.begin() + 4); }, k.a_id, &k.ba},
      {"empty", [&] { return Frame{}; }, k.a_id, &k.ba},
      {"sealed by another key in a's name",
       [&] { return seal(k.other_b, Message{k.a_id, Ping{}}); }, k.a_id, &k.ba},
      {"a's frame given as another sender's", [&] { return good; }, k.other_id, &k.other_b},
      {"header claims b (turned back to its sender)",
       [&] {
         // With the same shared key on both sides, only the sender bound in at sealing time tells
         // this frame from one b sent, so a's frame reflected back to a must not open.
         Frame f = good;
         std::copy(k.b_id.bytes().begin(), k.b_id.bytes().end(), f.begin() + 4);
         return f;
       },
       k.b_id, &k.ab},
  };
  // c.frame() is called here, so every case gets freshly built bytes.
  for (const auto& c : cases) {
    auto opened = open(*c.key, c.sender, c.frame());
    EXPECT_FALSE(opened) << c.name;
  }
  // The untouched frame opens: the cases above fail for their change alone.
  EXPECT_TRUE(open(k.ba, k.a_id, good));
}

// decode_plain reads opened plaintext: a 32-byte sender id, a type byte, then that type's fields.
TEST(ProbeMessage, MalformedPlaintextIsRefused) {
  Keys k;
  using Bytes = std::vector<std::uint8_t>;
  const Bytes id(k.a_id.bytes().begin(), k.a_id.bytes().end());
  auto with = [&](Bytes tail) {
    Bytes b = id;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Type 2 with its 12-byte txid; every case below differs from a well-formed message by one
  // defect.
  const Bytes ping = with({2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_TRUE(decode_plain(ping));
  // Candidates are type 1, a count byte, then entries of a family byte, the address bytes and two
  // port bytes; a pong is type 3, a txid, then such an address; a count of 17 is over the limit.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"no type", id},
      {"unknown type", with({9})},
      {"ping without its txid", with({2, 1, 2, 3})},
      {"trailing byte", with({2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0})},
      {"pong without its address", with({3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"address family 5", with({1, 1, 5, 1, 2, 3, 4, 0, 80})},
      {"address cut short", with({1, 1, 4, 1, 2, 3})},
      {"more candidates than counted", with({1, 0, 4, 1, 2, 3, 4, 0, 80})},
      {"count over the limit", with({1, 17})},
      {"sender that is no key", Bytes(33, 0)},
      {"shorter than a sender", Bytes(31, 1)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_plain(bytes)) << name;
}

// own_ip_addrs keeps every interface address with its family's port and adds what relays saw only
// when it is not an interface address.
TEST(OwnAddresses, InterfacesWithTheirPortsAndWhatARelaySeesWhenItIsNoneOfThem) {
  const std::vector<ip::address> interfaces = {ip::make_address("127.0.0.1"), ip::make_address("10.0.0.2"),
                                               ip::make_address("::1")};
  struct Case {
    const char* name;
    std::vector<ip::address> seen;
    std::uint16_t port_v6;
    std::vector<IpAddr> want;
  };
  // lo6 takes 4001, the IPv6 port, while both IPv4 entries take 4000.
  const IpAddr lo = v4("127.0.0.1", 4000), lan = v4("10.0.0.2", 4000), lo6(ip::make_address("::1"), 4001);
  const std::vector<Case> cases = {
      {"nothing seen", {}, 4001, {lo, lan, lo6}},
      {"seen as an interface address", {ip::make_address("10.0.0.2")}, 4001, {lo, lan, lo6}},
      {"seen from outside", {ip::make_address("203.0.113.7")}, 4001, {lo, lan, v4("203.0.113.7", 4000), lo6}},
      {"seen in IPv6 form", {ip::make_address("::ffff:203.0.113.7")}, 4001,
       {lo, lan, v4("203.0.113.7", 4000), lo6}},
      {"seen by two relays", {ip::make_address("203.0.113.7"), ip::make_address("203.0.113.7")}, 4001,
       {lo, lan, v4("203.0.113.7", 4000), lo6}},
      {"IPv6 not bound", {ip::make_address("2001:db8::5")}, 0, {lo, lan}},
  };
  for (const auto& c : cases) {
    // Only want is sorted, so own_ip_addrs must itself return its addresses sorted and without the
    // duplicate two relays report.
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(own_ip_addrs(interfaces, 4000, c.port_v6, c.seen), want) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::net::direct
