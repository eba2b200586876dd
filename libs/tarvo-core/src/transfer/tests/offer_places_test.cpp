// The node's places for offers: those being read and decided, and those waiting for the user.

#include "tarvo/core/transfer/recv/receiver_state.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvo::core;

namespace {

tarvo::net::EndpointId peer(std::uint8_t n) {
  tarvo::net::SecretKey::Bytes seed{};
  seed.fill(n);
  return tarvo::net::SecretKey(seed).public_key();
}

std::optional<OfferSlot> open_offer(ReceiverState& node, const tarvo::net::EndpointId& from, std::uint64_t bytes) {
  auto place = node.try_open_offer(from);
  if (!place) return std::nullopt;
  return std::optional<OfferSlot>(std::in_place, node, std::move(*place), bytes);
}

}  // namespace

TEST(OfferPlaces, WaitingOffersLeaveTheOpenPlacesAndHaveABoundOfTheirOwn) {
  ReceiverLimits limits;
  limits.open_offers = 2;
  limits.open_offers_per_peer = 2;
  limits.waiting_offers = 3;
  limits.waiting_offers_per_peer = 3;
  limits.waiting_offer_bytes = 60;
  ReceiverState node(limits);
  const auto contact = peer(1), own = peer(2);
  std::vector<std::optional<OfferSlot>> waiting;
  // Three offers wait for the user; each freed its open place for the next one.
  for (int i = 0; i < 3; ++i) {
    auto slot = open_offer(node, contact, 20);
    ASSERT_TRUE(slot) << i;
    ASSERT_TRUE(slot->wait_for_answer()) << i;
    waiting.push_back(std::move(slot));
  }
  // The open places are all there for offers that need no answer.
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
  auto c = open_offer(node, contact, 30);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->wait_for_answer());  // 40 + 30 waiting bytes would pass 60
}

TEST(OfferPlaces, OnePeerFillsOnlyItsShareOfTheWaitingPlaces) {
  ReceiverLimits limits;
  limits.waiting_offers = 3;
  limits.waiting_offers_per_peer = 2;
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
}
