/*
 * Endpoint ids are 32-byte Ed25519 public keys, accepted only when libsodium judges them a valid
 * point. They are parsed from 64 lowercase hex characters or 52 base32 characters, and printed as
 * hex. SecretKey holds a 32-byte seed, derives the signing key pair from it on demand, and zeroes
 * the seed when destroyed. from_bytes, generate and both derivations first run ensure_sodium,
 * which initialises libsodium once per process.
 */
#include "tarvo/net/endpoint_id.hpp"

#include "tarvo/base/hex.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace tarvo::net {
namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If initialisation throws, call_once leaves the flag unset, so a later call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  });
}

std::optional<EndpointId::Bytes> decode_base32(std::string_view text) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  // 52 is the shortest base32 length covering 32 bytes: 52 × 5 = 260 bits, which is at least 256.
  if (text.size() != 52) return std::nullopt;
  EndpointId::Bytes out{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Older bits fall off the top of the 32-bit buffer. This is harmless because at most 12 unread
    // bits, 7 plus 5, are ever held.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (n == out.size()) return std::nullopt;
      // This emits the oldest 8 unread bits. For example, after two characters bits is 10; it
      // drops to 2, and the byte is buffer >> 2.
      out[n++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  // 52 characters carry 260 bits: the 4 left over must be zero.
  if (n != out.size() || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

base::Result<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  if (bytes.size() != kSize) return base::Error::msg("endpoint id must be {} bytes", kSize);
  // Besides off-curve bytes, libsodium's check also rejects small-order and non-canonical
  // encodings.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return base::Error("not a valid Ed25519 public key");
  Bytes b;
  std::memcpy(b.data(), bytes.data(), kSize);
  return EndpointId(b);
}

base::Result<EndpointId> EndpointId::parse(std::string_view text) {
  // A 64-character text is read only as hex, uppercase refused; it never falls through to base32,
  // which needs 52.
  if (text.size() == 2 * kSize) {
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return base::Error("invalid endpoint id: not lowercase hexadecimal");
    // The dereference relies on the loop above having let through only hex digits.
    return from_bytes(*base::hex_decode(text));
  }
  if (auto b = decode_base32(text)) return from_bytes(*b);
  return base::Error::msg("invalid endpoint id: expected 64 hexadecimal characters, got {}",
                          text.size());
}

std::string EndpointId::to_string() const { return base::hex_encode(bytes_); }

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

SecretKey SecretKey::generate() {
  ensure_sodium();
  Bytes seed;
  randombytes_buf(seed.data(), seed.size());
  return SecretKey(seed);
}

std::array<std::uint8_t, 64> SecretKey::signing_key() const {
  ensure_sodium();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  // The seed fixes the whole key pair; the public half is simply discarded here.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  return sk;
}

EndpointId SecretKey::public_key() const {
  ensure_sodium();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  // The secret half is wiped before returning, since only the public key leaves this function.
  sodium_memzero(sk.data(), sk.size());
  auto id = EndpointId::from_bytes(pk);
  return *id;
}

}  // namespace tarvo::net
