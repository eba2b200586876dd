/*
 * Makes random secrets and user codes with libsodium's generator, and hashes secrets with its
 * unkeyed generic hash. The results are returned as hex text.
 */
#include "secrets.hpp"

#include "tarvo/base/hex.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace tarvo::directory {

std::string random_secret() {
  std::array<std::uint8_t, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return base::hex_encode(bytes);
}

std::string secret_hash(std::string_view secret) {
  std::array<std::uint8_t, crypto_generichash_BYTES> out;
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), nullptr, 0);
  return base::hex_encode(out);
}

std::string random_user_code() {
  static constexpr std::string_view kAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // randombytes_uniform gives each of the 20 letters an equal chance, with no modulo bias. A
    // dash goes in before the fifth letter.
    code += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return code;
}

}  // namespace tarvo::directory
