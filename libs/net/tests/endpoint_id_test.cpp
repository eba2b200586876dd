/*
 * Checks EndpointId's text forms. The 64-character form round-trips, and its variants are refused.
 * A 52-character lowercase base32 form also parses. A SecretKey built from a fixed seed gives the
 * same id each time.
 */
#include "tarvo/net/endpoint_id.hpp"

#include <gtest/gtest.h>

namespace tarvo::net {

TEST(EndpointId, TextFormRoundTripsAndRefusesOtherForms) {
  auto key = SecretKey::generate();
  auto id = key.public_key();
  auto text = id.to_string();
  ASSERT_EQ(text.size(), 64u);
  auto back = EndpointId::parse(text);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(*back, id);

  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If the text holds no letters, upper case equals it, so "x" stands in to keep the case invalid.
  const std::string bad[] = {
      text.substr(1),                 // 63 characters
      text + "0",                     // 65
      upper == text ? "x" : upper,    // upper case
      std::string(63, '0') + "g",
      std::string(64, 'f'),           // not a point on the curve
      "",
  };
  for (const auto& b : bad) EXPECT_FALSE(EndpointId::parse(b).ok()) << b;
}

TEST(EndpointId, AcceptsTheBase32Form) {
  auto id = SecretKey::generate().public_key();
  // Encode the 32 bytes as 52 lowercase base32 characters.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string b32;
  // buffer collects bits, and each 5 at its top become one character. 32 bytes are 256 bits, which
  // gives 51 characters with 1 bit left over.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto byte : id.bytes()) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      b32.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // The leftover bit is shifted up by 4 and filled with zeros to make the 52nd character.
  b32.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  ASSERT_EQ(b32.size(), 52u);
  auto back = EndpointId::parse(b32);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(*back, id);
}

TEST(SecretKey, SameSeedGivesSameEndpointId) {
  SecretKey::Bytes seed{};
  seed[0] = 7;
  EXPECT_EQ(SecretKey(seed).public_key(), SecretKey(seed).public_key());
  // A generated key matching this seed is not expected, so the ids should differ.
  EXPECT_NE(SecretKey(seed).public_key(), SecretKey::generate().public_key());
}

}  // namespace tarvo::net
