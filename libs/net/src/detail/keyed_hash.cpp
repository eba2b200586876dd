/*
 * Hashes bytes with libsodium's `crypto_shorthash` under a key drawn at random on first use and
 * kept for the process; the address overload packs address and port into one buffer first.
 */
#include "detail/keyed_hash.hpp"

#include <sodium.h>

#include <cstring>

namespace tarvo::net::detail {

std::size_t keyed_hash(std::span<const std::uint8_t> bytes) {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), key.data());
  std::size_t h = 0;
  // The leading bytes of the hash become the `size_t`.
  std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
  return h;
}

std::size_t keyed_hash(const boost::asio::ip::address& a, std::uint16_t port) {
  // An IPv4 address fills the first 4 bytes and leaves 4–15 zero; the port is always in bytes 16
  // and 17.
  std::array<std::uint8_t, 18> b{};
  if (a.is_v4()) {
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), b.begin());
  } else {
    const auto v6 = a.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), b.begin());
  }
  b[16] = static_cast<std::uint8_t>(port >> 8);
  b[17] = static_cast<std::uint8_t>(port);
  return keyed_hash(b);
}

}  // namespace tarvo::net::detail
