#pragma once
// Devices are addressed by their Ed25519 public key, the endpoint id.

#include "tarvo/base/error.hpp"

#include <array>
#include <compare>
#include <cstring>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::net {

class EndpointId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  EndpointId() = default;

  // The 32 bytes must be a valid Ed25519 public key.
  static base::Result<EndpointId> from_bytes(std::span<const std::uint8_t> bytes);
  // 64 lowercase hexadecimal characters, or the 52-character lowercase base32 form (RFC 4648
  // alphabet, no padding); upper-case hexadecimal is refused.
  static base::Result<EndpointId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // 64 lowercase hexadecimal characters.
  std::string to_string() const;

  auto operator<=>(const EndpointId&) const = default;

 private:
  explicit EndpointId(const Bytes& b) : bytes_(b) {}
  Bytes bytes_{};
};

// The 32-byte Ed25519 secret (seed) of a device.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  SecretKey() = default;
  explicit SecretKey(const Bytes& seed) : seed_(seed) {}
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

  // 32 bytes from the operating system's secure random generator.
  static SecretKey generate();

  const Bytes& bytes() const { return seed_; }
  EndpointId public_key() const;
  // libsodium's 64-byte signing key (seed followed by the public key).
  std::array<std::uint8_t, 64> signing_key() const;

 private:
  Bytes seed_{};
};

}  // namespace tarvo::net

template <>
struct std::hash<tarvo::net::EndpointId> {
  std::size_t operator()(const tarvo::net::EndpointId& id) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= tarvo::net::EndpointId::kSize);
    std::memcpy(&h, id.bytes().data(), sizeof(h));
    return h;
  }
};

template <>
struct fmt::formatter<tarvo::net::EndpointId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarvo::net::EndpointId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
