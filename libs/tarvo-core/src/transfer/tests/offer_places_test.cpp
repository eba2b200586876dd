// The node's places for offers: those being read and decided, and those waiting for the user.

#include "transfer/recv/receiver_state.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvo::core;

TEST(OfferPlaces, WaitingOffersLeaveTheOpenPlacesAndHaveABoundOfTheirOwn) {
  ReceiverState node(2, 100, 3, 60);
  std::vector<ReceiverState::OfferSlot> waiting;
  // Three offers wait for the user; each freed its open place for the next one.
  for (int i = 0; i < 3; ++i) {
    auto slot = node.try_open_offer();
    ASSERT_TRUE(slot) << i;
    ASSERT_TRUE(slot->admit(20));
    ASSERT_TRUE(slot->wait_for_answer()) << i;
    waiting.push_back(std::move(*slot));
  }
  // The open places are all there for offers that need no answer.
  auto a = node.try_open_offer();
  auto b = node.try_open_offer();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(node.try_open_offer());
  EXPECT_TRUE(a->admit(50));
  // A fourth waiting offer finds no place and stays where it was.
  EXPECT_FALSE(b->wait_for_answer());
  b.reset();
  EXPECT_TRUE(node.try_open_offer());

  // An answered offer gives its waiting place back; its bytes count among the waiting ones.
  waiting.pop_back();
  auto c = node.try_open_offer();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->admit(30));
  EXPECT_FALSE(c->wait_for_answer());  // 40 + 30 waiting bytes would pass 60
}
