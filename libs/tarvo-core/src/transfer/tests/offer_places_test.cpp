// The node's places for offers: those being read and decided, and those waiting for the user.

#include "tarvo/core/transfer/recv/receiver_state.hpp"
#include "tarvo/net/source_network.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace tarvo::core;
namespace ip = boost::asio::ip;

namespace {

tarvo::net::EndpointId peer(std::uint8_t n) {
  tarvo::net::SecretKey::Bytes seed{};
  seed.fill(n);
  return tarvo::net::SecretKey(seed).public_key();
}

// A sender at `host` (none: through a relay), trusted or not.
BudgetHolder holder(std::uint8_t key, std::optional<std::string> host, bool trusted = false) {
  BudgetHolder who(peer(key));
  who.trusted = trusted;
  if (host) {
    who.host = ip::make_address(*host);
    who.network = tarvo::net::source_network(*who.host);
  }
  return who;
}

// An open offer holding `bytes` of the manifests' room.
std::optional<OfferSlot> open_offer(ReceiverState& node, const BudgetHolder& from,
                                    std::uint64_t bytes,
                                    std::shared_ptr<const tarvo::net::TrustedPeers> trusted = {}) {
  auto place = node.try_open_offer(from);
  if (!place) return std::nullopt;
  auto share = node.manifest_bytes(from);
  if (!share.grow(bytes)) return std::nullopt;
  return std::optional<OfferSlot>(std::in_place, node, std::move(*place), std::move(share),
                                  std::move(trusted));
}

}  // namespace

TEST(OfferPlaces, WaitingOffersLeaveTheOpenPlacesAndHaveABoundOfTheirOwn) {
  ReceiverLimits limits;
  limits.open_offers = 2;
  limits.open_offers_per_peer = 2;
  limits.waiting_offers = 3;
  limits.waiting_offers_per_peer = 3;
  limits.waiting_offer_bytes = 60;
  limits.manifest_bytes = 50;
  ReceiverState node(limits);
  const auto contact = peer(1), own = peer(2);
  std::vector<std::optional<OfferSlot>> waiting;
  // Three offers wait for the user; each freed its open place and its manifest's room for the next.
  for (int i = 0; i < 3; ++i) {
    auto slot = open_offer(node, contact, 20);
    ASSERT_TRUE(slot) << i;
    ASSERT_TRUE(slot->wait_for_answer()) << i;
    EXPECT_EQ(slot->take_manifest_share().held(), 0u) << i;
    waiting.push_back(std::move(slot));
  }
  // The open places and the manifests' room are all there for offers that need no answer.
  auto a = open_offer(node, own, 50);
  auto b = open_offer(node, contact, 0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(node.try_open_offer(own));
  // A fourth waiting offer finds no place and stays where it was.
  EXPECT_FALSE(b->wait_for_answer());
  b.reset();
  EXPECT_TRUE(node.try_open_offer(own));

  // An answered offer gives its waiting place back; its bytes count among the waiting ones.
  waiting.pop_back();
  a.reset();
  auto c = open_offer(node, contact, 30);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->wait_for_answer());  // 40 + 30 waiting bytes would pass 60
  EXPECT_EQ(c->take_manifest_share().held(), 30u);
}

TEST(OfferPlaces, OnePeerFillsOnlyItsShareOfTheWaitingPlacesAndBytes) {
  ReceiverLimits limits;
  limits.waiting_offers = 3;
  limits.waiting_offers_per_peer = 2;
  limits.waiting_offer_bytes = 100;
  limits.waiting_offer_bytes_per_peer = 60;
  ReceiverState node(limits);
  std::vector<std::optional<OfferSlot>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(open_offer(node, peer(1), 1));
    ASSERT_TRUE(waiting.back() && waiting.back()->wait_for_answer()) << i;
  }
  auto third = open_offer(node, peer(1), 1);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->wait_for_answer());
  auto other = open_offer(node, peer(3), 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->wait_for_answer());

  // Bytes: one peer's 59 leave the rest of the node's 100 to another.
  waiting.clear();
  other.reset();
  auto big = open_offer(node, peer(1), 59), more = open_offer(node, peer(1), 2),
       theirs = open_offer(node, peer(3), 41);
  ASSERT_TRUE(big && more && theirs);
  EXPECT_TRUE(big->wait_for_answer());
  EXPECT_FALSE(more->wait_for_answer());
  EXPECT_TRUE(theirs->wait_for_answer());
}

// Keys cost nothing: untrusted senders from one host, or one network, or through relays, hold only
// their share of the open offers however many keys they use, and trusted senders still get in.
TEST(OfferPlaces, FreshKeysDoNotMultiplyWhatOnePlaceHolds) {
  const ReceiverLimits limits;  // 16 places, 4 a peer; strangers 8, 4 a host, 6 a network
  struct Case {
    const char* name;
    std::function<BudgetHolder(std::uint8_t)> key;  // the n-th fresh key and where it sends from
    std::size_t held;
  } cases[] = {
      {"one host", [](std::uint8_t n) { return holder(n, "192.0.2.7"); },
       limits.untrusted.open_offers.per_host},
      {"hosts of one network",
       [](std::uint8_t n) { return holder(n, fmt::format("192.0.2.{}", n)); },
       limits.untrusted.open_offers.per_network},
      {"one IPv6 network",
       [](std::uint8_t n) { return holder(n, fmt::format("2001:db8::{:x}", n)); },
       limits.untrusted.open_offers.per_network},
      {"networks of their own",
       [](std::uint8_t n) { return holder(n, fmt::format("198.51.{}.1", n)); },
       limits.untrusted.open_offers.total},
      {"through relays", [](std::uint8_t n) { return holder(n, std::nullopt); },
       limits.untrusted.open_offers.total},
  };
  for (const auto& c : cases) {
    ReceiverState node(limits);
    std::vector<BudgetLease> held;
    // Sixteen keys, four connections each.
    for (std::uint8_t n = 1; n <= 16; ++n)
      for (int i = 0; i < 4; ++i)
        if (auto place = node.try_open_offer(c.key(n))) held.push_back(std::move(*place));
    EXPECT_EQ(held.size(), c.held) << c.name;
    // A trusted sender on the same host gets its own four, and more trusted ones the rest.
    std::size_t trusted = 0;
    for (std::uint8_t n = 100; n < 110; ++n)
      for (int i = 0; i < 4; ++i)
        if (auto place = node.try_open_offer(holder(n, "192.0.2.7", true)))
          held.push_back(std::move(*place)), ++trusted;
    EXPECT_EQ(trusted, limits.open_offers - c.held) << c.name;
  }
}

// A stranger that the application comes to trust takes what it holds out of the strangers' share.
TEST(OfferPlaces, ASenderThatComesToBeTrustedLeavesTheStrangersShare) {
  ReceiverState node;
  std::vector<BudgetLease> held;
  for (std::uint8_t n = 1; n <= 4; ++n)
    held.push_back(*node.try_open_offer(holder(n, "192.0.2.7")));
  EXPECT_FALSE(node.try_open_offer(holder(5, "192.0.2.7")));
  EXPECT_TRUE(held.front().move_to(holder(1, "192.0.2.7", true)));
  EXPECT_TRUE(node.try_open_offer(holder(5, "192.0.2.7")));
}
