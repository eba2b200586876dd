/*
 * Checks lowercase encoding, decoding of either case, and refusal of odd lengths and non-hex
 * digits.
 */
#include "tarvo/base/hex.hpp"

#include <gtest/gtest.h>

using namespace tarvo::base;

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode("000FA5ff"), bytes);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}
